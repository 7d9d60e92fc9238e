// The sandbox that stored scans are decoded in: what its child may and may
// not do, and how it ends, with tests/util/sandbox_probe.cc as the child.

#include "util/sandbox.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace scan::testing {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

SandboxOptions Probe(std::vector<std::string> args) {
  SandboxOptions options;
  options.argv = {SCAN_SANDBOX_PROBE};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.keep_env = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"};
  options.seconds = 60;  // a generous budget: only the loop meets it
  return options;
}

std::string Forbidden(long nr) { return "forbidden system call " + std::to_string(nr); }

TEST(SandboxTest, ChildrenEndAsTheirLimitsSay) {
  TempDir dir;
  const std::string readable = (dir.path() / "readable").string();
  std::ofstream(readable) << "x";
  const std::string created = (dir.path() / "created").string();
  const std::string grown = (dir.path() / "grown").string();
  using End = SandboxResult::End;
  struct Case {
    std::vector<std::string> args;
    End end;
    int code;            // exit code or signal
    std::string output;  // expected at the start of the output
    std::string message;  // expected in the message
    double seconds = 60;
    size_t max_output = 64 << 20;
  };
  std::vector<Case> cases = {
      {{"echo"}, End::kExited, 0, "the bytes given", ""},
      {{"threads"}, End::kExited, 0, "threads ", ""},
      {{"read", readable}, End::kExited, 0, "read", ""},
      {{"allocate", "64"}, End::kExited, 0, "allocated 1", ""},
      // Opening for writing is refused, the program carries on.
      {{"write", created}, End::kExited, 1, "refused: Permission denied", ""},
      // Without the filter RLIMIT_FSIZE stops the first byte written.
      {{"write-unfiltered", grown}, End::kSignalled, SIGXFSZ, "", ""},
      {{"socket"}, End::kExited, 3, "", Forbidden(SYS_socket)},
      {{"fork"}, End::kExited, 3, "", Forbidden(SYS_clone)},
      {{"exec"}, End::kExited, 3, "", Forbidden(SYS_execve)},
      {{"loop"}, End::kDeadline, 0, "", "", 1},
      {{"flood"}, End::kTooMuchOutput, 0, "", "", 60, 1 << 20},
  };
  // Under AddressSanitizer the address space is not limited.
  if (!kAddressSanitizer) {
    cases.push_back({{"allocate", "512"}, End::kExited, 1, "out of memory", ""});
  }
  // Each case in a child started afresh and in one forked by a fork server.
  for (const bool forked : {false, true}) {
    for (const Case& c : cases) {
      SandboxOptions options = Probe(c.args);
      options.seconds = c.seconds;
      options.max_output = c.max_output;
      std::optional<SandboxForkServer> server;
      if (forked) server.emplace(options);
      const SandboxResult r = forked ? SandboxedChild(*server).Run("", "the bytes given")
                                     : RunSandboxed(options, "the bytes given");
      const std::string name = c.args[0] + (forked ? " (forked)" : "");
      EXPECT_EQ(static_cast<int>(r.end), static_cast<int>(c.end)) << name << ": " << r.Describe();
      if (c.end == End::kExited) {
        EXPECT_EQ(r.exit_code, c.code) << name << ": " << r.Describe();
      } else if (c.end == End::kSignalled) {
        EXPECT_EQ(r.signal, c.code) << name << ": " << r.Describe();
      }
      EXPECT_EQ(r.output.substr(0, c.output.size()), c.output) << name;
      EXPECT_NE(r.message.find(c.message), std::string::npos) << name << ": " << r.message;
      EXPECT_GT(r.peak_rss_kib, 0) << name;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(created));
  EXPECT_EQ(std::filesystem::file_size(grown), 0u);
}

TEST(SandboxTest, ChildGetsOnlyTheAllowedEnvironmentAndItsThreeDescriptors) {
  ScopedEnv password("SCAN_DB_PASSWORD", "secreto-del-almacen");
  ScopedEnv user("SCAN_DB_USER", "almacen");
  ScopedEnv odbc("ODBCINI", "/etc/secret-odbc.ini");
  ScopedEnv lang("LANG", "C.UTF-8");
  SandboxOptions options = Probe({"environment"});
  options.keep_env = {"LANG", "NOT_SET_ANYWHERE"};
  options.set_env = {{"SCAN_CHILD", "1"}};
  SandboxForkServer server(options);
  for (const bool forked : {false, true}) {
    const SandboxResult r = forked ? SandboxedChild(server).Run("", "") : RunSandboxed(options, "");
    ASSERT_TRUE(r.ok()) << r.Describe();
    std::set<std::string> env, fds;
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("env ", 0) == 0) env.insert(line.substr(4));
      if (line.rfind("fd ", 0) == 0) fds.insert(line.substr(3));
    }
    EXPECT_EQ(env, (std::set<std::string>{"LANG=C.UTF-8", "SCAN_CHILD=1"}));
    EXPECT_EQ(r.output.find("secreto"), std::string::npos);
    // 0, 1, 2 and the one the probe lists the folder with.
    EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2", "3"}));
  }
}

