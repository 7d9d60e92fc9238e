// scan-viewer: read-only web pages to find a filed document and look at it.
// Run as CGI, the web server starts it once per request; started by a
// FastCGI server, it serves request after request until stopped.

#include "platform/cgi.h"
#include "viewer/render.h"
#include "viewer/view_module.h"

int main() {
  scan::StartRenderer();
  scan::TWebApplication Application;
  Application.Initialize();
  // The viewer takes no request body.
  Application.SetContentLimit([] { return 0ULL; });
  Application.SetWebModuleClass(scan::ViewModuleClass);
  Application.Run();
  return 0;
}
