// The disk-pressure monitor (see disk_pressure.hpp).

#include "fenra/federation/audience/disk_pressure.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

#include "fenra/base/log.hpp"

namespace fenra::federation::audience {

namespace {

constexpr std::string_view kTarget = "fenra_persist::federation::replication::disk_pressure";

// Empty text counts as blank too, because all_of holds for an empty range. The lambda takes
// unsigned char since std::isspace is undefined for negative char values.
bool blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
}

// Normal has no configured action and yields LogOnly. poll_now calls this only when the tier has
// risen, which Normal can't satisfy, so that answer is just a fallback.
DiskPressureAction action_of(const DiskPressureConfig& config, DiskPressureTier tier) {
  switch (tier) {
    case DiskPressureTier::Warn:
      return config.warn_action;
    case DiskPressureTier::Crit:
      return config.crit_action;
    case DiskPressureTier::Stop:
      return config.stop_action;
    case DiskPressureTier::HostAtRisk:
      return config.host_at_risk_action;
    case DiskPressureTier::Normal:
      break;
  }
  return DiskPressureAction::LogOnly;
}

// poll_now calls this only on a rise in tier, so a disk that stays at one tier doesn't repeat the
// record on each poll. Warn logs at warn level and the three tiers above it at error level.
void log_entry(DiskPressureTier tier, DiskPressureAction action, std::uint64_t free_bytes) {
  const std::string_view name = disk_pressure_tier_name(tier);
  const std::string_view label = disk_pressure_action_name(action);
  switch (tier) {
    case DiskPressureTier::Warn:
      base::log::warn(kTarget, "fenra-persist v6.8.0 disk-pressure: WARN \u2014 host disk low",
                      {{"free_bytes", free_bytes}, {"tier", name}, {"action", label}});
      return;
    case DiskPressureTier::Crit:
      base::log::error(kTarget,
                       "fenra-persist v6.8.0 disk-pressure: CRIT \u2014 force-evicting proxy "
                       "content",
                       {{"free_bytes", free_bytes}, {"tier", name}, {"action", label}});
      return;
    case DiskPressureTier::Stop:
      base::log::error(kTarget,
                       "fenra-persist v6.8.0 disk-pressure: STOP \u2014 refusing proxy accept + "
                       "serve",
                       {{"free_bytes", free_bytes}, {"tier", name}, {"action", label}});
      return;
    case DiskPressureTier::HostAtRisk:
      base::log::error(kTarget,
                       "fenra-persist v6.8.0 disk-pressure: HOST AT RISK \u2014 substrate "
                       "read-mostly",
                       {{"free_bytes", free_bytes}, {"tier", name}, {"action", label}});
      return;
    case DiskPressureTier::Normal:
      return;  // normal is only ever reached by easing
  }
}

// Inverts disk_pressure_tier_name by comparing against its output, so the spellings live in one
// place. A new tier must be added to this list too, or poll_now would read a snapshot holding it
// as Normal.
std::optional<DiskPressureTier> tier_named(std::string_view name) {
  for (DiskPressureTier tier :
       {DiskPressureTier::Normal, DiskPressureTier::Warn, DiskPressureTier::Crit,
        DiskPressureTier::Stop, DiskPressureTier::HostAtRisk}) {
    if (disk_pressure_tier_name(tier) == name) return tier;
  }
  return std::nullopt;
}

}  // namespace

// These names are stored in snapshots and read back through tier_named, so each tier needs its own
// spelling. The return after the switch covers a value outside the enumerators.
std::string_view disk_pressure_tier_name(DiskPressureTier tier) noexcept {
  switch (tier) {
    case DiskPressureTier::Normal:
      return "normal";
    case DiskPressureTier::Warn:
      return "warn";
    case DiskPressureTier::Crit:
      return "crit";
    case DiskPressureTier::Stop:
      return "stop";
    case DiskPressureTier::HostAtRisk:
      return "host_at_risk";
  }
  return "normal";
}

std::string_view disk_pressure_action_name(DiskPressureAction action) noexcept {
  switch (action) {
    case DiskPressureAction::LogOnly:
      return "LogOnly";
    case DiskPressureAction::RejectProxyWrites:
      return "RejectProxyWrites";
    case DiskPressureAction::RejectProxyAll:
      return "RejectProxyAll";
    case DiskPressureAction::ForceEvictProxy:
      return "ForceEvictProxy";
    case DiskPressureAction::All:
      return "All";
  }
  return "LogOnly";
}

// The >= tests rely on the enumerators rising in severity from Normal to HostAtRisk. At Crit only
// force_evicts_proxy is set; at Stop and HostAtRisk all three flags are. They follow from the tier
// alone, not from the configured action.
DiskPressureSnapshot disk_pressure_snapshot(DiskPressureTier tier, std::uint64_t free_bytes) {
  DiskPressureSnapshot snapshot;
  snapshot.tier = std::string(disk_pressure_tier_name(tier));
  snapshot.refuses_proxy_writes = tier >= DiskPressureTier::Stop;
  snapshot.refuses_proxy_serves = tier >= DiskPressureTier::Stop;
  snapshot.force_evicts_proxy = tier >= DiskPressureTier::Crit;
  snapshot.free_bytes = free_bytes;
  return snapshot;
}

