#pragma once

// The engine's side of the disk-pressure monitor: the configuration it builds from the
// defaults, the construction overrides and the environment, whether a monitor is installed at
// all, and the poll loop it runs on its runtime.
//
// Environment (read at construction; an unset or unparsable variable leaves its field as it was):
//   FENRA_PERSIST_DISK_WARN_BYTES, _CRIT_BYTES, _STOP_BYTES, _HOST_AT_RISK_BYTES  a byte size
//       (parse_byte_size: "1GiB", "1.5 gb", "500000000")
//   FENRA_PERSIST_DISK_POLL_INTERVAL  whole seconds, plain decimal, an optional leading '+'
//   FENRA_DATA_DIR                    the default watched path
//
// Threads: the loop runs on the runtime's workers; shutdown may be called from any thread, any
// number of times, and is honoured the next time the loop waits, even when given mid-poll.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fenra/federation/audience/disk_pressure.hpp"

namespace fenra::engine {

class Runtime;

// The construction overrides, applied after the defaults and before the environment.
struct DiskPressureOverrides {
  std::optional<std::uint64_t> warn_free_bytes;
  std::optional<std::uint64_t> crit_free_bytes;
  std::optional<std::uint64_t> stop_free_bytes;
  std::optional<std::uint64_t> host_at_risk_bytes;
  std::optional<std::chrono::seconds> poll_interval;
  std::optional<std::string> monitor_path;
};

// Whether at least one of the five FENRA_PERSIST_DISK_ variables is set.
bool disk_pressure_variables_set();

// Whole seconds: after trimming blanks, decimal digits with an optional leading '+'; none for
// anything else.
std::optional<std::chrono::seconds> parse_poll_interval(std::string_view text);

federation::audience::DiskPressureConfig disk_pressure_config(
    const DiskPressureOverrides& overrides = {});

// The monitor the engine installs: none unless overrides are given or a variable is set;
// otherwise built from disk_pressure_config and polled once before it is returned.
std::shared_ptr<const federation::audience::DiskPressureMonitor> install_disk_pressure_monitor(
    const std::optional<DiskPressureOverrides>& overrides);

// The running poll loop: polls at once, then once per disk_pressure_poll_period after the end
// of the previous poll, until shut down ("poll loop shutdown received" is logged then).
// Destroying the handle does not stop the loop; the loop ends with shutdown or its runtime.
class DiskPressurePollLoop {
 public:
  struct State;
  explicit DiskPressurePollLoop(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void shutdown() const;
  // True once the loop has taken the shutdown and ended.
  bool finished() const;

 private:
  std::shared_ptr<State> state_;
};

// What the engine's monitoring read reports: a fresh poll of its monitor, or, without one,
// `active` false with the initial snapshot (tier normal, free bytes at the largest value).
struct DiskPressureReading {
  federation::audience::DiskPressureSnapshot snapshot;
  bool active = false;
};
DiskPressureReading read_disk_pressure(
    const std::shared_ptr<const federation::audience::DiskPressureMonitor>& monitor);

DiskPressurePollLoop spawn_poll_loop(
    Runtime& runtime, std::shared_ptr<const federation::audience::DiskPressureMonitor> monitor);

}  // namespace fenra::engine
