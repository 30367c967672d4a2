#pragma once

// A bounded wait for a condition the test cannot be told about. A test waits on the event itself
// where the code under test offers one (a future, a condition variable, a callback, a child's
// line); where it offers none (a row or a lock of another database session, a count of threads,
// a file another process writes) it polls the condition here: at once, then after pauses that
// grow from a tenth of a millisecond to ten, so that a condition that turns true soon is seen
// soon and a long wait costs little. Every module's tests share it.

#include <algorithm>
#include <chrono>
#include <thread>

namespace fenra::test_support {

// Long enough for a loaded machine running every test at once; a passing test never waits it out.
inline constexpr std::chrono::milliseconds kEventuallyLimit{10'000};

// True as soon as `done()` holds; false when it still does not once `limit` has passed.
template <typename Done>
bool eventually(Done&& done, std::chrono::milliseconds limit = kEventuallyLimit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::chrono::microseconds pause{100};
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return done();
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace fenra::test_support
