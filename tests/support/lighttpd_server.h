#ifndef SCAN_TESTS_SUPPORT_LIGHTTPD_SERVER_H_
#define SCAN_TESTS_SUPPORT_LIGHTTPD_SERVER_H_

// lighttpd serving one program on a free loopback port, configured the way
// the run command configures it (write_lighttpd_conf in scripts/lib.sh), as
// FastCGI or, with SCAN_MODE=cgi in its environment, as CGI, for as long as
// the object lives. Started by root, lighttpd and the program run as the
// service user (see GiveToServiceUser).

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "tests/support/child_process.h"

namespace scan::testing {

class LighttpdServer {
 public:
  // Writes the configuration into `dir` (created when missing) for the
  // program `program`, with `env` (the unixODBC configuration and database
  // settings the service reads; SCAN_MODE and SCAN_WORKERS choose the mode
  // and the FastCGI workers) handed to the program, starts lighttpd and
  // waits until it listens. Throws when it does not start.
  LighttpdServer(const std::filesystem::path& dir, const std::string& program,
                 const std::map<std::string, std::string>& env);
  // The same with the configuration written by the scripts/lib.sh function
  // `conf_function`, called as `conf_function DIR PORT PROGRAM ARGS...`
  // with `conf_args` as ARGS; `scheme` ("http" or "https") is what Url
  // puts first.
  LighttpdServer(const std::filesystem::path& dir, const std::string& program,
                 const std::map<std::string, std::string>& env,
                 const std::string& conf_function,
                 const std::vector<std::string>& conf_args,
                 std::string scheme = "http");
  // Stops lighttpd.
  ~LighttpdServer();
  LighttpdServer(const LighttpdServer&) = delete;
  LighttpdServer& operator=(const LighttpdServer&) = delete;

  int port() const { return port_; }

  // lighttpd's own process.
  pid_t pid() const;

  // "<scheme>://127.0.0.1:<port>" followed by `path`.
  std::string Url(std::string_view path = "/") const;

  // The file that collects lighttpd's standard error, which its CGI
  // programs inherit: their lines for the server's error log.
  const std::filesystem::path& StderrLog() const { return stderr_log_; }

  // The FastCGI worker processes lighttpd runs now, in no order.
  std::vector<pid_t> WorkerPids() const;

  // WorkerPids once there are `count` of them, or as they are after
  // kWaitSeconds (see wait_for.h): lighttpd starts (and restarts) its
  // workers while it already serves, so right after it listens some may
  // not be there yet.
  std::vector<pid_t> WaitForWorkers(size_t count) const;

 private:
  int port_ = 0;
  std::string scheme_ = "http";
  std::filesystem::path stderr_log_;
  std::unique_ptr<ChildProcess> server_;
};

// A TCP port on 127.0.0.1 that nothing listened on a moment ago.
int FreeLoopbackPort();

// True when something accepts connections on 127.0.0.1:`port`.
bool ListeningOnLoopback(int port);

}  // namespace scan::testing

#endif  // SCAN_TESTS_SUPPORT_LIGHTTPD_SERVER_H_
