/*
 * Drives a periodic tick and keeps a slow one from blocking shutdown. drive_self_room waits for
 * each grid point, start_tick runs the tick on a detached thread, and the two meet in a shared
 * InFlight record. A tick that misses its deadline is flagged as abandoned and remembered, and no
 * new tick starts until it has returned, so ticks never overlap. Finished outcomes go to
 * OutcomeReporter, which drops repeats of uneventful ones. spawn_self_room_drive runs the loop on
 * the runtime and gives a future that becomes ready when the loop ends.
 */
#include "loops/self_room/drive_loop.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "fenra/base/log.hpp"
#include "fenra/engine/runtime.hpp"
#include "fenra/records/debug_writer.hpp"
#include "node/loop_cadence/loop_grid.hpp"

namespace fenra::server::loops::self_room {

namespace {

namespace log = base::log;
using Clock = node::loop_cadence::GridClock;

// How often a wait looks at the shutdown signal.
constexpr auto kShutdownLook = std::chrono::milliseconds(50);

// Kinds that report() logs only when they differ from the previous outcome. A new kind falls to
// the default and is logged each time.
bool quiet(SelfRoomDriveOutcome::Kind kind) {
  using K = SelfRoomDriveOutcome::Kind;
  switch (kind) {
    case K::NoOwner:
    case K::NotInRoster:
    case K::SoleDevice:
    case K::PublishedKeyPackage:
    case K::Idle:
    case K::NotHandledHere:
      return true;
    default:
      return false;
  }
}

// A sender that is gone can no longer ask for a stop, so its loss counts as one.
bool stopping(const WatchReceiver& shutdown) { return shutdown.value() || shutdown.sender_gone(); }

// One tick in flight: shared by the loop and the tick's thread, which outlives the loop's wait
// when the tick is abandoned.
struct InFlight {
  // Set by the loop and handed to the tick by reference, so the tick can notice that nobody waits
  // for it. It is atomic because both threads touch it without the mutex.
  std::atomic<bool> abandoned{false};
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;                  // guarded by mutex
  std::optional<SelfRoomDriveOutcome> outcome;  // guarded by mutex

