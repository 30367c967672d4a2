#pragma once

// Who this node holds content for: the self-collective test of two keys and the hold decision
// taken from the provenance of some content before the node fetches or stores it. Both are
// written once here over the directory-side resolutions of `AudienceResolver` (the principal
// set of a key and the audience walk); DirectoryAudience (self_collective.hpp) answers them
// from a directory with audience_walk below, and every store backend uses the same steps, texts
// and order.
//
// Nothing is cached and nothing is written. Any thread; each call awaits its reads in turn.

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/federation/audience/disk_pressure.hpp"

namespace fenra::federation {
class FederationDirectory;
}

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

struct HoldContext {
  std::string self_key_id;  // this node's own federation key id
  // Optional: whether the node counts a key as its own.
  std::function<bool(std::string_view)> own_key_test;
  // A copy of the monitor's latest snapshot taken by the caller; the default without a monitor.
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
// not_party_to(scope, the community when one is named) when the walk says no; for a walk that
// admits community, affiliations or commons content while the snapshot refuses proxied writes,
// disk_pressure_proxy_refused(tier, "accept"). A walk failure throws BlobError backend
// "would_hold: audience walk: {text} ({kind token})". Content authored by the node's own key is
// held without any read and whatever the disk pressure. Self and family content that the walk
// admits is held under disk pressure too: it is local and family content, which the pressure
// refusal leaves unaffected.
void would_hold(const AudienceResolver& resolver, const HoldContext& context,
                const HoldProvenance& provenance);

// Whether a node is party to a cohort, from the parsed scope word: commons ("species",
// "biosphere", "federation") always; "self" and "family" by the self-side flag; "community" and
// "affiliations" when a target is given and `communities` (the node's active communities and
// those of the identities it is an occurrence of) holds it; any other word never.
bool party_to_scope(std::string_view cohort_scope, const std::optional<std::string>& target_key_id,
                    bool self_side, const std::set<std::string, std::less<>>& communities);

// The audience walk over a directory. Unless already self-side, "self" content (and "family"
// content with a target) makes the node party when some principal of the author, ascending,
// lets it receive the audience (no scope for self, ("family", target) for family) as one of its
// devices; "family" content with a target then also admits a node that is an active member of
// the family itself, or a device of a member identity that receives the family's rows.
// "community" and "affiliations" read the node's identities and the communities each is active
// in, even without a target. Directory failures propagate unchanged.
bool audience_walk(const FederationDirectory& directory, std::string_view author_key_id,
                   std::string_view cohort_scope, const std::optional<std::string>& target_key_id,
                   std::string_view node_key_id, bool self_side);

}  // namespace fenra::federation::audience
