/*
 * Waits for a nudge, resolves the configuration again and swaps in the result only when it differs
 * from the one held. Nudges collapse into one pending flag, so several notifies between two waits
 * cost one resolve. Readers get a shared pointer to a constant map, so a later publish does not
 * alter the map they are reading.
 */
#include "node/config_plane/reconcile.hpp"

#include <utility>

#include "fenra/base/log.hpp"
#include "fenra/engine/runtime.hpp"
#include "fenra/server/error.hpp"

namespace fenra::server::node::config_plane {

namespace {
constexpr std::string_view kTarget = "fenra_server::compose";
// How often a waiting loop looks at its stop signal.
constexpr std::chrono::milliseconds kStopPoll{100};
}  // namespace

void ConfigWake::notify() {
  {
    std::lock_guard lock(mutex_);
    pending_ = true;
  }
  changed_.notify_all();
}

bool ConfigWake::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!pending_) ++waits_;
  // The predicate is tested before blocking, so a nudge given earlier returns at once, and
  // spurious wakeups do not count as one.
  if (!changed_.wait_for(lock, timeout, [this] { return pending_; })) return false;
  pending_ = false;
  return true;
}

std::uint64_t ConfigWake::waits() const {
  std::lock_guard lock(mutex_);
  return waits_;
}

LiveConfig::LiveConfig(ConfigMap first)
    : value_(std::make_shared<const ConfigMap>(std::move(first))) {}

void LiveConfig::publish(ConfigMap value) {
  auto fresh = std::make_shared<const ConfigMap>(std::move(value));
  // Declared outside the locked scope so that, if this was the last reference, the old map is
  // destroyed after the mutex is released.
  std::shared_ptr<const ConfigMap> old;
  {
    std::lock_guard lock(mutex_);
    old = std::exchange(value_, std::move(fresh));
    ++version_;
  }
}

std::shared_ptr<const ConfigMap> LiveConfig::latest() const {
  std::lock_guard lock(mutex_);
  return value_;
}

std::uint64_t LiveConfig::version() const {
  std::lock_guard lock(mutex_);
  return version_;
}

void config_reconcile_loop(ConfigReconcileState state) {
  while (!state.stop.value() && !state.stop.sender_gone()) {
    // A timeout only leads back to the stop test, so an idle loop notices a stop within about 100
    // ms.
    if (!state.wake->wait_for(kStopPoll)) continue;
    base::log::info(kTarget, "config reconcile nudged (MRG changed) \u2014 reconciling now");
    ConfigMap resolved;
    try {
      resolved = state.resolve();
    } catch (const std::exception& e) {
      base::log::warn(kTarget, "config resolve: snapshot failed \u2014 baked defaults this tick",
                      {{"error", failure_text(e)}});
      continue;
    }
    // Compares contents, so a nudge that changes no entry leaves the version as it was.
    if (resolved == *state.live->latest()) continue;
    state.live->publish(std::move(resolved));
    base::log::info(kTarget,
                    "config snapshot changed \u2014 republished (scorer knobs apply next cycle; "
                    "transport/mode apply next boot)");
  }
}

std::shared_future<void> spawn_config_reconcile(engine::Runtime& runtime,
                                                ConfigReconcileState state) {
  auto done = std::make_shared<std::promise<void>>();
  std::shared_future<void> future = done->get_future().share();
  runtime.spawn_blocking([done, state = std::move(state)]() mutable {
    config_reconcile_loop(std::move(state));
    done->set_value();
  });
  return future;
}

}  // namespace fenra::server::node::config_plane
