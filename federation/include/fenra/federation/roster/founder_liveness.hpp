#pragma once

// Whether a group version still stands: under a consensus protocol quorum:M/N it is live while at
// least M + 1 of its current version's founders stand, a founder standing when its seat counts
// as conferred by the accord since it became a founder (founders::is_accord_conferred_steward,
// judged at the evaluation instant). A protocol without M is never live.
//
// Written once over FederationDirectory. The founders are judged one after another, in member
// order (a key listed twice counts twice), through one memo of the evaluation; the first failed
// read ends the count and propagates unchanged.

#include <cstdint>
#include <optional>

#include "fenra/base/instant.hpp"
#include "fenra/federation/founders/chain_check_memo.hpp"
#include "fenra/records/community.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::roster {

struct FounderLiveness {
  bool live = false;
  std::optional<std::uint32_t> quorum_m;  // absent when the protocol does not read as quorum:M/N

  bool operator==(const FounderLiveness&) const = default;
};

// `head` carries its chain in `lineage`, oldest first. Judged through a fresh evaluation
// context at `at`.
FounderLiveness count_active_founders(const FederationDirectory& directory,
                                      const records::SignedCommunity& head,
                                      const base::Instant& at);

// The same through the caller's evaluation context, judged at its `now`; the answers the
// founders' checks look up are kept in it.
FounderLiveness count_active_founders(const FederationDirectory& directory,
                                      const records::SignedCommunity& head,
                                      founders::ChainCheckMemo& context);

// The same count under its other name.
inline FounderLiveness founder_liveness(const FederationDirectory& directory,
                                        const records::SignedCommunity& head,
                                        const base::Instant& at) {
  return count_active_founders(directory, head, at);
}

}  // namespace fenra::federation::roster
