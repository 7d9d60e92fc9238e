#ifndef SCAN_PLATFORM_SOCKET_ACTIVATION_H_
#define SCAN_PLATFORM_SOCKET_ACTIVATION_H_

// A FastCGI listening socket handed over by a service manager (systemd's
// socket activation, or systemd-socket-activate), and the pool of worker
// processes that serve it.

#include <functional>

namespace scan {

// Called once, before anything else looks at standard input: when the
// process was handed exactly one socket (LISTEN_FDS / LISTEN_PID, read by
// sd_listen_fds, which then clears them so that children do not take
// them for their own), moves it onto descriptor 0, where libfcgi looks for
// its listening socket, and returns true. Returns false, touching
// nothing, when none was handed over (CGI, spawn-fcgi, lighttpd's own
// spawning). Raises std::runtime_error when several were.
bool AdoptActivatedSocket();

// The number of workers a socket-activated process keeps: SCAN_WORKERS, a
// whole number of at least 1 (at most 4096); unset, twice the processors. Raises
// std::runtime_error naming the setting for anything else.
int WorkerCountSetting();

// Keeps `workers` child processes running `serve` (each returns its exit
// status) on the inherited socket: one that ends is started again after
// a short pause. SIGTERM (or SIGINT) is passed on to every worker, which
// finishes its current request; returns once all have ended.
int RunWorkerPool(int workers, const std::function<int()>& serve);

}  // namespace scan

#endif  // SCAN_PLATFORM_SOCKET_ACTIVATION_H_
