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
  // The viewer takes no request body; the refusal carries the headers of
  // every answer.
  Application.SetContentLimit([] { return 0ULL; },
                              [](unsigned long long, unsigned long long,
                                 scan::TWebResponse& response) { scan::SafetyHeaders(response); });
  Application.SetWebModuleClass(scan::ViewModuleClass);
  Application.Run();
  return 0;
}
