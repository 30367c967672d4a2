/*
 * Keeps one process-wide wake-up callback; a nudge copies its shared pointer under the lock but
 * calls it after release, so the callback may itself replace the waker without deadlock.
 */
#include "reconcile/nudge.hpp"

#include <memory>
#include <mutex>

namespace fenra::server::reconcile {

namespace {

std::mutex waker_mutex;  // guards waker
std::shared_ptr<const std::function<void(std::string_view)>> waker;

}  // namespace

bool nudge_replication_reconcile(std::string_view reason) {
  std::shared_ptr<const std::function<void(std::string_view)>> current;
  {
    std::lock_guard lock(waker_mutex);
    current = waker;
  }
  if (!current || !*current) return false;
  (*current)(reason);
  return true;
}

void set_replication_reconcile_waker(std::function<void(std::string_view)> fn) {
  // An empty function becomes null, which makes nudges return false.
  auto next = fn ? std::make_shared<const std::function<void(std::string_view)>>(std::move(fn))
                 : nullptr;
  std::lock_guard lock(waker_mutex);
  waker = std::move(next);
}

}  // namespace fenra::server::reconcile
