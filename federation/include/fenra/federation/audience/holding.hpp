#pragma once

// Who this node holds content for: the self-collective test of two keys and the hold decision
// taken from the provenance of some content before the node fetches or stores it. Both are
// written once here over the directory-side resolutions of `AudienceResolver` (the principal
// set of a key and the audience walk), which the replication audience reads supply; every
// store backend uses the same steps, texts and order.
//
// Nothing is cached and nothing is written. Any thread; each call awaits its reads in turn.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fenra::federation::audience {

// The directory-side resolutions the rules stand on. Implementations throw
// records::FederationError for a directory failure.
class AudienceResolver {
 public:
  virtual ~AudienceResolver() = default;
  // The identity keys `key_id` stands for: ascending by bytes, no duplicates; empty for a key
  // that stands for no one.
  virtual std::vector<std::string> resolve_self_collective(std::string_view key_id) const = 0;
  // Whether `node_key_id` is party to the cohort (`cohort_scope`, `target_key_id`) for content
  // authored by `author_key_id`, starting from the self-side flag `self_side`.
  virtual bool audience_walk(std::string_view author_key_id, std::string_view cohort_scope,
                             const std::optional<std::string>& target_key_id,
                             std::string_view node_key_id, bool self_side) const = 0;
};

// True at once (nothing read) when the keys are equal; otherwise the principal set of `other`
// is resolved first (empty: false, `first` is not resolved), then that of `first`, and the
// answer is whether the two sets share a key. Directory failures propagate unchanged.
bool in_self_collective(const AudienceResolver& resolver, std::string_view first,
                        std::string_view other);

// The disk-pressure monitor's latest snapshot, copied by the caller. A node without a monitor
// passes the default: tier "normal", nothing refused.
struct DiskPressureSnapshot {
  std::string tier = "normal";  // "normal", "warn", "crit", "stop" or "host_at_risk"
  bool refuses_proxy_writes = false;
};

struct HoldContext {
  std::string self_key_id;  // this node's own federation key id
  // Optional: whether the node counts a key as its own.
  std::function<bool(std::string_view)> own_key_test;
  DiskPressureSnapshot disk_pressure;
  std::string node_key_id;  // the key whose membership is tested (the engine: self_key_id)
};

// The members of a provenance the decision reads.
struct HoldProvenance {
  std::string author_key_id;
  std::string cohort_scope;
  std::optional<std::string> community_key_id;  // community, or family key for family content
};

// Returns when this node holds content of `provenance` now. Refusals throw BlobError:
// not_party_to(scope, the community when one is named) when the walk says no; for a walk that admits
// community, affiliations or commons content while the snapshot refuses proxied writes,
// disk_pressure_proxy_refused(tier, "accept"). A walk failure throws BlobError backend
// "would_hold: audience walk: {text} ({kind token})". Content authored by the node's own key is
// held without any read and whatever the disk pressure. Self and family content that the walk
// admits is held under disk pressure too: it is local and family content, which the pressure
// refusal leaves unaffected.
void would_hold(const AudienceResolver& resolver, const HoldContext& context,
                const HoldProvenance& provenance);

}  // namespace fenra::federation::audience
