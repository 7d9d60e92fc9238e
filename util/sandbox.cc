#include "util/sandbox.h"

#include <fcntl.h>
#include <poll.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <tuple>

#include "platform/errors.h"

// Clang tells of AddressSanitizer by __has_feature, GCC by
// __SANITIZE_ADDRESS__.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SCAN_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define SCAN_ADDRESS_SANITIZER 1
#endif

namespace scan {
namespace {

constexpr size_t kMaxMessage = 4096;

// A file descriptor, closed when the object goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

[[noreturn]] void Fail(const std::string& what) {
  throw Error("cannot start a sandboxed process: " + what + ": " + std::strerror(errno));
}

// The input as a sealed memory file: the child can read and map it, and
// neither side can change it any more.
Fd InputFile(std::string_view input) {
  Fd fd(static_cast<int>(::syscall(SYS_memfd_create, "scan-input",
                                   MFD_CLOEXEC | MFD_ALLOW_SEALING)));
  if (fd.get() < 0) Fail("memfd_create");
  for (size_t done = 0; done < input.size();) {
    const ssize_t n = ::write(fd.get(), input.data() + done, input.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Fail("writing the input");
    done += static_cast<size_t>(n);
  }
  if (::fcntl(fd.get(), F_ADD_SEALS,
              F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
    Fail("sealing the input");
  }
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) Fail("lseek");
  return fd;
}

// A socket message of the text in `text` and room for one descriptor: what
// a sandboxed child's job comes in.
struct FileMessage {
  explicit FileMessage(std::string& text) : iov{text.data(), text.size()} {
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
  }
  FileMessage(const FileMessage&) = delete;
  FileMessage& operator=(const FileMessage&) = delete;
  iovec iov;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
};

std::pair<Fd, Fd> Pipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) Fail("pipe2");
  return {Fd(p[0]), Fd(p[1])};
}

// Writes all of `text` to `fd`, async-signal-safe; errors ignored (the
// reader may be gone).
void WriteAll(int fd, const char* text, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, text, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    size -= static_cast<size_t>(n);
  }
}

void SetLimit(int resource, rlim_t value) {
  const rlimit r{value, value};
  ::setrlimit(resource, &r);
}

