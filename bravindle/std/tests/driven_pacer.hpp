#pragma once

// A clock the test drives for a supervisor's pauses between connection attempts: every pause
// asked for is recorded and lasts until the test advances the clock past it.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace bravindle::interfaces::testing {

class DrivenPacer {
 public:
  using Pacer = std::function<void(std::chrono::milliseconds, std::function<void()>)>;

  // The pacer to hand the supervisor; it keeps the clock's state alive on its own.
  Pacer pacer() const {
    return [state = state_](std::chrono::milliseconds d, std::function<void()> done) {
      std::lock_guard lock(state->mutex);
      state->asked.push_back(d);
      state->pending.push_back(std::move(done));
      state->changed.notify_all();
    };
  }
  // Waits (bounded) until n pauses have been asked for in all; true when they have.
  bool wait_for_pauses(std::size_t n,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return state_->asked.size() >= n; });
  }
  // Ends every pause under way.
  void advance() const {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lock(state_->mutex);
      due.swap(state_->pending);
    }
    for (auto& done : due) done();
  }
  std::vector<std::chrono::milliseconds> asked() const {
    std::lock_guard lock(state_->mutex);
    return state_->asked;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::chrono::milliseconds> asked;
    std::vector<std::function<void()>> pending;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace bravindle::interfaces::testing
