/*
 * Starts a replication round on request without making the requester wait. `kick_replication`
 * takes the runtime from its cell and hands `run_kick` to the current engine runtime's blocking
 * pool; that task first tries to admit the owner to the publish set, then sends a `RoundNow` into
 * the bounded channel, from which `receive` or `try_receive` takes it. The runtime cell must be
 * filled before a kick can do anything, while an empty registration cell only skips the owner
 * step.
 */
#include "node/replication/replication_kick.hpp"

#include <atomic>
#include <utility>

#include "node/replication/publish_own.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/runtime.hpp"

namespace fenra::server::node::replication {

namespace {

constexpr std::string_view kTarget = "fenra_server::compose";

// Set-once cells: written under their mutex, published through the atomic flag so that the
// caller's path is one acquire load.
template <typename T>
struct OnceCell {
  std::mutex mutex;  // serialises the one write
  std::shared_ptr<T> value;
  std::atomic<bool> set{false};

  // A null candidate is refused without using up the cell, so a later fill can still succeed. The
  // release store must follow the write of `value`: a reader that sees the flag then also sees the
  // pointer.
  bool fill(std::shared_ptr<T> candidate) {
    std::lock_guard lock(mutex);
    if (set.load(std::memory_order_relaxed) || !candidate) return false;
    value = std::move(candidate);
    set.store(true, std::memory_order_release);
    return true;
  }
  // Reads `value` without the mutex, which works only because it never changes once `set` is true.
  std::shared_ptr<T> get() const { return set.load(std::memory_order_acquire) ? value : nullptr; }
};

OnceCell<const HeldReplicationRuntime>& runtime_cell() {
  static OnceCell<const HeldReplicationRuntime> cell;
  return cell;
}
OnceCell<OwnerAdmission>& registration_cell() {
  static OnceCell<OwnerAdmission> cell;
  return cell;
}

// The admission must come before the send, because the scheduler may begin the round as soon as
// the command is queued.
void run_kick(const std::shared_ptr<const HeldReplicationRuntime>& runtime,
              const std::string& reason) {
  if (auto admission = registration_cell().get()) {
    if (add_owner_to_publish_set(*admission)) {
      base::log::info(kTarget,
                      "publish-own set admitted the owner as part of this kick — their "
                      "self-plane rows ride THIS round rather than the next poll",
                      {{"reason", reason}});
    }
  }
  try {
    runtime->commands->send(RoundNow{});
  } catch (const ChannelClosed& error) {
    base::log::debug(kTarget, "replication kick skipped — scheduler not running",
                     {{"reason", reason}, {"error", error.what()}});
    return;
  }
  base::log::info(kTarget, "replication kicked — a round toward every peer now (FenraEdge#636)",
                  {{"reason", reason}});
}

}  // namespace

// A capacity of 0 becomes 1; with 0 the room test in `send` could never hold and every sender
// would wait until the close.
RoundCommandChannel::RoundCommandChannel(std::size_t capacity)
    : capacity_(capacity == 0 ? 1 : capacity) {}

void RoundCommandChannel::send(RoundNow command) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return closed_ || queue_.size() < capacity_; });
  if (closed_) throw ChannelClosed();
  queue_.push_back(std::move(command));
  // Senders and the receiver wait on the same condition variable, so waking just one thread could
  // pick another sender and leave the receiver asleep.
  changed_.notify_all();
}

std::optional<RoundNow> RoundCommandChannel::receive() {
  std::unique_lock lock(mutex_);
  // With two commands queued at the close, two more calls return them and the third returns none.
  changed_.wait(lock, [&] { return closed_ || !queue_.empty(); });
  if (queue_.empty()) return std::nullopt;
  RoundNow command = std::move(queue_.front());
  queue_.pop_front();
  changed_.notify_all();
  return command;
}

std::optional<RoundNow> RoundCommandChannel::try_receive() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return std::nullopt;
  RoundNow command = std::move(queue_.front());
  queue_.pop_front();
  changed_.notify_all();
  return command;
}

void RoundCommandChannel::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

bool install_held_replication_runtime(std::shared_ptr<const HeldReplicationRuntime> runtime) {
  // `run_kick` dereferences `commands` unchecked, so a runtime without a channel is turned away
  // here; a null runtime is refused by `fill`.
  if (runtime && !runtime->commands) return false;
  return runtime_cell().fill(std::move(runtime));
}

std::shared_ptr<const HeldReplicationRuntime> held_replication_runtime() {
  return runtime_cell().get();
}

bool register_publish_own(std::shared_ptr<OwnerAdmission> admission) {
  return registration_cell().fill(std::move(admission));
}

bool kick_replication(std::string_view reason) {
  std::shared_ptr<const HeldReplicationRuntime> runtime = runtime_cell().get();
  if (!runtime) return false;
  engine::Runtime* current = engine::Runtime::current();
  if (!current) {
    base::log::debug(kTarget,
                     "replication kick skipped — no runtime context; the cadence carries it",
                     {{"reason", reason}});
    return false;
  }
  try {
    // The task may run after the caller has returned, so it owns a copy of the reason rather than
    // the view. Success here means only that the task was handed over: its send may still find the
    // channel closed.
    current->spawn_blocking([runtime = std::move(runtime), reason = std::string(reason)] {
      run_kick(runtime, reason);
    });
  } catch (const std::exception&) {
    return false;  // the runtime could not take the task; the cadence carries it
  }
  return true;
}

}  // namespace fenra::server::node::replication