  // Until the tick returned, `deadline` passed or the node stops; true when it returned.
  bool wait_until(Clock::time_point deadline, const WatchReceiver& shutdown) {
    std::unique_lock lock(mutex);
    // done is tested before the stop and the deadline, so a tick that has already returned counts
    // as finished even if either has come.
    while (!done) {
      if (stopping(shutdown)) return false;
      const auto now = Clock::now();
      if (now >= deadline) return false;
      // The shutdown signal does not notify done_cv, so the wait is cut into slices of at most 50
      // ms to look at it.
      done_cv.wait_until(lock, std::min(deadline, now + kShutdownLook));
    }
    return true;
  }
};

std::shared_ptr<InFlight> start_tick(const DriveTick& tick) {
  auto flight = std::make_shared<InFlight>();
  // The thread owns copies of the tick and of the shared record, so both stay alive if the loop
  // returns first.
  std::thread([flight, tick] {
    std::optional<SelfRoomDriveOutcome> outcome;
    // An exception leaving a thread's function would terminate the process, so each one becomes a
    // Failed outcome.
    try {
      outcome = tick(flight->abandoned);
    } catch (const std::exception& e) {
      outcome = SelfRoomDriveOutcome{SelfRoomDriveOutcome::Kind::Failed, 0, std::string(e.what())};
    } catch (...) {
      outcome = SelfRoomDriveOutcome{SelfRoomDriveOutcome::Kind::Failed, 0, std::string("the drive tick threw")};
    }
    {
      // The outcome and done change under one lock, so a waiter that sees done also finds the
      // outcome.
      std::lock_guard lock(flight->mutex);
      flight->outcome = std::move(outcome);
      flight->done = true;
    }
    flight->done_cv.notify_all();
  }).detach();
  return flight;
}

}  // namespace

std::string_view tick_kind_name(SelfRoomDriveOutcome::Kind kind) {
  using K = SelfRoomDriveOutcome::Kind;
  switch (kind) {
    case K::NoOwner: return "NoOwner";
    case K::NotInRoster: return "NotInRoster";
    case K::SoleDevice: return "SoleDevice";
    case K::Created: return "Created";
    case K::PublishedKeyPackage: return "PublishedKeyPackage";
    case K::Joined: return "Joined";
    case K::Added: return "Added";
    case K::Removed: return "Removed";
    case K::Abandoned: return "Abandoned";
    case K::NotHandledHere: return "NotHandledHere";
    case K::Idle: return "Idle";
    case K::Failed: return "Failed";
  }
  return "Unknown";
}

std::string debug_text(const SelfRoomDriveOutcome& tick, bool alternate) {
  using K = SelfRoomDriveOutcome::Kind;
  const records::debug_detail::DebugWriter d(alternate);
  const std::string_view name = tick_kind_name(tick.kind);
  // Only these kinds show a payload: Created with a count of 3 prints its name with a members
  // field of 3, Added with 3 prints the bare number, and the kinds under default print the name
  // alone.
  switch (tick.kind) {
    case K::Created:
    case K::Joined:
      return d.structure(name, {{"members", d.number(tick.count)}});
    case K::Added:
    case K::Removed:
      return d.tuple(name, {d.number(tick.count)});
    case K::NotHandledHere:
      return d.structure(name, {{"handler", d.optional(tick.text)}});
    case K::Failed:
      return d.tuple(name, {d.text(tick.text.value_or(""))});
    default:
      return std::string(name);
  }
}

// Failures are logged every time. For Idle, Idle, Added, Idle the second is dropped and the last
// is logged again, because last_ holds Added by then.
void OutcomeReporter::report(const SelfRoomDriveOutcome& tick) {
  if (tick.kind == SelfRoomDriveOutcome::Kind::Failed) {
    log::warn(kLoopTarget, kTickFailed, {{"detail", tick.text.value_or("")}});
  } else if (quiet(tick.kind) && last_ == tick) {
    return;
  } else {
    log::info(kLoopTarget, kTickReported, {{"tick", debug_text(tick)}});
  }
  last_ = tick;
}

void drive_self_room(DriveLoopInputs inputs) {
  const WatchReceiver& shutdown = inputs.shutdown;
  const std::chrono::nanoseconds bound = inputs.period * kTickBoundPeriods;
  node::loop_cadence::LoopCadence cadence = node::loop_cadence::new_loop_cadence(kLoopName, inputs.period);
  // Sleeps to the grid point unless the node stops first; a closed signal counts as a stop, so
  // a sender dropped without sending true never makes the loop spin.
  const node::loop_cadence::SleepUntil sleep_until = [&shutdown](Clock::time_point deadline) {
    while (!stopping(shutdown)) {
      const auto now = Clock::now();
      if (now >= deadline) return true;
      // Rounded up to a whole millisecond: a remainder of 0.4 ms would otherwise become a wait of
      // 0 and the loop would spin until the deadline.
      shutdown.wait_for_true(std::min(std::chrono::ceil<std::chrono::milliseconds>(deadline - now),
                                      std::chrono::milliseconds(kShutdownLook)));
    }
    return false;
  };
  OutcomeReporter reporter;
  std::shared_ptr<InFlight> previous;  // an abandoned tick that may still be running
  while (!stopping(shutdown)) {
    if (!node::loop_cadence::await_cadence_tick(cadence, sleep_until) || stopping(shutdown)) break;
    // One deadline covers both the wait for an abandoned tick and the new tick, so time spent on
    // the first shortens the second.
    const Clock::time_point deadline = Clock::now() + bound;
    bool finished = true;
    // The late outcome of an abandoned tick is discarded unreported; its return only clears the
    // way for the next one.
    if (previous) {
      finished = previous->wait_until(deadline, shutdown);
      if (finished) previous.reset();
    }
    std::shared_ptr<InFlight> flight;
    if (finished) {
      flight = start_tick(inputs.tick);
      finished = flight->wait_until(deadline, shutdown);
    }
    if (stopping(shutdown)) {
      // Without a flight the loop was still waiting for previous, which was flagged when it was
      // abandoned.
      if (flight && !finished) flight->abandoned = true;
      break;
    }
    if (!finished) {
      // No flight means previous used up the whole bound; it stays in place and is waited for
      // again at the next tick.
      if (flight) {
        flight->abandoned = true;
        previous = std::move(flight);
      }
      log::warn(kLoopTarget, kTickAbandoned,
                {{"after_secs", static_cast<std::uint64_t>(
                                    std::chrono::duration_cast<std::chrono::seconds>(bound).count())}});
      continue;
    }
    std::optional<SelfRoomDriveOutcome> outcome;
    {
      std::lock_guard lock(flight->mutex);
      outcome = std::move(flight->outcome);
    }
    if (outcome) reporter.report(*outcome);
  }
  if (previous) previous->abandoned = true;
  log::info(kLoopTarget, kDriveStopped);
  // Comes last because sleep_until and the loop read this receiver through a reference.
  inputs.shutdown.release();
}

// The future becomes ready after a normal end and after a standard exception, which is logged and
// not passed on to the waiter. Readiness speaks for the loop only: the detached thread of an
// abandoned tick may still be running.
std::shared_future<void> spawn_self_room_drive(engine::Runtime& runtime, DriveLoopInputs inputs) {
  auto done = std::make_shared<std::promise<void>>();
  std::shared_future<void> future = done->get_future().share();
  runtime.spawn_blocking([done, inputs = std::move(inputs)]() mutable {
    try {
      drive_self_room(std::move(inputs));
    } catch (const std::exception& error) {
      log::error(kLoopTarget, "self room drive ended with error", {{"error", error.what()}});
    }
    done->set_value();
  });
  return future;
}

}  // namespace fenra::server::loops::self_room
