#pragma once

// The serve's hold on one of its background loops: the loop's stop signal and its completion.
// The serve tears it down as a named step, which signals the stop and hands the step name and
// the completion to the serve's bounded wait; a task destroyed without a teardown (the serve
// unwinding on an error) still stops its loop and waits for it, so whatever the loop borrows
// outlives the pass in flight. Owned by the serve's thread; not copyable.

#include <functional>
#include <future>
#include <string>
#include <utility>

#include "fenra/server/watch.hpp"

namespace fenra::server {

class StoppableTask {
 public:
  using AwaitStep = std::function<void(const std::string&, const std::shared_future<void>&)>;

  StoppableTask(const StoppableTask&) = delete;
  StoppableTask& operator=(const StoppableTask&) = delete;

  // Signals the stop and hands this task's step to `await_step`, which bounds the wait.
  void teardown(const AwaitStep& await_step) {
    torn_down_ = true;
    stop_.send(true);
    await_step(step_, done_);
  }

 protected:
  explicit StoppableTask(std::string step) : step_(std::move(step)) {}
  ~StoppableTask() {
    if (torn_down_ || !done_.valid()) return;
    stop_.send(true);
    done_.wait();
  }

  WatchSender stop_;
  // Set by the derived task once its loop is spawned.
  std::shared_future<void> done_;

 private:
  std::string step_;
  bool torn_down_ = false;
};

}  // namespace fenra::server
