// The socket handed over by a service manager, and the size of the worker
// pool kept on it.

#include "platform/socket_activation.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "tests/support/scoped_env.h"

namespace scan {
namespace {

using testing::ScopedEnv;

TEST(SocketActivationTest, WorkerCountIsAWholeNumberOfOneOrMore) {
  {
    ScopedEnv workers("SCAN_WORKERS", "3");
    EXPECT_EQ(WorkerCountSetting(), 3);
  }
  {
    ScopedEnv workers("SCAN_WORKERS", nullptr);
    EXPECT_EQ(WorkerCountSetting(), 2 * static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)));
  }
  for (const char* bad : {"0", "-1", "2x", " 2", "many", "99999999999"}) {
    ScopedEnv workers("SCAN_WORKERS", bad);
    try {
      WorkerCountSetting();
      ADD_FAILURE() << bad;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("SCAN_WORKERS"), std::string::npos) << e.what();
    }
  }
}

TEST(SocketActivationTest, NoSocketIsTakenThatWasNotHandedToThisProcess) {
  {
    ScopedEnv fds("LISTEN_FDS", nullptr);
    EXPECT_FALSE(AdoptActivatedSocket());
  }
  // Handed to another process (LISTEN_PID is not ours): left alone.
  ScopedEnv fds("LISTEN_FDS", "1");
  ScopedEnv pid("LISTEN_PID", std::to_string(getpid() + 1));
  EXPECT_FALSE(AdoptActivatedSocket());
}

}  // namespace
}  // namespace scan