// Between fork and exec: only system calls, nothing that allocates or
// takes a lock.
[[noreturn]] void StartChild(int input, int out, int err, const SandboxOptions& options,
                             char* const* argv, char* const* envp, pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
  if (::dup2(input, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(127);
  ::syscall(SYS_close_range, 3U, ~0U, 0U);
  sigset_t all;
  sigemptyset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  for (int s : {SIGPIPE, SIGXFSZ, SIGXCPU, SIGSYS}) ::signal(s, SIG_DFL);
  // AddressSanitizer reserves terabytes of address space for its shadow
  // memory: under it the child runs without this one limit.
#if !defined(SCAN_ADDRESS_SANITIZER)
  if (options.address_space > 0) SetLimit(RLIMIT_AS, static_cast<rlim_t>(options.address_space));
#endif
  SetLimit(RLIMIT_CPU, static_cast<rlim_t>(std::ceil(options.seconds)) + 1);
  SetLimit(RLIMIT_FSIZE, 0);
  SetLimit(RLIMIT_NOFILE, static_cast<rlim_t>(options.max_files));
  SetLimit(RLIMIT_CORE, 0);
  ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  ::prctl(PR_SET_DUMPABLE, 0);
  ::execve(argv[0], argv, envp);
  static const char kMessage[] = "cannot execute the sandboxed program\n";
  WriteAll(2, kMessage, sizeof kMessage - 1);
  ::_exit(127);
}

}  // namespace

std::string SandboxResult::Describe() const {
  std::string text;
  switch (end) {
    case End::kExited: text = "exit code " + std::to_string(exit_code); break;
    case End::kSignalled:
      text = "ended by signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
      if (signal == SIGXCPU) text += ", out of CPU time";
      break;
    case End::kDeadline: text = "killed at its deadline"; break;
    case End::kTooMuchOutput: text = "killed for an answer that was too long"; break;
  }
  std::string m = message;
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  if (!m.empty()) text += ": " + m;
  return text;
}

namespace {

constexpr const char* kServerVariable = "SCAN_SANDBOX_SERVER";

// Starts options.argv as the top of the header says, its standard input,
// output and error `input`, `out` and `err`, and `extra_env` in its
// environment besides; returns its pid.
pid_t StartProcess(const SandboxOptions& options, const std::vector<std::string>& extra_env,
                   int input, int out, int err) {
  if (options.argv.empty()) throw Error("cannot start a sandboxed process: no program");
  // Everything the child needs is made before the fork.
  std::vector<std::string> env_text;
  for (const std::string& name : options.keep_env) {
    if (const char* v = std::getenv(name.c_str())) env_text.push_back(name + "=" + v);
  }
  for (const auto& [name, value] : options.set_env) env_text.push_back(name + "=" + value);
  env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
#if defined(SCAN_ADDRESS_SANITIZER)
  // The leak check at exit stops the process's threads with ptrace from a
  // child process of its own, which the system call filter forbids: the
  // sanitizer options a child keeps leave it out.
  auto asan = std::find_if(env_text.begin(), env_text.end(), [](const std::string& e) {
    return e.rfind("ASAN_OPTIONS=", 0) == 0;
  });
  if (asan != env_text.end()) *asan += ":detect_leaks=0";
#endif
  std::vector<char*> argv, envp;
  for (const std::string& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) Fail("fork");
  if (pid == 0) StartChild(input, out, err, options, argv.data(), envp.data(), parent);
  return pid;
}

// SIGKILL to the child: by its pidfd when there is one, so that a pid
// taken again after another process (a fork server) reaped it is never hit.
void Kill(pid_t pid, int pidfd) {
  if (pidfd >= 0 && (::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0 ||
                     errno != ENOSYS)) {
    return;  // sent, or it is gone already
  }
  ::kill(pid, SIGKILL);
}

// A socket that keeps each message whole: the job and its file arrive as
// one.
std::pair<Fd, Fd> SocketPair() {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) Fail("socketpair");
  return {Fd(pair[0]), Fd(pair[1])};
}

}  // namespace

SandboxedChild::SandboxedChild(SandboxOptions options) : options_(std::move(options)) {
  auto [sock, child_sock] = SocketPair();
  auto [out_read, out_write] = Pipe();
  auto [err_read, err_write] = Pipe();
  pid_ = StartProcess(options_, {}, child_sock.get(), out_write.get(), err_write.get());
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  socket_ = sock.Release();
  out_ = out_read.Release();
  err_ = err_read.Release();
}

SandboxedChild::SandboxedChild(SandboxForkServer& server)
    : options_(server.options()), server_(&server) {
  auto [sock, child_sock] = SocketPair();
  auto [out_read, out_write] = Pipe();
  auto [err_read, err_write] = Pipe();
  std::tie(pid_, pidfd_) = server.Fork(child_sock.get(), out_write.get(), err_write.get());
  socket_ = sock.Release();
  out_ = out_read.Release();
  err_ = err_read.Release();
}

bool SandboxedChild::Reap(int& status, long& peak_rss_kib, bool kill) {
  if (kill) Kill(pid_, pidfd_);
  reaped_ = true;
  if (server_) {
    const std::optional<SandboxForkServer::Ended> ended = server_->WaitEnded(pid_);
    if (!ended) return false;
    status = ended->status;
    peak_rss_kib = ended->peak_rss_kib;
    return true;
  }
  rusage usage{};
  int reaped = 0;
  while ((reaped = ::wait4(pid_, &status, 0, &usage)) < 0 && errno == EINTR) {
  }
  peak_rss_kib = usage.ru_maxrss;
  return reaped >= 0;
}

