#ifndef SCAN_UTIL_SANDBOX_H_
#define SCAN_UTIL_SANDBOX_H_

// Running a decoder over untrusted bytes in a child process of its own, so
// that whatever the bytes make it do (take memory, loop, crash, or run code
// of an attacker's) stays there. The parent:
//   - starts the program afresh (fork, then exec at once: nothing of the
//     parent's libraries or threads runs in the child);
//   - gives it the bytes as a sealed memory file it can only read (or
//     map), passed on a socket that is its standard input, takes its answer
//     from its standard output and a short message from its standard error,
//     both pipes; every other file descriptor is closed;
//   - builds its environment from an allow-list, so that no database login
//     or other secret reaches it;
//   - limits it with setrlimit: address space, CPU time (just above the
//     deadline), no file it may grow (RLIMIT_FSIZE 0), few descriptors, no
//     core dump; no new privileges, and it dies with its parent;
//   - waits with poll() against the deadline and SIGKILLs it there however
//     deep in a library it is, then reaps it.
// The child, once its libraries have started, calls EnterSandbox(): from
// then on only the system calls a decoder needs are allowed (seccomp).
// A program that decodes page after page can have its children forked by a
// SandboxForkServer instead, a process so started once that only forks.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace scan {

struct SandboxOptions {
  // The program and its arguments; argv[0] is the path executed.
  std::vector<std::string> argv;
  // Names of the parent's environment variables the child gets, when set;
  // nothing else of the parent's environment reaches it. Under
  // AddressSanitizer a kept ASAN_OPTIONS gets detect_leaks=0 (the leak
  // check needs ptrace, which the filter forbids).
  std::vector<std::string> keep_env;
  // Variables set for the child besides (NAME, value).
  std::vector<std::pair<std::string, std::string>> set_env;
  // RLIMIT_AS in bytes (0: none). Ignored under AddressSanitizer, whose
  // shadow memory reserves terabytes of address space.
  int64_t address_space = 256 << 20;
  // Wall-clock deadline, in seconds; RLIMIT_CPU is set one second above it.
  double seconds = 20;
  // The most bytes taken from the child's standard output; a child that
  // writes more is killed.
  size_t max_output = 64 << 20;
  // RLIMIT_NOFILE.
  int max_files = 32;

  bool operator==(const SandboxOptions&) const = default;
};

struct SandboxResult {
  enum class End {
    kExited,      // the child exited by itself (see exit_code)
    kSignalled,   // the child was ended by a signal of its own (see signal)
    kDeadline,    // killed at the deadline
    kTooMuchOutput,  // killed for writing more than max_output
  };
  End end = End::kExited;
  int exit_code = 0;
  int signal = 0;
  std::string output;   // its standard output
  std::string message;  // its standard error, the first 4 KiB
  long peak_rss_kib = 0;  // the child's peak resident memory
  double seconds = 0;     // wall-clock time from start to reap

  bool ok() const { return end == End::kExited && exit_code == 0; }
  // How the child ended, for an error message: "exit code 1: <message>",
  // "killed at the 20-second deadline", "ended by signal 31 (...)"...
  std::string Describe() const;
};

// A sandboxed child started before its input is known, so that the time its
// program takes to start (libraries loaded and set up) can be spent ahead
// of the request that needs it. It is started as described above, its
// standard input a socket on which Run hands it a short job text and the
// input; until then it waits in ReceiveSandboxInput. Each child runs one
// input at most: nothing of one input reaches another.
class SandboxForkServer;

class SandboxedChild {
 public:
  // Starts `options.argv`. Throws Error when the child cannot be started
  // (no socket, no pipe, no fork).
  explicit SandboxedChild(SandboxOptions options);
  // Has `server` fork a child of its options (see SandboxForkServer), to be
  // run as one started afresh. `server` must outlive the child. Throws
  // Error when the server is gone or cannot fork.
  explicit SandboxedChild(SandboxForkServer& server);
  // A child never run, or still running, is killed and reaped.
  ~SandboxedChild();
  SandboxedChild(const SandboxedChild&) = delete;
  SandboxedChild& operator=(const SandboxedChild&) = delete;

  const SandboxOptions& options() const { return options_; }

  // Whether the child still waits for its input (it may have ended while
  // it waited). Sends nothing.
  bool Waiting() const;

  // Hands `job` (at most kMaxSandboxJob bytes) and `input` over, waits for
  // the child (its deadline counted from now) and returns how it ended.
  // Once only: a second call, or one on a child that could not take its
  // input, returns a result that is not ok().
  SandboxResult Run(std::string_view job, std::string_view input);

