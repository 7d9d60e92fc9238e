// scan-viewer: read-only web pages to find a filed document and look at it.
// Run as CGI, the web server starts it once per request; started by a
// FastCGI server, it serves request after request until stopped.

#include "platform/cgi.h"
#include "decode/render.h"
#include "viewer/view_module.h"

int main(int argc, char** argv) {
  // Started again by itself to decode a stored scan in a sandbox: it does
  // that and ends. The worker itself never starts libvips.
  scan::RunRenderChildIfAsked(argc, argv);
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
