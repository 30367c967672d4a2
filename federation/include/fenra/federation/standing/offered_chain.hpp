#pragma once

// How a trust-root chain a peer offers relates to the chain this node holds, before anything
// is applied: the held chain itself, an extension of it, or a divergence; and whether a
// divergence is a newer accord re-birth that may replace a held chain whose founders no longer
// all qualify. Row hashes are recomputed from each version's content, never read from the row.
//
// Pure: reads only the values given, no lock, no state. Threads: any.

#include <cstddef>
#include <span>
#include <variant>

#include "fenra/records/community.hpp"
#include "fenra/records/standing_cache.hpp"

namespace fenra::federation::standing {

namespace chain_relation {
struct SameHead {
  bool operator==(const SameHead&) const = default;
};
// The offer holds the held chain and more; `held_head_index` is the held head's position in it.
struct Extends {
  std::size_t held_head_index = 0;
  bool operator==(const Extends&) const = default;
};
struct Diverged {
  bool operator==(const Diverged&) const = default;
};
}  // namespace chain_relation

using ChainRelation =
    std::variant<chain_relation::SameHead, chain_relation::Extends, chain_relation::Diverged>;

// `offered`: the offered versions, oldest first. Two versions match when their recomputed row
// hashes, authority key ids and supersede proofs agree. Throws the row-hash failure
// (FederationError backend "serialize for hash: ...").
ChainRelation offered_chain_relation(const records::SignedCommunity& held,
                                     std::span<const records::SignedCommunity> offered);

// True only for an Unrooted held standing and an offer whose first version carries no
// supersede proof and was founded strictly after the held chain's first version.
bool is_newer_accord_rebirth(const records::CommunityStanding& held_standing,
                             std::span<const records::SignedCommunity> offered);

}  // namespace fenra::federation::standing
