// Socket activation: the listening socket from the service manager, and a
// parent that keeps the workers going, as lighttpd's spawning does.

#include "platform/socket_activation.h"

#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

namespace scan {

bool AdoptActivatedSocket() {
  const int n = sd_listen_fds(1);
  if (n <= 0) return false;
  if (n > 1) {
    throw std::runtime_error("handed " + std::to_string(n) +
                             " sockets; a FastCGI program listens on one");
  }
  if (dup2(SD_LISTEN_FDS_START, 0) < 0) {
    throw std::runtime_error(std::string("cannot take the inherited socket: ") +
                             std::strerror(errno));
  }
  close(SD_LISTEN_FDS_START);
  return true;
}

int WorkerCountSetting() {
  const char* value = std::getenv("SCAN_WORKERS");
  if (value == nullptr || *value == '\0') {
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    return cores > 0 ? static_cast<int>(cores) * 2 : 2;
  }
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(value, &end, 10);
  // Digits only: strtol would also take blanks and a sign.
  const bool digits = std::strspn(value, "0123456789") == std::strlen(value);
  if (!digits || errno != 0 || *end != '\0' || n < 1 || n > 4096) {
    throw std::runtime_error(std::string("SCAN_WORKERS is not a whole number of 1 or more: '") +
                             value + "'");
  }
  return static_cast<int>(n);
}

namespace {

pid_t StartWorker(const std::function<int()>& serve, const sigset_t& child_mask) {
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    sigprocmask(SIG_SETMASK, &child_mask, nullptr);
    std::exit(serve());  // as the program would end on its own
  }
  return pid;
}

}  // namespace

int RunWorkerPool(int workers, const std::function<int()>& serve) {
  // The parent takes its signals synchronously; a worker starts with the
  // mask the process had.
  sigset_t handled, before;
  sigemptyset(&handled);
  sigaddset(&handled, SIGTERM);
  sigaddset(&handled, SIGINT);
  sigaddset(&handled, SIGCHLD);
  sigprocmask(SIG_BLOCK, &handled, &before);

  std::set<pid_t> running;
  for (int i = 0; i < workers; ++i) running.insert(StartWorker(serve, before));
  bool stopping = false;
  int status = 0;
  while (!running.empty()) {
    int sig = 0;
    sigwait(&handled, &sig);
    if ((sig == SIGTERM || sig == SIGINT) && !stopping) {
      stopping = true;
      for (pid_t p : running) kill(p, SIGTERM);
    }
    int wstatus = 0;
    pid_t done;
    int restarts = 0;
    while ((done = waitpid(-1, &wstatus, WNOHANG)) > 0) {
      if (running.erase(done) == 0) continue;
      if (WIFEXITED(wstatus)) status = WEXITSTATUS(wstatus);
      if (!stopping) ++restarts;
    }
    if (restarts > 0) {
      // A worker that dies at once must not make the parent spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      for (int i = 0; i < restarts; ++i) running.insert(StartWorker(serve, before));
    }
  }
  sigprocmask(SIG_SETMASK, &before, nullptr);
  return status;
}

}  // namespace scan