 private:
  // Kills the child if it still runs, and reaps it: `status` and `usage`
  // receive its end; false when that cannot be read.
  bool Reap(int& status, long& peak_rss_kib, bool kill);

  SandboxOptions options_;
  SandboxForkServer* server_ = nullptr;  // the child's parent, when not this process
  int pid_ = -1;
  int pidfd_ = -1, socket_ = -1, out_ = -1, err_ = -1;
  bool ran_ = false, reaped_ = false;
};

// A process that starts sandboxed children by fork instead of exec, for a
// program that decodes page after page: a child forked from it has its
// libraries up already and costs no program start. The server is started
// as a SandboxedChild of `options` is (the same environment, limits and
// death with its parent), with SCAN_SANDBOX_SERVER in its environment; the
// program starts its libraries and calls ServeSandboxForks, which from
// then on only forks. It never takes a job or an input, so nothing of one
// child's input can reach another child: each still runs one input, under
// the limits of `options`, and ends. A server lives as long as its own CPU
// time limit lets it (the deadline's, as a child's); one that is gone is
// replaced.
class SandboxForkServer {
 public:
  // Throws Error when it cannot be started.
  explicit SandboxForkServer(SandboxOptions options);
  ~SandboxForkServer();  // ends it; children it forked die with it
  SandboxForkServer(const SandboxForkServer&) = delete;
  SandboxForkServer& operator=(const SandboxForkServer&) = delete;

  const SandboxOptions& options() const { return options_; }
  // Whether it still runs.
  bool Alive();

 private:
  friend class SandboxedChild;
  struct Ended {
    int status = 0;
    long peak_rss_kib = 0;
  };
  // Forks a child whose standard input, output and error are the given
  // descriptors: its pid and a pidfd of it. Throws Error when the server
  // is gone or could not fork.
  std::pair<int, int> Fork(int input, int out, int err);
  // How child `pid` ended, once the server reaped it; nullopt when the
  // server went first.
  std::optional<Ended> WaitEnded(int pid);
  // Reads the server's next note: an end into ended_, a fork's pid and
  // pidfd into `forked`; false once the server is gone.
  bool ReadNote(std::optional<std::pair<int, int>>& forked);

  SandboxOptions options_;
  int pid_ = -1, control_ = -1;
  bool gone_ = false;
  std::map<int, Ended> ended_;  // reaped, not yet asked for
};

// In a program started by a SandboxForkServer, once its libraries have
// started: forks a child for each request of the server's parent until the
// parent goes (the process then ends), and returns only in a forked child,
// whose standard input, output and error are then its own socket and pipes
// and which goes on as a child started afresh (ReceiveSandboxInput...).
// Returns at once in a program started otherwise. Call it before anything
// starts a thread.
void ServeSandboxForks();

// The longest job text Run hands over.
inline constexpr size_t kMaxSandboxJob = 4096;

// Runs `options.argv` sandboxed as described above with `input` (and an
// empty job) and returns how it ended: SandboxedChild(options).Run("",
// input). Throws Error only when the child cannot be started; whatever the
// child does is in the result.
SandboxResult RunSandboxed(const SandboxOptions& options, std::string_view input);

// In the child, once its libraries have started and before EnterSandbox:
// lowers RLIMIT_AS to the address space mapped now plus `bytes` less what
// is resident now, so that the process never holds more than `bytes` of
// memory, however little of its libraries' mappings it touched so far.
// (The parent's limit has to leave room for those mappings, which are
// mostly shared and never resident.) Does nothing under AddressSanitizer.
// Throws Error when the figures cannot be read.
void CapSandboxMemory(int64_t bytes);

// In the child: installs the system call allow-list (seccomp, with
// libseccomp) on the calling process and all its threads. Allowed: memory
// (mmap, brk, mprotect...), threads (clone with CLONE_THREAD only, futex),
// reading and writing descriptors already open, opening files for reading
// only (fontconfig and poppler open font files lazily while a page is
// drawn), clocks, signals to itself, exit. Anything else (opening for
// writing, creating files, sockets, fork, exec, ptrace...) ends the process
// with a message on standard error naming the call. Throws Error when the
// filter cannot be installed. Call it after the libraries that start
// threads or read configuration have started.
void EnterSandbox();

// In the child: what SandboxedChild::Run handed over, waited for on the
// standard input: the job text, and the input, a sealed memory file mapped
// read-only (no copy). Call it before EnterSandbox. Throws Error when the
// standard input is not a sandbox's socket, or what came is not a job and
// a sealed file (the program was started some other way), or when the
// parent went without handing anything over.
struct SandboxInput {
  std::string job;
  std::string_view bytes;
};
SandboxInput ReceiveSandboxInput();

}  // namespace scan

#endif  // SCAN_UTIL_SANDBOX_H_
