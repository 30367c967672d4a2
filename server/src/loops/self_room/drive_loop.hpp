#pragma once

// The self room drive loop: one drive tick per tick of the "self_room" cadence (every 30 s, in
// its slot of the loop grid), each tick bounded by four periods, its outcome reported only when
// it says something new, and the loop ended by the node's shutdown signal.
//
// Threads: the loop is one task on the serve runtime's blocking pool. Each drive tick runs on a
// thread of its own so that a tick past its bound can be left behind: the loop stops waiting for
// it, raises its abandon flag and goes on; the abandoned tick's thread ends when the tick
// returns, its outcome discarded. The next tick starts only once the abandoned one has returned
// (it waits for that within its own bound), so two ticks never work on the drive at once.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include "fenra/server/watch.hpp"

namespace fenra::engine {
class Runtime;
}

namespace fenra::server::loops::self_room {

inline constexpr std::string_view kLoopTarget = "fenra_server::compose";
inline constexpr std::string_view kLoopName = "self_room";
// FENRA_SELF_ROOM_PERIOD_SECS (whole seconds) replaces it when the node starts the loop: a test
// that joins devices drives the room's ticks short.
inline constexpr std::chrono::seconds kDrivePeriod{30};
inline constexpr int kTickBoundPeriods = 4;

inline constexpr std::string_view kTickAbandoned =
    "self room: a drive tick did not finish and was abandoned \u2014 the next tick starts fresh. "
    "Self-scoped BYTES stay unfetchable while this repeats (rows still cross)";
inline constexpr std::string_view kTickFailed =
    "self room: the drive could not complete this tick \u2014 self-scoped BYTES stay unfetchable "
    "until it does (rows still cross)";
inline constexpr std::string_view kTickReported = "self room drive";
inline constexpr std::string_view kDriveStopped = "self room drive stopped";

// What one drive tick did.
struct SelfRoomDriveOutcome {
  enum class Kind : std::uint8_t {
    NoOwner,
    NotInRoster,
    SoleDevice,
    Created,  // count: the room's members (`members`)
    PublishedKeyPackage,
    Joined,   // count: the room's members (`members`)
    Added,    // count: devices added
    Removed,  // count: devices removed
    Abandoned,
    NotHandledHere,  // text (`handler`): the occurrence that handles membership now; none: nobody
    Idle,
    Failed,  // text: what could not be done
  };
  Kind kind = Kind::Idle;
  std::uint64_t count = 0;
  std::optional<std::string> text;
  bool operator==(const SelfRoomDriveOutcome&) const = default;
};

std::string_view tick_kind_name(SelfRoomDriveOutcome::Kind kind);
// The standard debug text: "Idle", "Created { members: 1 }", "Joined { members: 3 }",
// "Added(2)", "Removed(1)", "NotHandledHere { handler: Some(\"node-b\") }",
// "NotHandledHere { handler: None }", "Failed(\"detail\")".
std::string debug_text(const SelfRoomDriveOutcome& tick, bool alternate = false);

// Logs each outcome unless it is a quiet one equal to the last reported; a failure is logged
// every time. One reporter per loop; not thread-safe.
class OutcomeReporter {
 public:
  void report(const SelfRoomDriveOutcome& tick);
  const std::optional<SelfRoomDriveOutcome>& last() const { return last_; }

 private:
  std::optional<SelfRoomDriveOutcome> last_;
};

// One drive tick. `abandoned` turns true when the loop has given up waiting for it: a tick
// should look at it between its steps and return early; whatever it returns then is discarded.
using DriveTick = std::function<SelfRoomDriveOutcome(const std::atomic<bool>& abandoned)>;

struct DriveLoopInputs {
  DriveTick tick;
  // True, or its sending side gone, ends the loop.
  WatchReceiver shutdown;
  // The cadence period; each tick is bounded by kTickBoundPeriods of it.
  std::chrono::nanoseconds period = kDrivePeriod;
};

// The loop body; returns once the shutdown signal reads true (or its sender is gone).
void drive_self_room(DriveLoopInputs inputs);
// Starts the loop on `runtime`'s blocking pool; the future is ready once the loop has ended.
std::shared_future<void> spawn_self_room_drive(engine::Runtime& runtime, DriveLoopInputs inputs);

}  // namespace fenra::server::loops::self_room
