// The child that the sandbox's tests run: does what its first argument
// says, inside the sandbox, and reports on standard output.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "util/sandbox.h"

extern char** environ;

int main(int argc, char** argv) {
  scan::ServeSandboxForks();  // started by a fork server: from here, its child
  const std::string mode = argc > 1 ? argv[1] : "";
  const char* path = argc > 2 ? argv[2] : "";
  if (mode == "environment") {  // before the filter: what it was given
    for (char** e = environ; *e; ++e) std::printf("env %s\n", *e);
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::printf("fd %s\n", fd.path().filename().c_str());
    }
    return 0;
  }
  // Stays ahead of EnterSandbox so that open succeeds and creates an empty file; the signal then
  // arrives in write, and the line after it is not reached.
  if (mode == "write-unfiltered") {  // RLIMIT_FSIZE alone
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return std::printf("refused: %s\n", std::strerror(errno)), 1;
    const ssize_t n = write(fd, "x", 1);
    return std::printf("wrote %zd\n", n), 0;
  }
  scan::SandboxInput in;
  try {
    in = scan::ReceiveSandboxInput();
  } catch (const std::exception& e) {
    // The parent's test looks for this text in the result's message, together with exit code 1.
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  const std::string_view input = in.bytes;
  // The input has to be received before this call; the modes below all run under the filter.
  scan::EnterSandbox();
  if (mode == "job") {
    // printf returns a negative count on failure, so the comparison gives exit code 0 for success
    // and 1 for a failed write.
    return std::printf("job [%s] bytes [%.*s]", in.job.c_str(), static_cast<int>(input.size()),
                       input.data()) < 0;
  }
  if (mode == "echo") {
    for (size_t done = 0; done < input.size();) {
      // A write to a pipe or socket may take only part of the bytes, hence the loop from the
      // offset reached.
      const ssize_t n = write(1, input.data() + done, input.size() - done);
      if (n <= 0) return 1;
      done += static_cast<size_t>(n);
    }
    return 0;
  }
  if (mode == "threads") {
    std::vector<std::thread> threads;
    long sums[4] = {};
    for (int t = 0; t < 4; ++t) {
      // Each thread adds to its own slot, so no lock is needed, and the sum is read only after the
      // joins. One thread reaches 142857 * 21 = 2999997, four together 11999988.
      threads.emplace_back([&sums, t] {
        for (long i = 0; i < 1000000; ++i) sums[t] += i % 7;
      });
    }
    for (auto& t : threads) t.join();
    return std::printf("threads %ld\n", sums[0] + sums[1] + sums[2] + sums[3]), 0;
  }
  if (mode == "read") {
    const int fd = open(path, O_RDONLY);
    char c = 0;
    if (fd < 0 || read(fd, &c, 1) != 1) return std::printf("refused: %s\n", std::strerror(errno)), 1;
    return std::printf("read\n"), 0;
  }
  if (mode == "write") {
    const int fd = open(path, O_WRONLY | O_CREAT, 0600);
    if (fd < 0) return std::printf("refused: %s\n", std::strerror(errno)), 1;
    return std::printf("opened\n"), 0;
  }
  if (mode == "socket") return socket(AF_INET, SOCK_STREAM, 0) >= 0 ? 0 : 1;
  if (mode == "fork") {
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    return std::printf("fork %d\n", static_cast<int>(pid)), 0;
  }
  if (mode == "exec") {
    // execl returns only when it fails, so the next line needs no check.
    execl("/bin/true", "true", nullptr);
    return std::printf("refused: %s\n", std::strerror(errno)), 1;
  }
  if (mode == "loop") {
    // volatile makes each step a real memory access, so the compiler cannot drop the endless loop.
    volatile unsigned long spins = 0;
    for (;;) spins = spins + 1;
  }
  if (mode == "flood") {
    static const char block[65536] = {};
    for (;;) {
      if (write(1, block, sizeof block) <= 0) return 1;
    }
  }
  if (mode == "allocate") {  // MiB, touched
    // The shift turns MiB into bytes: "64" becomes 67108864.
    const size_t bytes = std::strtoul(path, nullptr, 10) << 20;
    char* p = static_cast<char*>(std::malloc(bytes));
    if (!p) return std::printf("out of memory\n"), 1;
    // Writing to the pages makes the kernel back them with memory; malloc alone may only reserve
    // addresses.
    std::memset(p, 1, bytes);
    return std::printf("allocated %d\n", p[bytes - 1]), 0;
  }
  // An unknown mode, or none, ends with a code that the other branches do not return.
  return 2;
}
