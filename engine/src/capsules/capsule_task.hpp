#pragma once

// The task every build_op of this module returns: one computation that ends in exactly one
// callback. `complete` yields the result text; poll runs it once, calls back, and marks the
// task finished. A task released before it was polled calls nothing and leaves the consumer's
// context alone.

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include "fenra/federation/capsule/capsule_abi.hpp"

namespace fenra::engine::capsules {

class CapsuleTask {
 public:
  CapsuleTask(fenra_capsule_result_fn callback, void* context)
      : callback_(callback), context_(context) {}
  virtual ~CapsuleTask() = default;
  CapsuleTask(const CapsuleTask&) = delete;
  CapsuleTask& operator=(const CapsuleTask&) = delete;

  // The JSON text of the result; never throws (every failure is folded into the text).
  virtual std::string complete() noexcept = 0;
  // Just before the callback runs, with the result text in hand.
  virtual void before_callback() noexcept {}

  // Boxes the task as a TaskOpaque. An exhausted heap ends the process: build_op never fails.
  static FenraTaskOpaque* box(CapsuleTask* task) noexcept {
    // malloc'd: spawn frees the cell with free(), for this module's tasks and a consumer's own.
    auto* cell = static_cast<FenraTaskOpaque*>(std::malloc(sizeof(FenraTaskOpaque)));
    if (cell == nullptr) std::terminate();
    cell->state = task;
    cell->ops = &kOps;
    return cell;
  }

 private:
  static void release(void* state) { delete static_cast<CapsuleTask*>(state); }
  static int poll(void* state) {
    auto* task = static_cast<CapsuleTask*>(state);
    if (task->finished_) return 1;
    const std::string text = task->complete();
    task->before_callback();
    if (task->callback_ != nullptr) {
      task->callback_(task->context_, reinterpret_cast<const std::uint8_t*>(text.data()),
                      text.size());
    }
    task->finished_ = true;
    return 1;
  }
  static constexpr FenraTaskOps kOps = {&CapsuleTask::release, sizeof(CapsuleTask*),
                                        alignof(CapsuleTask*), &CapsuleTask::poll};

  fenra_capsule_result_fn callback_;
  void* context_;
  bool finished_ = false;
};

}  // namespace fenra::engine::capsules
