#pragma once

// The one bounded poll the stack's tests (and the edge's, above them) share, for state that
// changes on another thread and offers nothing to wait on. Where a component signals (a
// channel, a future, a completion, a bell), a test waits on that instead.

#include <chrono>
#include <thread>

namespace bravindle::test {

// Asks `done` every `step` until it holds or `limit` has passed; whether it held (asked once
// more at the limit, so a slow last step is not a failure).
template <class Done>
bool eventually(Done&& done, std::chrono::milliseconds limit = std::chrono::seconds(30),
                std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace bravindle::test
