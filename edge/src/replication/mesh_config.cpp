// The relief the mesh configuration plane grants this node, resolved at most once per refresh
// interval.

#include "fenra/edge/replication/mesh_config.hpp"

#include <algorithm>
#include <exception>
#include <limits>

#include "fenra/base/log.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/trust_root/trusted_roots.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::edge::replication {

namespace {

constexpr std::string_view kTarget = "fenra_edge::replication::mesh_config";
constexpr std::string_view kPrefix = "mesh_config:";
constexpr std::string_view kSuffix = ":v1";

// Accepts a row whose dimension reads prefix, key, suffix with a key of at least one character, so
// 12 + 3 + 1 = 16 characters or more. The length test must come first: "mesh_config:v1" has 14
// characters and passes both affix tests by sharing a colon, and the subtraction for the key
// length would then wrap.
bool kept(const records::Attestation& row, const MeshConfigPlaneRules& rules) {
  if (!row.attestation_envelope.is_object()) return false;
  const base::json::Value* dimension = row.attestation_envelope.as_object().find("dimension");
  if (!dimension || !dimension->is_string()) return false;
  const std::string& text = dimension->as_string();
  if (text.size() < kPrefix.size() + kSuffix.size() + 1 || !text.starts_with(kPrefix) ||
      !text.ends_with(kSuffix)) {
    return false;
  }
  const std::string_view key = std::string_view(text).substr(
      kPrefix.size(), text.size() - kPrefix.size() - kSuffix.size());
  // Without an installed predicate no key counts as registered, and every row is dropped.
  return rules.is_registered_key && rules.is_registered_key(key);
}

// Clamps instead of truncating: -5 becomes 0 and 5,000,000,000 becomes 4,294,967,295. The negative
// case must leave first, since the unsigned cast would turn it into a huge number.
std::uint32_t as_u32(std::int64_t value) {
  if (value < 0) return 0;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(
      static_cast<std::uint64_t>(value), std::numeric_limits<std::uint32_t>::max()));
}

std::string shown(const std::optional<std::uint64_t>& value) {
  return value ? std::to_string(*value) : std::string("none");
}
std::string shown(const std::optional<std::uint32_t>& value) {
  return value ? std::to_string(*value) : std::string("none");
}

}  // namespace

// Copies over only settings the fold marked as relieved. An unrelieved or absent numeric setting
// stays empty, which is different from a relieved value of 0.
ReliefSnapshot relief_of(const std::vector<MeshConfigFoldSetting>& settings) {
  auto relieved = [&](std::string_view key) -> const MeshConfigFoldSetting* {
    // The first setting with the key decides, even when it is not relieved; later duplicates are
    // not looked at.
    for (const MeshConfigFoldSetting& s : settings)
      if (s.key == key) return s.relieved ? &s : nullptr;
    return nullptr;
  };
  auto u32 = [&](std::string_view key) -> std::optional<std::uint32_t> {
    if (const auto* s = relieved(key)) return as_u32(s->effective);
    return std::nullopt;
  };
  auto paused = [&](std::string_view key) {
    const auto* s = relieved(key);
    // A pause needs a relieved setting whose value is exactly 0; other values leave the feature
    // running.
    return s && s->effective == 0;
  };
  ReliefSnapshot snapshot;
  if (const auto* s = relieved("antientropy.round_secs"))
    snapshot.round_cadence_secs = static_cast<std::uint64_t>(std::max<std::int64_t>(s->effective, 0));
  snapshot.page_limit = u32("antientropy.page_limit");
  snapshot.trace_replication_paused = paused("feature.trace_replication");
  snapshot.av_streams_paused = paused("feature.av_streams");
  snapshot.k_repair_symbols = u32("redundancy.k_repair_symbols");
  snapshot.min_viable_symbols = u32("redundancy.min_viable_symbols");
  snapshot.target_holders = u32("redundancy.target_holders");
  snapshot.min_viable_holders = u32("redundancy.min_viable_holders");
  return snapshot;
}

