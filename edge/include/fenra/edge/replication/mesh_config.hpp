#pragma once

// Replication's reader of the mesh configuration plane: the rows this node's trust roots signed
// may relieve it (a slower cadence, smaller pages, a paused trace plane), never push it past its
// own baseline. The handle folds them at most once per refresh interval and hands every caller a
// small snapshot naming only what is relieved. It is a relief, never a gate: a plane that
// cannot be read yields the baseline snapshot and replication runs as configured.
//
// The registry of keys and the fold itself belong to the node's configuration plane; the host
// hands them in (MeshConfigPlaneRules), so this library depends on no host code.
//
// Threads: any. The cache has one lock, held only to read or store it, never across a directory
// read; two callers that find it stale both resolve and the later store wins.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/base/instant.hpp"

namespace fenra::federation {
class FederationDirectory;
}
namespace fenra::records {
struct Attestation;
}

namespace fenra::edge::replication {

// What the plane relieves; absent and false mean "as configured".
struct ReliefSnapshot {
  std::optional<std::uint64_t> round_cadence_secs;
  std::optional<std::uint32_t> page_limit;
  bool trace_replication_paused = false;
  bool av_streams_paused = false;
  std::optional<std::uint32_t> k_repair_symbols;
  std::optional<std::uint32_t> min_viable_symbols;
  std::optional<std::uint32_t> target_holders;
  std::optional<std::uint32_t> min_viable_holders;
  bool operator==(const ReliefSnapshot&) const = default;
};

// One key of a fold: its registered name, the node's baseline, the value in force and whether
// that value differs from the baseline.
struct MeshConfigFoldSetting {
  std::string key;
  std::int64_t baseline = 0;
  std::int64_t effective = 0;
  bool relieved = false;
};

// The configuration plane's rules as the host gives them: whether a name is a registered key,
// and the fold of the kept rows of every trusted root (the unreadable ones included) against
// the baseline values, which name only the keys the caller pins (the rest take their defaults).
struct MeshConfigPlaneRules {
  std::function<bool(std::string_view key)> is_registered_key;
  std::function<std::vector<MeshConfigFoldSetting>(
      const std::string& node_key_id,
      const std::vector<std::pair<std::string, std::int64_t>>& base_values,
      const std::vector<std::string>& roots, const std::vector<records::Attestation>& rows,
      base::Instant now)>
      fold;
};

class ReplicationMeshConfig {
 public:
  static constexpr std::chrono::seconds kRefreshInterval{30};
  using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
  using WallClock = std::function<base::Instant()>;

  // The base values are this node's cadence (seconds, clamped to 1..86400) and page limit
  // (clamped to 1..10000). The clocks default to the system's.
  ReplicationMeshConfig(std::string node_key_id,
                        std::shared_ptr<const federation::FederationDirectory> directory,
                        MeshConfigPlaneRules rules, std::chrono::nanoseconds cadence,
                        std::uint32_t page_limit, MonotonicClock monotonic = {},
                        WallClock wall = {});

  // The relief in force: the cached snapshot while it is younger than the refresh interval,
  // otherwise a fresh resolve (which is cached). Never fails; blocks on the directory.
  ReliefSnapshot current_relief() const;

  const std::vector<std::pair<std::string, std::int64_t>>& base_values() const {
    return base_values_;
  }

 private:
  ReliefSnapshot resolve() const;

  const std::string node_key_id_;
  const std::shared_ptr<const federation::FederationDirectory> directory_;
  const MeshConfigPlaneRules rules_;
  std::vector<std::pair<std::string, std::int64_t>> base_values_;
  MonotonicClock monotonic_;
  WallClock wall_;
  mutable std::mutex mutex_;
  // guarded by mutex_: the last snapshot resolved and when it was stored
  mutable std::optional<std::pair<ReliefSnapshot, std::chrono::steady_clock::time_point>> cache_;
};

// The snapshot a fold yields: a field takes a value only when its key's first setting is
// relieved.
ReliefSnapshot relief_of(const std::vector<MeshConfigFoldSetting>& settings);

}  // namespace fenra::edge::replication