SandboxedChild::~SandboxedChild() {
  if (pid_ > 0 && !reaped_) {
    int status = 0;
    long peak = 0;
    Reap(status, peak, /*kill=*/true);
  }
  for (int fd : {pidfd_, socket_, out_, err_}) {
    if (fd >= 0) ::close(fd);
  }
}

bool SandboxedChild::Waiting() const {
  if (ran_ || pid_ <= 0) return false;
  if (pidfd_ < 0) return ::kill(pid_, 0) == 0;
  pollfd fd{pidfd_, POLLIN, 0};
  return ::poll(&fd, 1, 0) == 0;
}

SandboxResult SandboxedChild::Run(std::string_view job, std::string_view input) {
  SandboxResult result;
  if (ran_) {
    result.exit_code = 255;
    result.message = "(a sandboxed child runs once)";
    return result;
  }
  ran_ = true;
  const auto start = std::chrono::steady_clock::now();
  const auto deadline =
      start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                  std::chrono::duration<double>(options_.seconds));
  bool killed = false, handed_over = false;
  const Fd pidfd(std::exchange(pidfd_, -1));
  const auto kill_child = [&](SandboxResult::End why) {
    if (!killed) Kill(pid_, pidfd.get());
    killed = true;
    result.end = why;
  };
  {
    // The job and the file in one message; the socket then closes, so a
    // child that asks again meets its end.
    Fd in = InputFile(input);
    const Fd sock(std::exchange(socket_, -1));
    std::string text(job.substr(0, kMaxSandboxJob));
    if (text.empty()) text = " ";  // a message carries at least one byte
    FileMessage m(text);
    cmsghdr* c = CMSG_FIRSTHDR(&m.msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    const int fd = in.get();
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    ssize_t sent;
    while ((sent = ::sendmsg(sock.get(), &m.msg, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    // A child that went while it waited cannot take it: its end says why.
    handed_over = sent >= 0;
  }

  Fd out_read(std::exchange(out_, -1)), err_read(std::exchange(err_, -1));
  bool exited = false;
  char buf[65536];
  while (!killed && (out_read.get() >= 0 || err_read.get() >= 0 || !exited)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill_child(SandboxResult::End::kDeadline);
      break;
    }
    pollfd fds[3] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0},
                     {exited ? -1 : pidfd.get(), POLLIN, 0}};
    // Without a pidfd (an old kernel), the pipes' end tells the exit.
    if (pidfd.get() < 0 && out_read.get() < 0 && err_read.get() < 0) break;
    const int ready = ::poll(fds, 3, static_cast<int>(std::min<int64_t>(left.count() + 1, 1000)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    if (fds[2].revents) exited = true;
    for (int k = 0; k < 2; ++k) {
      if (!fds[k].revents) continue;
      Fd& fd = k == 0 ? out_read : err_read;
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fd.Reset();
        continue;
      }
      if (k == 0) {
        if (result.output.size() + static_cast<size_t>(n) > options_.max_output) {
          kill_child(SandboxResult::End::kTooMuchOutput);
          break;
        }
        result.output.append(buf, static_cast<size_t>(n));
      } else if (result.message.size() < kMaxMessage) {
        result.message.append(buf, std::min(static_cast<size_t>(n),
                                            kMaxMessage - result.message.size()));
      }
    }
  }
  int status = 0;
  long peak_rss_kib = 0;
  const bool reaped = Reap(status, peak_rss_kib, /*kill=*/false);
  if (!reaped && !killed) {
    // Reaped by someone else (SIGCHLD ignored): its end is unknown, which
    // is never taken for success.
    result.end = SandboxResult::End::kExited;
    result.exit_code = 255;
    result.message += "\n(its end could not be read)";
    killed = true;
  }
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  result.peak_rss_kib = peak_rss_kib;
  if (!handed_over) result.message += "\n(it ended before it was given its input)";
  if (!killed) {
    if (WIFSIGNALED(status)) {
      result.end = SandboxResult::End::kSignalled;
      result.signal = WTERMSIG(status);
    } else {
      result.end = SandboxResult::End::kExited;
      result.exit_code = WEXITSTATUS(status);
    }
  }
  return result;
}

SandboxResult RunSandboxed(const SandboxOptions& options, std::string_view input) {
  return SandboxedChild(options).Run("", input);
}

namespace {

// The message a forbidden system call leaves before the process ends:
// async-signal-safe, no allocation.
void OnForbiddenCall(int, siginfo_t* info, void*) {
  char text[64] = "forbidden system call ";
  size_t len = std::strlen(text);
  char digits[16];
  int n = 0;
  unsigned v = static_cast<unsigned>(info->si_syscall);
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v && n < 15);
  while (n) text[len++] = digits[--n];
  text[len++] = '\n';
  WriteAll(2, text, len);
  ::_exit(3);
}

struct FilterFree {
  void operator()(void* ctx) const { seccomp_release(ctx); }
};

}  // namespace

