#ifndef SCAN_TESTS_SUPPORT_WAIT_FOR_H_
#define SCAN_TESTS_SUPPORT_WAIT_FOR_H_

// Polling for a condition that another process brings about.

#include <chrono>
#include <thread>

namespace scan::testing {

// How long a test waits for what another process brings about before it
// gives up: enough for the sanitizer build on a machine loaded several
// times over its cores. Only a test that fails waits it out.
inline constexpr double kWaitSeconds = 60;

// Waits up to `seconds` for `done`, asking every 20 ms; whether it came.
template <typename Pred>
bool WaitFor(Pred done, double seconds = kWaitSeconds) {
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(static_cast<int>(seconds * 1000));
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace scan::testing

#endif  // SCAN_TESTS_SUPPORT_WAIT_FOR_H_