ReplicationMeshConfig::ReplicationMeshConfig(
    std::string node_key_id, std::shared_ptr<const federation::FederationDirectory> directory,
    MeshConfigPlaneRules rules, std::chrono::nanoseconds cadence, std::uint32_t page_limit,
    MonotonicClock monotonic, WallClock wall)
    : node_key_id_(std::move(node_key_id)),
      directory_(std::move(directory)),
      rules_(std::move(rules)),
      monotonic_(monotonic ? std::move(monotonic) : MonotonicClock(&std::chrono::steady_clock::now)),
      wall_(wall ? std::move(wall) : WallClock(&base::Instant::now)) {
  // Fractions of a second are cut off before the clamp, so 900 ms becomes 0 and then 1, while two
  // days (172,800) come down to 86,400.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(cadence).count();
  base_values_ = {
      {"antientropy.round_secs", std::clamp<std::int64_t>(secs, 1, 86'400)},
      {"antientropy.page_limit", std::clamp<std::int64_t>(page_limit, 1, 10'000)},
  };
}

// Serves the cached snapshot while it is younger than kRefreshInterval and resolves again
// otherwise. The mutex is released during resolve, so directory reads and the fold do not block
// other callers. Several callers that find the cache stale may therefore resolve at the same time,
// and the last to finish sets the cache.
ReliefSnapshot ReplicationMeshConfig::current_relief() const {
  {
    std::lock_guard lock(mutex_);
    if (cache_) {
      const auto now = monotonic_();
      // A reading taken before the cached one counts as age zero, so the entry is still served.
      const auto age = now < cache_->second ? std::chrono::steady_clock::duration::zero()
                                            : now - cache_->second;
      if (age < kRefreshInterval) return cache_->first;
    }
  }
  const ReliefSnapshot snapshot = resolve();
  std::lock_guard lock(mutex_);
  // Logged for the first snapshot and then only on a change, not on every refresh.
  if (!cache_ || !(cache_->first == snapshot)) {
    base::log::info(kTarget, "mesh-config relief snapshot changed (FenraEdge#440)",
                    {{"node_key_id", node_key_id_},
                     {"round_cadence_secs", shown(snapshot.round_cadence_secs)},
                     {"page_limit", shown(snapshot.page_limit)},
                     {"trace_replication_paused", snapshot.trace_replication_paused},
                     {"av_streams_paused", snapshot.av_streams_paused},
                     {"k_repair_symbols", shown(snapshot.k_repair_symbols)},
                     {"min_viable_symbols", shown(snapshot.min_viable_symbols)},
                     {"target_holders", shown(snapshot.target_holders)},
                     {"min_viable_holders", shown(snapshot.min_viable_holders)}});
  }
  // The age runs from the end of the resolve. The default snapshot of a failed resolve is cached
  // in the same way, so a failing directory is retried once the interval has passed, not on every
  // call.
  cache_.emplace(snapshot, monotonic_());
  return snapshot;
}

ReliefSnapshot ReplicationMeshConfig::resolve() const {
  // One instant serves both the root lookup and the fold, so they judge validity at the same time.
  const base::Instant now = wall_();
  try {
    const std::vector<std::string> roots =
        federation::trust_root::trusted_roots_of(*directory_, node_key_id_, now);
    std::vector<records::Attestation> rows;
    std::vector<std::string> unreadable;
    for (const std::string& root : roots) {
      std::vector<records::Attestation> listed;
      try {
        listed = directory_->list_attestations_for(root);
      } catch (const records::FederationError& e) {
        // A directory that cannot list for a root leaves that root out; any other failure
        // fails the whole read.
        if (e.kind_token() != "federation_ops_proxy_unsupported") throw;
        // The root stays in the list given to the fold, which then sees it without any rows.
        unreadable.push_back(root);
        continue;
      }
      for (records::Attestation& row : listed)
        if (kept(row, rules_)) rows.push_back(std::move(row));
    }
    // Caught by the handler below, so a missing fold ends in the same default snapshot as a failed
    // read.
    if (!rules_.fold) throw base::Error("no mesh-config fold is installed");
    const std::vector<MeshConfigFoldSetting> settings =
        rules_.fold(node_key_id_, base_values_, roots, rows, now);
    if (!unreadable.empty()) {
      // std::unique removes only neighbouring duplicates, hence the sort before it.
      std::sort(unreadable.begin(), unreadable.end());
      unreadable.erase(std::unique(unreadable.begin(), unreadable.end()), unreadable.end());
      std::string list = "[";
      for (std::size_t i = 0; i < unreadable.size(); ++i)
        list += (i ? ", " : "") + unreadable[i];
      list += "]";
      base::log::warn(kTarget,
                      "mesh-config fold could not read some subscribed roots \u2014 on a "
                      "restrict-only plane this node may be running under FEWER restrictions "
                      "than it consented to (FenraPersist#601 / FenraEdge#440)",
                      {{"node_key_id", node_key_id_}, {"unreadable_roots", list}});
    }
    return relief_of(settings);
  } catch (const std::exception& e) {
    base::log::warn(kTarget,
                    "mesh-config resolve FAILED \u2014 failing OPEN to the configured baseline "
                    "(relief, not a gate: an unreadable plane must not change behavior; "
                    "FenraEdge#440)",
                    {{"node_key_id", node_key_id_}, {"error", e.what()}});
    return ReliefSnapshot{};
  }
}

}  // namespace fenra::edge::replication