void EnterSandbox() {
  struct sigaction sa {};
  sa.sa_sigaction = OnForbiddenCall;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  if (::sigaction(SIGSYS, &sa, nullptr) != 0) throw Error("cannot catch SIGSYS");

  std::unique_ptr<void, FilterFree> ctx(seccomp_init(SCMP_ACT_TRAP));
  if (!ctx) throw Error("seccomp_init failed");
  const auto rule = [&](uint32_t action, const char* name, std::initializer_list<scmp_arg_cmp> args = {}) {
    const int nr = seccomp_syscall_resolve_name(name);
    if (nr == __NR_SCMP_ERROR) return;  // not on this architecture
    const int rc = seccomp_rule_add_array(ctx.get(), action, nr, static_cast<unsigned>(args.size()),
                                          args.size() ? args.begin() : nullptr);
    if (rc != 0) throw Error(std::string("seccomp rule for ") + name + ": " + std::strerror(-rc));
  };
  for (const char* name :
       {// descriptors already open; pipes and eventfds for thread wake-ups
        "read", "readv", "pread64", "preadv", "write", "writev", "close", "fstat", "newfstatat",
        "stat", "lstat", "statx", "fstatfs", "lseek", "fcntl", "dup", "poll", "ppoll",
        "eventfd2", "pipe2", "getdents64", "readlink", "readlinkat", "access", "faccessat",
        "faccessat2", "getcwd", "fadvise64",
        // memory
        "brk", "munmap", "mremap", "madvise", "mincore", "membarrier",
        // threads
        "futex", "set_robust_list", "get_robust_list", "rseq", "set_tid_address",
        "sched_yield", "sched_getaffinity", "sched_getparam", "sched_getscheduler",
        // signals, time, identity, exit
        "rt_sigaction", "rt_sigprocmask", "rt_sigreturn", "sigaltstack", "nanosleep",
        "clock_nanosleep", "clock_gettime", "clock_getres", "gettimeofday", "time", "getrandom",
        "gettid", "getpid", "getppid", "getuid", "geteuid", "getgid", "getegid", "uname",
        "sysinfo", "umask", "exit", "exit_group"}) {
    rule(SCMP_ACT_ALLOW, name);
  }
  // Memory, but none made executable: code is only what was loaded before.
  rule(SCMP_ACT_ALLOW, "mmap", {SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)});
  rule(SCMP_ACT_ALLOW, "mprotect", {SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)});
  // A thread, never a process. clone3 passes its flags in memory, which a
  // filter cannot read: "not implemented" makes the C library use clone.
  rule(SCMP_ACT_ALLOW, "clone", {SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD)});
  rule(SCMP_ACT_ERRNO(ENOSYS), "clone3");
  // Signals to itself only (abort, a thread's cancel).
  rule(SCMP_ACT_ALLOW, "tgkill", {SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(::getpid()))});
  rule(SCMP_ACT_ALLOW, "kill", {SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(::getpid()))});
  // A thread may name itself.
  rule(SCMP_ACT_ALLOW, "prctl", {SCMP_A0(SCMP_CMP_EQ, PR_SET_NAME)});
  rule(SCMP_ACT_ALLOW, "prctl", {SCMP_A0(SCMP_CMP_EQ, PR_GET_NAME)});
  // Limits may be read, never set.
  rule(SCMP_ACT_ALLOW, "prlimit64", {SCMP_A2(SCMP_CMP_EQ, 0)});
  rule(SCMP_ACT_ALLOW, "getrlimit");
  // A terminal check on standard error (isatty) is harmless.
  rule(SCMP_ACT_ALLOW, "ioctl", {SCMP_A1(SCMP_CMP_EQ, TCGETS)});
  // Files open for reading only; asked for writing, the library gets
  // "permission denied" and carries on (fontconfig refreshing its cache),
  // as it does for every call that would change a file or a folder.
  constexpr scmp_datum_t kWriting = O_ACCMODE | O_CREAT | O_TRUNC | O_APPEND;
  rule(SCMP_ACT_ALLOW, "openat", {SCMP_A2(SCMP_CMP_MASKED_EQ, kWriting, 0)});
  rule(SCMP_ACT_ALLOW, "open", {SCMP_A1(SCMP_CMP_MASKED_EQ, kWriting, 0)});
  for (const auto& [mask, value] :
       {std::pair<scmp_datum_t, scmp_datum_t>{O_ACCMODE, O_WRONLY}, {O_ACCMODE, O_RDWR},
        {O_ACCMODE, O_ACCMODE}, {O_CREAT, O_CREAT}, {O_TRUNC, O_TRUNC}, {O_APPEND, O_APPEND}}) {
    rule(SCMP_ACT_ERRNO(EACCES), "openat", {SCMP_A2(SCMP_CMP_MASKED_EQ, mask, value)});
    rule(SCMP_ACT_ERRNO(EACCES), "open", {SCMP_A1(SCMP_CMP_MASKED_EQ, mask, value)});
  }
  for (const char* name : {"creat", "mkdir", "mkdirat", "unlink", "unlinkat", "rename",
                           "renameat", "renameat2", "link", "linkat", "symlink", "symlinkat",
                           "chmod", "fchmod", "fchmodat", "chown", "fchown", "fchownat",
                           "lchown", "truncate", "ftruncate", "utimensat", "fallocate"}) {
    rule(SCMP_ACT_ERRNO(EACCES), name);
  }
  if (const int rc = seccomp_load(ctx.get()); rc != 0) {
    throw Error(std::string("cannot install the system call filter: ") + std::strerror(-rc));
  }
}

