// The key-grant emitter's passes and its task loop (see key_grant_emitter.hpp).

#include "fenra/edge/replication/key_grant_emitter.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <random>
#include <utility>

#include "fenra/base/error.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/log.hpp"
#include "fenra/federation/blob_storage.hpp"

namespace fenra::edge::replication {

namespace {

namespace kg = federation::key_grants;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "fenra_edge::replication::key_grant_emitter";
constexpr std::string_view kEngineTarget = "fenra_persist::engine";
constexpr std::chrono::nanoseconds kShortestPeriod = std::chrono::milliseconds(100);

// A step's failure as the pass reports it: the blob store's backend error around the step's
// own text, as the engine's pending pass words it.
std::string step_failure(std::string_view step, const std::exception& error) {
  return federation::BlobError::backend(std::string(step) + error.what()).what();
}

// `from + period`, held at the clock's end for a period too long to add.
Clock::time_point after(Clock::time_point from, std::chrono::nanoseconds period) {
  if (period >= Clock::time_point::max() - from) return Clock::time_point::max();
  return from + period;
}

void report(const EmissionPassResult& result, SweepMode pass) {
  const std::string_view name = sweep_mode_name(pass);
  if (const auto* error = std::get_if<std::string>(&result)) {
    base::log::warn(kTarget,
                    "pending KeyGrant emission failed; the dirty epochs stay dirty and the next "
                    "wake or backstop tick retries (FenraEdge#768)",
                    {{"error", *error}, {"pass", name}});
    return;
  }
  const std::uint64_t sets = std::get<std::uint64_t>(result);
  if (sets == 0) return;
  base::log::info(kTarget,
                  "pending KeyGrant sets emitted \u2014 re-wraps and failed emissions are on the "
                  "wire (FenraPersist#916, FenraEdge#768)",
                  {{"sets", sets}, {"pass", name}});
}

}  // namespace

std::string_view sweep_mode_name(SweepMode pass) noexcept {
  return pass == SweepMode::Sweep ? "Sweep" : "DirtyOnly";
}

EmissionPassResult run_emission_pass(const KeyGrantEmission& emission, SweepMode pass) {
  const bool sweep = pass == SweepMode::Sweep;
  try {
    if (sweep) {
      try {
        emission.resolve_minter_sentinel();
      } catch (const std::exception& error) {
        return step_failure("V145 minter sentinel (#848): ", error);
      }
    }
    std::string node_key_id;
    try {
      node_key_id = emission.federation_key_id_of();
    } catch (const std::exception& error) {
      return step_failure(sweep ? "this engine's key: " : "emit_pending_key_grants: ", error);
    }
    // The catch-up runs on the backstop tick too: a member row that lands while this node is
    // sealing is seen neither by the seal nor by the wake's pass that ran before the seal
    // committed, and nothing else would grant that member the epoch. The wraps either walk
    // writes before a failure are dirty and carried by this same pass.
    try {
      emission.grant_current_epochs_to_unkeyed_members(node_key_id);
    } catch (const std::exception& error) {
      base::log::warn(kEngineTarget, "member epoch catch-up failed (#916)",
                      {{"error", std::string_view(error.what())}});
    }
    if (sweep) {
      try {
        emission.rewrap_own_epochs_to_member_devices(node_key_id, base::Instant::now());
      } catch (const std::exception& error) {
        base::log::warn(kEngineTarget, "member-device re-wrap sweep failed (#916)",
                        {{"error", std::string_view(error.what())}});
      }
    }
    std::vector<kg::KeyGrantAxis> dirty;
    try {
      dirty = emission.list_key_grant_dirty(node_key_id);
    } catch (const std::exception& error) {
      return step_failure("key_grant ledger: ", error);
    }
    // Each emission marks its own axis; the axes after a failing one stay dirty. Only a set
    // that went out counts; an axis skipped or deferred is left for a later pass, silently.
    std::uint64_t emitted = 0;
    for (const kg::KeyGrantAxis& axis : dirty) {
      const records::KeyGrantEmitOutcome outcome = emission.emit_key_grant(axis);
      if (std::holds_alternative<records::key_grant_emit_outcome::Emitted>(outcome)) ++emitted;
    }
    return emitted;
  } catch (const std::exception& error) {
    return std::string(error.what());
  }
}

std::chrono::nanoseconds key_grant_emitter_period(std::chrono::nanoseconds configured) noexcept {
  return std::max(configured, kShortestPeriod);
}

// ---- KeyGrantWake ----

void KeyGrantWake::notify() {
  {
    std::lock_guard lock(mutex_);
    pending_ = true;
  }
  changed_.notify_all();
}

bool KeyGrantWake::try_take() {
  std::lock_guard lock(mutex_);
  return std::exchange(pending_, false);
}

bool KeyGrantWake::pending() const {
  std::lock_guard lock(mutex_);
  return pending_;
}

void KeyGrantWake::wait_until(Clock::time_point deadline, const std::function<bool()>& stop,
                              bool until_wake) {
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, deadline, [&] { return (until_wake && pending_) || stop(); });
}

