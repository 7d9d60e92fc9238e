#ifndef SCAN_TESTS_SUPPORT_SOCKET_ACTIVATED_H_
#define SCAN_TESTS_SUPPORT_SOCKET_ACTIVATED_H_

// A program started the way a systemd socket unit starts it, without a
// booted systemd: systemd-socket-activate listens on a Unix socket and
// hands it over (LISTEN_FDS) to the program, run as the service user when
// the tests run as root; and lighttpd in front of it, configured with the
// package's snippet.

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/lighttpd_server.h"

namespace scan::testing {

class SocketActivated {
 public:
  // Starts `program` on the socket `socket` (its folder is given to the
  // service user) with `env` alone (plus PATH and the sanitizer settings)
  // and waits until the socket is there. Throws when it does not appear.
  SocketActivated(const std::string& program, const std::filesystem::path& socket,
                  const std::map<std::string, std::string>& env);
  // SIGTERM, as systemd stops a service, and waits for it to end.
  ~SocketActivated();
  SocketActivated(const SocketActivated&) = delete;
  SocketActivated& operator=(const SocketActivated&) = delete;

  pid_t pid() const { return process_->pid(); }

 private:
  std::unique_ptr<ChildProcess> process_;
};

// lighttpd in `dir` with the package's lighttpd snippet, its port
// `snippet_port` (8080 for the upload service, 8081 for the viewer) on a
// free port and its sockets in `sockets` instead of /run/scan.
std::unique_ptr<LighttpdServer> SnippetLighttpd(const std::filesystem::path& dir,
                                                int snippet_port,
                                                const std::filesystem::path& sockets);

}  // namespace scan::testing

#endif  // SCAN_TESTS_SUPPORT_SOCKET_ACTIVATED_H_