void CapSandboxMemory(int64_t bytes) {
#if !defined(SCAN_ADDRESS_SANITIZER)
  // Pages mapped and resident, the first two figures of /proc/self/statm.
  const Fd statm(::open("/proc/self/statm", O_RDONLY | O_CLOEXEC));
  char text[128] = {};
  const ssize_t n = statm.get() < 0 ? -1 : ::read(statm.get(), text, sizeof text - 1);
  long long mapped = 0, resident = 0;
  if (n <= 0 || std::sscanf(text, "%lld %lld", &mapped, &resident) != 2) {
    throw Error("cannot read the process's memory figures");
  }
  const long long page = ::sysconf(_SC_PAGESIZE);
  const long long cap = (mapped - resident) * page + bytes;
  if (resident * page >= bytes) throw Error("the process holds its whole memory budget already");
  SetLimit(RLIMIT_AS, static_cast<rlim_t>(cap));
#else
  (void)bytes;
#endif
}

SandboxInput ReceiveSandboxInput() {
  struct stat st {};
  if (::fstat(0, &st) != 0 || !S_ISSOCK(st.st_mode)) {
    throw Error("the standard input is not a sandbox's socket");
  }
  SandboxInput in;
  in.job.resize(kMaxSandboxJob);
  FileMessage m(in.job);
  const msghdr& msg = m.msg;
  ssize_t n;
  while ((n = ::recvmsg(0, &m.msg, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  if (n <= 0) throw Error("the sandbox's parent handed no input over");
  in.job.resize(static_cast<size_t>(n));
  if (in.job == " ") in.job.clear();
  const cmsghdr* c = CMSG_FIRSTHDR(&msg);
  if ((msg.msg_flags & (MSG_CTRUNC | MSG_TRUNC)) || !c || c->cmsg_level != SOL_SOCKET ||
      c->cmsg_type != SCM_RIGHTS || c->cmsg_len != CMSG_LEN(sizeof(int))) {
    throw Error("the sandbox's input came without its file");
  }
  int raw = -1;
  std::memcpy(&raw, CMSG_DATA(c), sizeof raw);
  const Fd fd(raw);
  // Only a sandbox's own input is sealed against any change.
  constexpr int kSealed = F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK;
  const int seals = ::fcntl(fd.get(), F_GET_SEALS);
  if (seals < 0 || (seals & kSealed) != kSealed || ::fstat(fd.get(), &st) != 0) {
    throw Error("the sandbox's input is not a sealed file");
  }
  if (st.st_size == 0) return in;
  void* data =
      ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (data == MAP_FAILED) throw Error(std::string("cannot map the input: ") + std::strerror(errno));
  in.bytes = {static_cast<const char*>(data), static_cast<size_t>(st.st_size)};
  return in;
}

namespace {

// What a fork server tells its parent, a message each.
struct ServerNote {
  char kind = 0;  // 'F': forked (its pidfd attached; pid -1: no fork); 'E': ended
  int pid = -1;
  int status = 0;  // as wait4 gives it
  long peak_rss_kib = 0;
};

constexpr int kMaxPassed = 3;

// Sends the `size` bytes at `data` on `sock`, with `count` descriptors.
bool SendWith(int sock, const void* data, size_t size, const int* fds, int count) {
  iovec iov{const_cast<void*>(data), size};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(kMaxPassed * sizeof(int))] = {};
  if (count > 0) {
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(count * sizeof(int));
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(count * sizeof(int));
    std::memcpy(CMSG_DATA(c), fds, count * sizeof(int));
  }
  ssize_t n;
  while ((n = ::sendmsg(sock, &msg, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  return n == static_cast<ssize_t>(size);
}

// Receives one message of at most `size` bytes into `data` and up to
// kMaxPassed descriptors into `fds` (`count` of them): the bytes received,
// 0 once the other end is gone, -1 on an error.
ssize_t ReceiveWith(int sock, void* data, size_t size, int* fds, int& count) {
  iovec iov{data, size};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(kMaxPassed * sizeof(int))] = {};
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  while ((n = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  count = 0;
  if (n < 0) return n;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const int got = static_cast<int>((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
    for (int k = 0; k < got; ++k) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(c) + k * sizeof(int), sizeof fd);
      if (count < kMaxPassed) {
        fds[count++] = fd;
      } else {
        ::close(fd);
      }
    }
  }
  if (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) return -1;
  return n;
}

}  // namespace

SandboxForkServer::SandboxForkServer(SandboxOptions options) : options_(std::move(options)) {
  auto [control, server_end] = SocketPair();
  const Fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (null.get() < 0) Fail("opening /dev/null");
  // What it says itself (a library that cannot start) goes where this
  // program's messages go.
  pid_ = StartProcess(options_, {std::string(kServerVariable) + "=1"}, server_end.get(),
                      null.get(), 2);
  control_ = control.Release();
}

SandboxForkServer::~SandboxForkServer() {
  ::close(control_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

bool SandboxForkServer::Alive() {
  if (!gone_ && ::waitpid(pid_, nullptr, WNOHANG) == pid_) {
    pid_ = -1;
    gone_ = true;
  }
  return !gone_;
}

bool SandboxForkServer::ReadNote(std::optional<std::pair<int, int>>& forked) {
  ServerNote note;
  int fds[kMaxPassed] = {-1, -1, -1};
  int count = 0;
  const ssize_t n = ReceiveWith(control_, &note, sizeof note, fds, count);
  const bool whole = n == static_cast<ssize_t>(sizeof note) && (note.kind == 'E' || note.kind == 'F');
  for (int k = whole && note.kind == 'F' ? 1 : 0; k < count; ++k) ::close(fds[k]);
  if (!whole) {
    gone_ = true;
    return false;
  }
  if (note.kind == 'E') {
    ended_[note.pid] = {note.status, note.peak_rss_kib};
  } else {
    forked = {note.pid, count > 0 ? fds[0] : -1};
  }
  return true;
}

std::pair<int, int> SandboxForkServer::Fork(int input, int out, int err) {
  const int fds[kMaxPassed] = {input, out, err};
  const char request = 'f';
  if (gone_ || !SendWith(control_, &request, 1, fds, kMaxPassed)) {
    gone_ = true;
    throw Error("the sandbox's fork server is gone");
  }
  std::optional<std::pair<int, int>> forked;
  while (!forked) {
    if (!ReadNote(forked)) throw Error("the sandbox's fork server is gone");
  }
  if (forked->first <= 0) {
    if (forked->second >= 0) ::close(forked->second);
    throw Error("the sandbox's fork server could not fork");
  }
  return *forked;
}

std::optional<SandboxForkServer::Ended> SandboxForkServer::WaitEnded(int pid) {
  for (;;) {
    const auto it = ended_.find(pid);
    if (it != ended_.end()) {
      const Ended ended = it->second;
      ended_.erase(it);
      return ended;
    }
    std::optional<std::pair<int, int>> forked;
    if (!ReadNote(forked)) return std::nullopt;
    if (forked && forked->second >= 0) ::close(forked->second);  // asked for by no one
  }
}

void ServeSandboxForks() {
  if (std::getenv(kServerVariable) == nullptr) return;
  ::unsetenv(kServerVariable);
  ::signal(SIGCHLD, SIG_DFL);
  sigset_t chld, before;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &chld, &before);
  const Fd ends(::signalfd(-1, &chld, SFD_CLOEXEC));
  if (ends.get() < 0) ::_exit(127);
  const pid_t server = ::getpid();
  for (;;) {
    pollfd fds[2] = {{0, POLLIN, 0}, {ends.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      ::_exit(127);
    }
    if (fds[1].revents) {
      signalfd_siginfo info;
      if (::read(ends.get(), &info, sizeof info) < 0 && errno != EAGAIN && errno != EINTR) {
        ::_exit(127);
      }
      int status = 0;
      rusage usage{};
      pid_t pid;
      while ((pid = ::wait4(-1, &status, WNOHANG, &usage)) > 0) {
        ServerNote note;
        note.kind = 'E';
        note.pid = pid;
        note.status = status;
        note.peak_rss_kib = usage.ru_maxrss;
        if (!SendWith(0, &note, sizeof note, nullptr, 0)) ::_exit(0);
      }
    }
    if (!fds[0].revents) continue;
    char request = 0;
    int got[kMaxPassed] = {-1, -1, -1};
    int count = 0;
    const ssize_t n = ReceiveWith(0, &request, 1, got, count);
    // The parent went: the server ends, and its children with it (their
    // death signal).
    if (n <= 0) ::_exit(0);
    const pid_t pid = n == 1 && request == 'f' && count == kMaxPassed ? ::fork() : -1;
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != server) ::_exit(127);
      if (::dup2(got[0], 0) < 0 || ::dup2(got[1], 1) < 0 || ::dup2(got[2], 2) < 0) ::_exit(127);
      ::syscall(SYS_close_range, 3U, ~0U, 0U);
      ::sigprocmask(SIG_SETMASK, &before, nullptr);
      return;  // a child, as if started afresh
    }
    for (int k = 0; k < count; ++k) ::close(got[k]);
    ServerNote note;
    note.kind = 'F';
    note.pid = pid > 0 ? pid : -1;
    const Fd pidfd(pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1);
    const int fd = pidfd.get();
    if (!SendWith(0, &note, sizeof note, &fd, fd >= 0 ? 1 : 0)) ::_exit(0);
  }
}

}  // namespace scan
