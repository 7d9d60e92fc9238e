#ifndef SCAN_TESTS_SUPPORT_FASTCGI_CLIENT_H_
#define SCAN_TESTS_SUPPORT_FASTCGI_CLIENT_H_

// A FastCGI application started the way spawn-fcgi starts one (its standard
// input a listening Unix socket), and a minimal FastCGI client that talks
// to it directly, for what a web server never sends: parameters and a body
// that disagree, say.

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

namespace scan::testing {

class FastCgiApp {
 public:
  // Starts `argv` (the program's path first) with `env` (and the
  // sanitizer options of this process) as its whole environment and a
  // listening Unix socket in a folder of its own as its standard input;
  // as the service user when the tests run as root (see GiveToServiceUser).
  FastCgiApp(const std::vector<std::string>& argv,
             const std::map<std::string, std::string>& env);
  // Stops it (see Stop) unless stopped already.
  ~FastCgiApp();
  FastCgiApp(const FastCgiApp&) = delete;
  FastCgiApp& operator=(const FastCgiApp&) = delete;

  pid_t pid() const { return pid_; }

  // Sends SIGTERM and waits up to `seconds` for the program to end. Returns
  // its wait status, or -1 when it had to be killed.
  int Stop(double seconds = kWaitSeconds);

  // One request on a new connection: the `params` as FastCGI parameters,
  // then `body` as the request's standard input, then its end. Returns what
  // the application wrote to its standard output (CGI headers and body);
  // throws when the connection breaks before the request ends.
  std::string Request(const std::map<std::string, std::string>& params,
                      const std::string& body) const;

 private:
  TempDir dir_;
  std::string socket_;
  pid_t pid_ = -1;
};

}  // namespace scan::testing

#endif  // SCAN_TESTS_SUPPORT_FASTCGI_CLIENT_H_
