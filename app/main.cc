// scan-cgi: the service's CGI program. Run as CGI, the web server starts it
// once per request; it serves that request and ends. Started by a FastCGI
// server, it serves request after request until the server stops it.

#include "app/request_log.h"
#include "app/webPrincipal.h"
#include "db/DBobj.h"
#include "platform/cgi.h"
#include "util/settings.h"

int main() {
  scan::TWebApplication Application;
  Application.Initialize();
  Application.SetWebModuleClass(scan::WebModuleClass);
  Application.SetContentLimit(
      [] { return static_cast<unsigned long long>(scan::MaxBodySetting()); },
      [](unsigned long long length, unsigned long long, scan::TWebResponse&) {
        scan::RequestLogEntry entry;
        entry.failure = scan::kFailedBodyLimit;
        entry.body_bytes = length;
        scan::LogRequest(entry);
      });
  // What a request left on the kept connections ends after its reply.
  Application.SetRequestEnd([] {
    scan::EndRequestSlot(scan::dbScan);
    scan::EndRequestSlot(scan::dbAduana);
  });
  Application.Run();
  return 0;
}
