// scan-dataservice: the remote data service, the server side of the remote
// connection kind. The web server starts it once per request (CGI); it
// answers that request and ends.

#include <cstdio>

#include "dataservice/data_module.h"
#include "platform/cgi.h"
#include "platform/errors.h"

int main() {
  scan::TWebApplication Application;
  Application.Initialize();
  long long max_body = 1;  // an invalid setting: read nothing, the module says why
  try {
    max_body = scan::DataServiceMaxBody();
  } catch (const scan::Error& e) {
    std::fprintf(stderr, "scan-dataservice: %s\n", e.what());
  }
  Application.SetMaxContentLength(static_cast<unsigned long long>(max_body));
  Application.SetWebModuleClass(scan::DataModuleClass);
  Application.Run();
  return 0;
}
