/*
 * Launches a program behind systemd-socket-activate and builds the lighttpd that fronts such
 * sockets. The constructor prepares the socket's folder, assembles one argument vector, starts it
 * as a child process and returns once the socket's path exists.
 */
#include "tests/support/socket_activated.h"

#include <pwd.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

namespace scan::testing {

SocketActivated::SocketActivated(const std::string& program,
                                 const std::filesystem::path& socket,
                                 const std::map<std::string, std::string>& env) {
  // The folder must exist and change owner before the launch, because under root the listener has
  // already dropped its privileges when it creates the socket there.
  std::filesystem::create_directories(socket.parent_path());
  GiveToServiceUser(socket.parent_path());
  std::vector<std::string> argv;
  // The service user creates the socket and runs the program, which never
  // runs as root; setpriv keeps the pid that LISTEN_PID names.
  if (const auto user = ServiceUserWhenRoot()) {
    // These words must come first: setpriv executes whatever follows "--". Without a service user
    // the vector starts at systemd-socket-activate itself.
    argv = {"setpriv", "--reuid=" + std::to_string(user->uid),
            "--regid=" + std::to_string(user->gid), "--clear-groups", "--"};
  }
  for (const char* a : {"systemd-socket-activate", "-l"}) argv.push_back(a);
  argv.push_back(socket.string());
  // The activator does not hand its own environment on in full, so each variable needs its own -E,
  // e.g. "-E", "PATH=/usr/bin".
  auto pass = [&argv](const std::string& name, const std::string& value) {
    argv.push_back("-E");
    argv.push_back(name + "=" + value);
  };
  for (const auto& [k, v] : env) pass(k, v);
  for (const char* name : {"PATH", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    // An unset variable is skipped, not passed as empty.
    if (const char* v = std::getenv(name)) pass(name, v);
  }
  argv.push_back(program);
  process_ = std::make_unique<ChildProcess>(argv);
  // Only the path's existence is tested, so a file already there ends the wait at once. On a
  // throw, process_ is still destroyed as a constructed member.
  if (!WaitFor([&] { return std::filesystem::exists(socket); })) {
    throw std::runtime_error("systemd-socket-activate did not listen on " + socket.string());
  }
}

SocketActivated::~SocketActivated() = default;

std::unique_ptr<LighttpdServer> SnippetLighttpd(const std::filesystem::path& dir,
                                                int snippet_port,
                                                const std::filesystem::path& sockets) {
  return std::make_unique<LighttpdServer>(dir, "", std::map<std::string, std::string>{},
                                          "write_lighttpd_snippet_conf",
                                          std::vector<std::string>{std::to_string(snippet_port),
                                                                   sockets.string()});
}

}  // namespace scan::testing