std::string DiskPressureConfig::default_monitor_path() {
  // A variable that is set but blank is passed over as if it were unset; any other value is
  // returned unchanged.
  if (const char* data_dir = std::getenv("FENRA_DATA_DIR");
      data_dir != nullptr && !blank(data_dir)) {
    return data_dir;
  }
  // The error_code overload reports failure without throwing, for instance when the working
  // directory has been deleted, so the "." fallback can still be reached.
  std::error_code failure;
  std::filesystem::path current = std::filesystem::current_path(failure);
  if (!failure && !current.empty()) return current.string();
  return ".";
}

// Limits are inclusive and tested from the most severe down, so the first match is the worst tier
// that applies. With crit at 100, warn at 200 and the other two below 100, 100 free bytes give
// Crit, 101 to 200 give Warn and 201 gives Normal.
DiskPressureTier classify_free_bytes(const DiskPressureConfig& config, std::uint64_t free_bytes) {
  if (free_bytes <= config.host_at_risk_bytes) return DiskPressureTier::HostAtRisk;
  if (free_bytes <= config.stop_free_bytes) return DiskPressureTier::Stop;
  if (free_bytes <= config.crit_free_bytes) return DiskPressureTier::Crit;
  if (free_bytes <= config.warn_free_bytes) return DiskPressureTier::Warn;
  return DiskPressureTier::Normal;
}

// Five seconds is the floor: a configured 1 s, 0 s or negative interval becomes 5 s, while 30 s
// stays 30 s.
std::chrono::seconds disk_pressure_poll_period(const DiskPressureConfig& config) {
  return std::max(config.poll_interval, std::chrono::seconds(5));
}

std::uint64_t StatvfsFreeBytes::free_bytes(const std::string& path) const {
  // c_str() would end at the first NUL and statvfs would measure a different path, so such a path
  // is rejected. The exception is of the type poll_now catches.
  if (path.find('\0') != std::string::npos) {
    throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                            "path holds a NUL byte");
  }
  struct statvfs stats {};
  if (::statvfs(path.c_str(), &stats) != 0) {
    throw std::system_error(errno, std::generic_category(), "statvfs " + path);
  }
  // f_bavail counts blocks open to unprivileged processes, in units of f_frsize. The product is
  // taken in 128 bits because 2^54 blocks of 4096 bytes make 2^66, which in 64 bits would wrap to
  // 0 and read as a full disk; here it is clamped to the 64-bit maximum.
  const unsigned __int128 bytes = static_cast<unsigned __int128>(stats.f_bavail) *
                                  static_cast<unsigned __int128>(stats.f_frsize);
  const auto max = std::numeric_limits<std::uint64_t>::max();
  return bytes > max ? max : static_cast<std::uint64_t>(bytes);
}

DiskPressureMonitor::DiskPressureMonitor(DiskPressureConfig config)
    : DiskPressureMonitor(std::move(config), std::make_shared<StatvfsFreeBytes>()) {}

DiskPressureMonitor::DiskPressureMonitor(DiskPressureConfig config,
                                         std::shared_ptr<const FreeBytesSource> source)
    : config_(std::move(config)), source_(std::move(source)) {}

// Returns a copy made under the shared lock, so readers can overlap each other but can't see a
// half-written snapshot.
DiskPressureSnapshot DiskPressureMonitor::current_snapshot() const {
  std::shared_lock lock(slot_mutex_);
  return snapshot_;
}

std::uint64_t DiskPressureMonitor::version() const {
  std::shared_lock lock(slot_mutex_);
  return version_;
}

// Snapshot and counter change under one exclusive lock. The counter counts publications, not
// changes of tier, so it moves even when the new snapshot equals the old.
void DiskPressureMonitor::publish(const DiskPressureSnapshot& snapshot) const {
  std::unique_lock lock(slot_mutex_);
  snapshot_ = snapshot;
  ++version_;
}

// Reads the free bytes, classifies them, logs a change against the prior tier, then publishes. The
// read happens outside slot_mutex_, so a slow statvfs doesn't hold up readers.
DiskPressureSnapshot DiskPressureMonitor::poll_now() const {
  const DiskPressureSnapshot prior = current_snapshot();
  std::uint64_t free_bytes = 0;
  try {
    free_bytes = source_->free_bytes(config_.monitor_path);
  } catch (const std::system_error& failure) {
    base::log::warn(kTarget,
                    "fenra-persist v6.8.0 disk-pressure: statvfs read failed; keeping prior tier",
                    {{"error", failure.what()}, {"path", config_.monitor_path}});
    // Nothing is published on a failed read, so the version and the flags stay as they were. An
    // exception that isn't a system_error leaves this method instead.
    return prior;
  }
  const DiskPressureTier tier = classify_free_bytes(config_, free_bytes);
  // The prior snapshot always carries one of the five names: only this class publishes.
  const DiskPressureTier prior_tier = tier_named(prior.tier).value_or(DiskPressureTier::Normal);
  if (tier < prior_tier) {
    base::log::info(kTarget, "fenra-persist v6.8.0 disk-pressure: pressure EASED",
                    {{"free_bytes", free_bytes},
                     {"from_tier", disk_pressure_tier_name(prior_tier)},
                     {"tier", disk_pressure_tier_name(tier)}});
  } else if (tier > prior_tier) {
    log_entry(tier, action_of(config_, tier), free_bytes);
  }
  // Published even when the tier is unchanged, so the snapshot's free_bytes keeps up with the
  // latest successful read.
  DiskPressureSnapshot snapshot = disk_pressure_snapshot(tier, free_bytes);
  publish(snapshot);
  return snapshot;
}

}  // namespace fenra::federation::audience