void KeyGrantWake::interrupt() {
  // Taking the lock orders this after a waiter's check of `stop`, so the waiter either saw the
  // change or is already waiting for this notification.
  { std::lock_guard lock(mutex_); }
  changed_.notify_all();
}

// ---- the task ----

struct KeyGrantEmitterTask::Shared {
  std::shared_ptr<KeyGrantWake> wake;
  std::atomic<bool> aborted{false};
  std::atomic<bool> finished{false};
};

namespace {

enum class Trigger : std::uint8_t { Wake, Tick, Shutdown };

void run_emitter(const KeyGrantEmitterConfig& config, const ShutdownReceiver& shutdown,
                 KeyGrantEmitterTask::Shared& shared) {
  KeyGrantWake& wake = *config.wake;
  const std::chrono::nanoseconds period = key_grant_emitter_period(config.period);
  // The shutdown signal reaches the task's waits through the wake's lock.
  const std::shared_ptr<void> on_shutdown =
      shutdown.on_signal([wake = config.wake] { wake->interrupt(); });
  const std::function<bool()> stopping = [&] {
    return shared.aborted.load(std::memory_order_acquire) || shutdown.signalled();
  };
  std::minstd_rand draw(std::random_device{}());

  // The first tick is due at once and taken at once: it is the Sweep of the start.
  Clock::time_point next_tick = after(Clock::now(), period);
  SweepMode pass = SweepMode::Sweep;
  // Ends at a true shutdown value (or a closed signal, or an abort) read at the top of a turn.
  while (!stopping()) {
    const EmissionPassResult result = run_emission_pass(*config.emission, pass);
    report(result, pass);
    if (config.on_emitted) {
      const auto* sets = std::get_if<std::uint64_t>(&result);
      if (sets && *sets > 0) config.on_emitted();
    }

    // A tick already due when the wait begins fell due during the pass (or its debounce): it
    // fires once, and the schedule restarts from that moment.
    const bool tick_missed = Clock::now() >= next_tick;
    Trigger trigger{};
    for (;;) {
      wake.wait_until(next_tick, stopping, true);
      Trigger ready[3];
      std::size_t n = 0;
      if (wake.pending()) ready[n++] = Trigger::Wake;
      if (Clock::now() >= next_tick) ready[n++] = Trigger::Tick;
      if (stopping()) ready[n++] = Trigger::Shutdown;
      if (n == 0) continue;
      // When several are ready together none has priority over the others.
      trigger = ready[std::uniform_int_distribution<std::size_t>(0, n - 1)(draw)];
      break;
    }
    switch (trigger) {
      case Trigger::Wake:
        (void)wake.try_take();
        // The wakes of one burst yield one pass: wait out the debounce (a shutdown cuts it
        // short), then take whatever wake was raised meanwhile.
        wake.wait_until(after(Clock::now(), config.debounce), stopping, false);
        (void)wake.try_take();
        pass = SweepMode::Sweep;
        break;
      case Trigger::Tick:
        next_tick = after(tick_missed ? Clock::now() : next_tick, period);
        pass = SweepMode::DirtyOnly;
        break;
      case Trigger::Shutdown:
        // The top of the loop ends the task; the pass kind last set stays.
        break;
    }
  }
}

}  // namespace

KeyGrantEmitterTask::KeyGrantEmitterTask(std::shared_ptr<Shared> shared, std::thread thread)
    : shared_(std::move(shared)), thread_(std::move(thread)) {}

KeyGrantEmitterTask::~KeyGrantEmitterTask() {
  abort();
  join();
}

void KeyGrantEmitterTask::join() {
  std::lock_guard lock(join_mutex_);
  if (thread_.joinable()) thread_.join();
}

void KeyGrantEmitterTask::abort() {
  shared_->aborted.store(true, std::memory_order_release);
  shared_->wake->interrupt();
}

bool KeyGrantEmitterTask::finished() const {
  return shared_->finished.load(std::memory_order_acquire);
}

std::unique_ptr<KeyGrantEmitterTask> start_key_grant_emitter(KeyGrantEmitterConfig config,
                                                             ShutdownReceiver shutdown) {
  if (!config.emission) return nullptr;
  if (!config.wake) throw base::Error("key-grant emitter: no wake signal");
  auto shared = std::make_shared<KeyGrantEmitterTask::Shared>();
  shared->wake = config.wake;
  std::thread thread([config = std::move(config), shutdown = std::move(shutdown), shared] {
    try {
      run_emitter(config, shutdown, *shared);
    } catch (const std::exception& error) {
      base::log::error(kTarget, "key-grant emitter ended by a failure",
                       {{"error", std::string_view(error.what())}});
    }
    shared->finished.store(true, std::memory_order_release);
  });
  return std::unique_ptr<KeyGrantEmitterTask>(
      new KeyGrantEmitterTask(std::move(shared), std::move(thread)));
}

}  // namespace fenra::edge::replication
