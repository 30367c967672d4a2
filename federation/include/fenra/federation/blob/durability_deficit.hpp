#pragma once

// The durability deficit of a blob: the nodes its cohort reaches (the audience) that do not hold
// a live copy. A node holds a copy only while its newest custody report says `here` and is live
// (72 hours); a node outside the audience is never listed, whatever it reports. The swarm reads
// it for self and family bytes, which are never announced in the claim index: the pull asks the
// `live_here` nodes for the bytes, and the durability pass lists what this node should hold.
//
// Written once over FederationDirectory (every store backend); reads only, one at a time, no
// lock held. Directory failures propagate; an audience that cannot be told is no error.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/federation/blob/custody_report.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/records/attestation.hpp"

namespace fenra::federation {
class StreamReceiptStore;
}
namespace fenra::federation::sealed_read {
struct SealedStore;
}

namespace fenra::federation::blob {

namespace durability_audience_kind {
// The cohort reaches the whole federation, or the resolver answered with no node set.
struct Everyone {
  bool operator==(const Everyone&) const = default;
};
// Ascending by bytes, without duplicates.
struct Nodes {
  std::vector<std::string> keys;
  bool operator==(const Nodes&) const = default;
};
// A scope outside the closed set, or one that needs a target or an author the inputs lack.
struct Unresolvable {
  bool operator==(const Unresolvable&) const = default;
};
}  // namespace durability_audience_kind

using DurabilityAudience =
    std::variant<durability_audience_kind::Everyone, durability_audience_kind::Nodes,
                 durability_audience_kind::Unresolvable>;

// A node-set audience of this many nodes or more is counted in tuple mode.
inline constexpr std::size_t kDeficitTupleThreshold = 26;

enum class DeficitMode { Full, Tuple };

struct DurabilityDeficit {
  std::string sha256_hex;
  DurabilityAudience audience;
  std::vector<std::string> live_here;  // audience nodes in state `here`, ascending
  std::vector<std::string> missing;    // the other audience nodes, ascending
  std::optional<DeficitMode> mode;     // none for Everyone and Unresolvable

  bool operator==(const DurabilityDeficit&) const = default;
};

// The nodes a blob's cohort reaches: group scopes (family, community, affiliations) through
// their target, self through the author's collective (the union of each member's devices),
// commons scopes everyone. Resolver failures propagate.
DurabilityAudience durability_audience(const FederationDirectory& directory,
                                       std::string_view cohort_scope,
                                       const std::optional<std::string>& target,
                                       const std::optional<std::string>& author);

// Splits a node-set audience by custody at `now`: a node in `known` takes that state, any other
// folds its own reports about the blob (no receipt). Directory failures propagate.
DurabilityDeficit durability_deficit_of(
    const FederationDirectory& directory, std::string_view blob_sha256_hex,
    const DurabilityAudience& audience,
    const std::map<std::string, DeviceCustodyState, std::less<>>& known, base::Instant now);

// The deficit of `blob` as the row referencing it sees it: the row's cohort scope, the cohort
// target its envelope names (none when its aliases disagree or name none), its author, and no
// known states.
DurabilityDeficit row_durability_deficit(const FederationDirectory& directory,
                                         const records::Attestation& row, const BlobHash& blob,
                                         base::Instant now);

// The deficit of `address` as `viewer_key_id` may see it, every node judged at `now`: the blob's
// custody view first (the absent-blob verdict, the tier check, a stream's delivery receipts from
// `receipts`, null for a store that keeps none, feeding the devices' Received state), then the
// audience of its stored provenance (its cohort scope, the community of its epoch binding as the
// target, its author), the view's devices taking the states it folded. No provenance row:
// blob_not_held. A directory failure resolving the audience is backend "durability deficit:
// audience: {}", one folding a node's reports "durability deficit: {}".
DurabilityDeficit durability_deficit(const sealed_read::SealedStore& store,
                                     const StreamReceiptStore* receipts, const BlobHash& address,
                                     std::string_view viewer_key_id,
                                     const std::optional<std::string>& stream_id,
                                     base::Instant now);

}  // namespace fenra::federation::blob
