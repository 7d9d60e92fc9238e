// The application object's process loop: one CGI request, or FastCGI
// requests one after another over libfcgi.

#include <fcgiapp.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>

#include "platform/cgi.h"
#include "platform/socket_activation.h"

namespace scan {
namespace {

// Free heap bytes after a request above which they go back to the system.
constexpr size_t kTrimAfterFreeBytes = 1 << 20;

volatile sig_atomic_t g_stop = 0;

// SIGTERM: the request being served finishes; no further one is taken.
// SIGTERM is blocked at every moment but the wait for the next connection,
// where ppoll lets it through atomically: a SIGTERM that comes after the
// check of g_stop still ends that wait, and no system call of a request
// sees EINTR.
void OnTerm(int) {
  g_stop = 1;
  FCGX_ShutdownPending();
}

// Waits until a connection is waiting on `listen_fd` (true) or SIGTERM came
// (false); `waiting_mask` is the signal mask to wait with. When `idle` is
// set, it is called every `every` of the wait.
bool WaitForConnection(int listen_fd, const sigset_t& waiting_mask,
                       const std::function<void()>& idle, std::chrono::milliseconds every) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(every);
  const timespec period{static_cast<time_t>(secs.count()),
                        static_cast<long>((every - secs).count() * 1000000)};
  const timespec* timeout = idle && every.count() > 0 ? &period : nullptr;
  for (;;) {
    if (g_stop) return false;
    pollfd p{listen_fd, POLLIN, 0};
    const int n = ppoll(&p, 1, timeout, &waiting_mask);
    if (n > 0) return true;
    if (n == 0) idle();
    if (n < 0 && errno != EINTR) return false;
  }
}

// A stdio stream over a FastCGI stream, so that the per-request code reads
// and writes FILEs in both modes.
ssize_t ReadFcgx(void* cookie, char* buf, size_t size) {
  const int n = FCGX_GetStr(buf, static_cast<int>(std::min<size_t>(size, 1 << 30)),
                            static_cast<FCGX_Stream*>(cookie));
  return n < 0 ? -1 : n;
}

ssize_t WriteFcgx(void* cookie, const char* buf, size_t size) {
  const int n = FCGX_PutStr(buf, static_cast<int>(std::min<size_t>(size, 1 << 30)),
                            static_cast<FCGX_Stream*>(cookie));
  return n < 0 ? -1 : n;
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

FilePtr OpenFcgx(FCGX_Stream* stream, const char* mode) {
  cookie_io_functions_t io{};
  io.read = ReadFcgx;
  io.write = WriteFcgx;
  return FilePtr(fopencookie(stream, mode, io));
}

// True when a service manager handed the process its listening socket
// (now on descriptor 0). Decided once, before libfcgi looks at that
// descriptor; a socket that cannot be taken ends the process.
bool Activated() {
  static const bool activated = [] {
    try {
      return AdoptActivatedSocket();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      std::exit(1);
    }
  }();
  return activated;
}

}  // namespace

bool TWebApplication::IsFastCgi() { return Activated() || !FCGX_IsCGI(); }

int TWebApplication::Run() {
  if (!IsFastCgi()) return Run(stdin, stdout, nullptr);
  if (!Activated()) return ServeFastCgi();
  // Socket activation starts one process: it keeps the workers that
  // lighttpd or spawn-fcgi would otherwise start.
  int workers = 0;
  try {
    workers = WorkerCountSetting();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return RunWorkerPool(workers, [this] { return ServeFastCgi(); });
}

int TWebApplication::ServeFastCgi() {
  FCGX_Init();
  struct sigaction sa {};
  sa.sa_handler = OnTerm;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: the wait for a request must end
  sigaction(SIGTERM, &sa, nullptr);
  sigset_t term, waiting_mask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigprocmask(SIG_BLOCK, &term, &waiting_mask);
  sigdelset(&waiting_mask, SIGTERM);

  // The listening socket never blocks in accept: when several workers share
  // it, one that woke for a connection another took goes back to the wait,
  // where SIGTERM reaches it. Accepted connections block as usual (Linux
  // does not pass O_NONBLOCK on to them).
  const int listen_fd = 0;  // FCGI_LISTENSOCK_FILENO
  fcntl(listen_fd, F_SETFL, fcntl(listen_fd, F_GETFL) | O_NONBLOCK);

  FCGX_Request req;
  FCGX_InitRequest(&req, listen_fd, FCGI_FAIL_ACCEPT_ON_INTR);
  int status = 0;
  for (;;) {
    if (!WaitForConnection(listen_fd, waiting_mask, idle_, idle_every_)) break;
    const int accepted = FCGX_Accept_r(&req);
    if (accepted == -EAGAIN || accepted == -EWOULDBLOCK) continue;
    if (accepted < 0) break;
    {
      FilePtr in = OpenFcgx(req.in, "r");
      FilePtr out = OpenFcgx(req.out, "w");
      if (in && out) {
        status = Run(in.get(), out.get(), [&req](const char* name) -> const char* {
          return FCGX_GetParam(name, req.envp);
        });
      }
    }  // flushes the reply into the FastCGI stream
    // Also reads off what the request left of its body: the server sent it
    // whole, and closing the connection on unread data would reset it and
    // could lose the reply on its way back.
    FCGX_Finish_r(&req);
    if (request_end_) request_end_();
    // What a large request freed goes back to the system, also where it
    // lies below blocks that live on (the connections' buffers), so that
    // one large upload does not stay resident until the process ends.
    // After a small one there is little to give back, and giving it back
    // costs every later request page faults on memory it reuses.
    if (mallinfo2().fordblks > kTrimAfterFreeBytes) malloc_trim(0);
    if (g_stop) break;
  }
  FCGX_Free(&req, 1);
  return status;
}

}  // namespace scan
