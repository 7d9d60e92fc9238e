// scan-cgi: the service's CGI program. Run as CGI, the web server starts it
// once per request; it serves that request and ends. Started by a FastCGI
// server, it serves request after request until the server stops it.

#include "app/webPrincipal.h"
#include "platform/cgi.h"

int main() {
  scan::TWebApplication Application;
  Application.Initialize();
  Application.SetWebModuleClass(scan::WebModuleClass);
  Application.Run();
  return 0;
}
