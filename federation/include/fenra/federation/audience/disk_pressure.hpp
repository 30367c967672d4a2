#pragma once

// The disk-pressure monitor: the free space of the file system holding the node's data, sorted
// into five tiers and published as a small snapshot that the accept and serve paths of
// federation-proxied content copy before they act. Only proxied content gives way under
// pressure; what counts as proxied is decided on those paths (the hold decision draws the line
// for accepting), never here.
//
// Ownership and threads: the engine builds one monitor, keeps it shared for its lifetime and
// runs its poll loop on its runtime. poll_now may run on the loop and on any caller at once;
// neither holds a lock across the read of the source. The published snapshot sits in a
// latest-value slot under a short reader-writer lock: a poll takes the write side only to
// replace the snapshot and raise the version, current_snapshot the read side only to copy it.
// Two polls at once each publish their own result (the later store wins) and may each log the
// same transition.

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace fenra::federation::audience {

// Ordered by severity; each tier is entered when the free bytes are at most its threshold.
enum class DiskPressureTier { Normal, Warn, Crit, Stop, HostAtRisk };

// "normal", "warn", "crit", "stop", "host_at_risk": the name in log lines, the monitoring read
// and refusal texts.
std::string_view disk_pressure_tier_name(DiskPressureTier tier) noexcept;

// A label carried per tier into the tier-entry log line; descriptive only, the snapshot's flags
// follow from the tier alone.
enum class DiskPressureAction { LogOnly, RejectProxyWrites, RejectProxyAll, ForceEvictProxy, All };
std::string_view disk_pressure_action_name(DiskPressureAction action) noexcept;

// One reading, copied by value. `tier` is the tier's wire name. A node without a monitor (and a
// monitor before its first successful read) holds the default: the largest free-byte count,
// "normal", nothing refused.
struct DiskPressureSnapshot {
  std::string tier = "normal";
  bool refuses_proxy_writes = false;  // stop and host_at_risk
  bool refuses_proxy_serves = false;  // stop and host_at_risk
  bool force_evicts_proxy = false;    // crit and above
  std::uint64_t free_bytes = std::numeric_limits<std::uint64_t>::max();

  bool operator==(const DiskPressureSnapshot&) const = default;
};

// The snapshot of `free_bytes` read at `tier`, with the tier's flags.
DiskPressureSnapshot disk_pressure_snapshot(DiskPressureTier tier, std::uint64_t free_bytes);

struct DiskPressureConfig {
  std::string monitor_path = default_monitor_path();
  std::chrono::seconds poll_interval{30};
  std::uint64_t warn_free_bytes = 2147483648ULL;    // 2 GiB
  std::uint64_t crit_free_bytes = 1073741824ULL;    // 1 GiB
  std::uint64_t stop_free_bytes = 524288000ULL;     // 500 MiB
  std::uint64_t host_at_risk_bytes = 209715200ULL;  // 200 MiB
  DiskPressureAction warn_action = DiskPressureAction::LogOnly;
  DiskPressureAction crit_action = DiskPressureAction::ForceEvictProxy;
  DiskPressureAction stop_action = DiskPressureAction::RejectProxyAll;
  DiskPressureAction host_at_risk_action = DiskPressureAction::All;

  // FENRA_DATA_DIR when set and not blank (used untrimmed), else the current directory, else ".".
  static std::string default_monitor_path();
};

// Most severe first, each comparison inclusive: at most host_at_risk_bytes is host_at_risk, then
// stop, crit, warn; above warn_free_bytes normal. The thresholds are not compared with each
// other.
DiskPressureTier classify_free_bytes(const DiskPressureConfig& config, std::uint64_t free_bytes);

// The poll period: the configured interval, raised to 5 seconds when it is shorter.
std::chrono::seconds disk_pressure_poll_period(const DiskPressureConfig& config);

// Where free space is read. free_bytes throws std::system_error when the read fails.
class FreeBytesSource {
 public:
  virtual ~FreeBytesSource() = default;
  virtual std::uint64_t free_bytes(const std::string& path) const = 0;
};

// The file-system statistics of the path: blocks available to unprivileged users times the
// fundamental block size. A path holding a NUL byte is refused as invalid input (EINVAL).
class StatvfsFreeBytes final : public FreeBytesSource {
 public:
  std::uint64_t free_bytes(const std::string& path) const override;
};

class DiskPressureMonitor {
 public:
  // Over StatvfsFreeBytes.
  explicit DiskPressureMonitor(DiskPressureConfig config);
  DiskPressureMonitor(DiskPressureConfig config, std::shared_ptr<const FreeBytesSource> source);
  DiskPressureMonitor(const DiskPressureMonitor&) = delete;
  DiskPressureMonitor& operator=(const DiskPressureMonitor&) = delete;

  // Reads the source once, publishes and returns the new snapshot, logging a tier change. A
  // failed read logs a warning, publishes nothing and returns the prior snapshot. Never throws.
  DiskPressureSnapshot poll_now() const;
  // The latest published snapshot; never touches the file system.
  DiskPressureSnapshot current_snapshot() const;
  // Raised by every publication.
  std::uint64_t version() const;
  const DiskPressureConfig& config() const noexcept { return config_; }

 private:
  void publish(const DiskPressureSnapshot& snapshot) const;

  const DiskPressureConfig config_;
  const std::shared_ptr<const FreeBytesSource> source_;
  mutable std::shared_mutex slot_mutex_;  // guards snapshot_ and version_
  mutable DiskPressureSnapshot snapshot_;
  mutable std::uint64_t version_ = 0;
};

}  // namespace fenra::federation::audience
