// scan-dataservice: the remote data service, the server side of the remote
// connection kind. The web server starts it once per request (CGI); it
// answers that request and ends.

#include <chrono>
#include <exception>

#include "dataservice/data_module.h"
#include "platform/cgi.h"

int main() {
  scan::TWebApplication Application;
  Application.Initialize();
  // Read at every request; an invalid setting gets the server-error reply.
  Application.SetContentLimit(
      [] { return static_cast<unsigned long long>(scan::DataServiceMaxBody()); },
      [](unsigned long long, unsigned long long limit, scan::TWebResponse& response) {
        scan::AnswerTooLarge(response, limit);
      });
  Application.SetWebModuleClass(scan::DataModuleClass);
  // What a request left on the kept connections ends after its reply.
  Application.SetRequestEnd([] { scan::ProcessConnections().EndRequest(); });
  // A worker that waits long for its next request lets go of its idle
  // connections all the same.
  Application.SetIdle(
      [] {
        try {
          scan::ProcessConnections().CloseIdle();
        } catch (const std::exception&) {
          // An invalid time-out setting is reported by the next request.
        }
      },
      std::chrono::seconds(1));
  Application.Run();
  return 0;
}
