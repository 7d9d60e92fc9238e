#ifndef SCAN_TESTS_SUPPORT_SERVICE_FRONT_H_
#define SCAN_TESTS_SUPPORT_SERVICE_FRONT_H_

// The service as its clients reach it, in either mode: scan-cgi started as
// a CGI program once per request, or served as FastCGI by lighttpd (the run
// command's configuration) over HTTP on loopback. Tests written against it
// run unchanged in both modes.

#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/lighttpd_server.h"
#include "tests/support/scan_service.h"

namespace scan::testing {

enum class ServiceMode { kCgi, kFastCgi };

const char* ModeName(ServiceMode mode);  // "Cgi" or "FastCgi"
void PrintTo(ServiceMode mode, std::ostream* os);

class ServiceFront {
 public:
  // For `db`'s databases, with `settings` added to their environment. FastCGI starts lighttpd with `workers` processes at once;
  // CGI starts nothing until a request.
  ServiceFront(ServiceMode mode, const ServiceDatabases& db, int workers = 1,
               const std::map<std::string, std::string>& settings = {});
  ~ServiceFront();
  ServiceFront(const ServiceFront&) = delete;
  ServiceFront& operator=(const ServiceFront&) = delete;

  ServiceMode mode() const { return mode_; }

  // Sends `body` as a POST to "/" and returns the reply. `cgi` may set
  // REQUEST_METHOD, PATH_INFO and CONTENT_TYPE (over HTTP: the request's
  // method, path and Content-Type) and, in CGI mode, further variables.
  CgiReply Post(const std::string& body,
                const std::map<std::string, std::string>& cgi = {}) const;

  // The web server of the FastCGI mode (null in CGI mode).
  LighttpdServer* server() const { return server_.get(); }

 private:
  ServiceMode mode_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<LighttpdServer> server_;
};

// One HTTP/1.0 request to 127.0.0.1:`port`, with "Host: 127.0.0.1:PORT"
// and the header lines `headers` ("Name: value"; a "Host: ..." among them
// replaces that Host, a bare "Host:" sends none); the reply's status, its
// Content-Type and body (`raw` keeps the whole reply). A connection that
// breaks before a status line gives status 0, and so does one that says
// nothing for `timeout_seconds` (when above 0).
CgiReply HttpRequest(int port, const std::string& method, const std::string& path,
                     const std::string& content_type, const std::string& body,
                     const std::vector<std::string>& headers = {}, int timeout_seconds = 0);

}  // namespace scan::testing

#endif  // SCAN_TESTS_SUPPORT_SERVICE_FRONT_H_
