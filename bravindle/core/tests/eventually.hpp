#pragma once

// The one bounded poll the stack's tests (and the edge's, above them) share, for state that
// changes on another thread and offers nothing to wait on. Where a component signals (a
// channel, a future, a completion, a bell, a log line), a test waits on that instead. The
// condition is asked at once, then after pauses that grow from a tenth of a millisecond to ten:
// a condition that turns true soon is seen soon, and a long wait costs little.

#include <algorithm>
#include <chrono>
#include <thread>

namespace bravindle::test {

// Long enough for a loaded machine running every test at once; a passing test never waits it out.
inline constexpr std::chrono::milliseconds kEventuallyLimit{10'000};

// True as soon as `done()` holds; false when it still does not once `limit` has passed.
template <class Done>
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

}  // namespace bravindle::test