TEST(SandboxTest, AForkServersChildrenRunOneInputEachAndItForksOnAfterAKill) {
  SandboxForkServer server(Probe({"job"}));
  for (const char* input : {"first", "second"}) {
    SandboxedChild child(server);
    ASSERT_TRUE(child.Waiting());
    const SandboxResult r = child.Run("the job", input);
    ASSERT_TRUE(r.ok()) << r.Describe();
    EXPECT_EQ(r.output, std::string("job [the job] bytes [") + input + "]");
    EXPECT_FALSE(child.Run("again", "again").ok());
  }
  { SandboxedChild unused(server); }  // killed and reaped through the server
  EXPECT_TRUE(server.Alive());

  SandboxOptions looping = Probe({"loop"});
  looping.seconds = 1;
  SandboxForkServer killing(looping);
  for (int k = 0; k < 2; ++k) {
    const SandboxResult r = SandboxedChild(killing).Run("", "");
    EXPECT_EQ(static_cast<int>(r.end), static_cast<int>(SandboxResult::End::kDeadline))
        << r.Describe();
  }
}

TEST(SandboxTest, AChildStartedAheadTakesItsJobLaterAndRunsOnce) {
  // The deadline counts from the hand-over, not from the start: a child
  // that waited longer than its deadline still runs.
  SandboxOptions options = Probe({"job"});
  options.seconds = 1;
  SandboxedChild child(options);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_TRUE(child.Waiting());
  const SandboxResult r = child.Run("the job text", "the bytes given");
  ASSERT_TRUE(r.ok()) << r.Describe();
  EXPECT_EQ(r.output, "job [the job text] bytes [the bytes given]");
  EXPECT_FALSE(child.Waiting());
  EXPECT_FALSE(child.Run("again", "again").ok());

  // One that is never run is killed and reaped when it goes: no process
  // of it is left.
  pid_t pid = 0;
  {
    SandboxedChild unused(Probe({"job"}));
    ASSERT_TRUE(unused.Waiting());
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream children(entry.path() / "children");
      children >> pid;
      if (pid) break;
    }
  }
  ASSERT_GT(pid, 0);
  EXPECT_NE(::kill(pid, 0), 0);

  // A program started with some other standard input is given nothing.
  SandboxOptions shell = Probe({});
  shell.argv = {"/bin/sh", "-c", "exec " SCAN_SANDBOX_PROBE " job </dev/null"};
  const SandboxResult refused = RunSandboxed(shell, "the bytes given");
  EXPECT_EQ(refused.exit_code, 1) << refused.Describe();
  EXPECT_NE(refused.message.find("not a sandbox's socket"), std::string::npos) << refused.message;
}

}  // namespace
}  // namespace scan::testing
