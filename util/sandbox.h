#ifndef SCAN_UTIL_SANDBOX_H_
#define SCAN_UTIL_SANDBOX_H_

// Running a decoder over untrusted bytes in a child process of its own, so
// that whatever the bytes make it do (take memory, loop, crash, or run code
// of an attacker's) stays there. The parent:
//   - starts the program afresh (fork, then exec at once: nothing of the
//     parent's libraries or threads runs in the child);
//   - gives it the bytes on its standard input, a sealed memory file it can
//     only read (or map), takes its answer from its standard output and a
//     short message from its standard error, both pipes; every other file
//     descriptor is closed;
//   - builds its environment from an allow-list, so that no database login
//     or other secret reaches it;
//   - limits it with setrlimit: address space, CPU time (just above the
//     deadline), no file it may grow (RLIMIT_FSIZE 0), few descriptors, no
//     core dump; no new privileges, and it dies with its parent;
//   - waits with poll() against the deadline and SIGKILLs it there however
//     deep in a library it is, then reaps it.
// The child, once its libraries have started, calls EnterSandbox(): from
// then on only the system calls a decoder needs are allowed (seccomp).

#include <cstdint>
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

// Runs `options.argv` sandboxed as described above with `input` on its
// standard input, waits for it (at most until the deadline) and returns how
// it ended. Throws Error only when the child cannot be started (no memory
// file, no pipe, no fork); whatever the child does is in the result.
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

// In the child: the standard input given by RunSandboxed, mapped read-only
// (no copy). Throws Error when it cannot be mapped.
std::string_view MapSandboxInput();

}  // namespace scan

#endif  // SCAN_UTIL_SANDBOX_H_
