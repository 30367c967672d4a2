/*
 * Relates an offered chain of community versions to the held one. offered_chain_relation answers
 * same head, extension or divergence, and is_newer_accord_rebirth tells whether a chain may count
 * as a later fresh start. Both only compare their arguments and verify no signatures.
 */
#include "fenra/federation/standing/offered_chain.hpp"

#include <vector>

#include "fenra/federation/founders/community_versions.hpp"

namespace fenra::federation::standing {

ChainRelation offered_chain_relation(const records::SignedCommunity& held,
                                     std::span<const records::SignedCommunity> offered) {
  const std::vector<records::SignedCommunity> held_chain = founders::chain_versions(held);
  const std::size_t c = held_chain.size();
  const std::size_t q = offered.size();
  // With three versions held and five offered, indexes 0 to 2 are compared and a full match gives
  // Extends{2}, the held head's index.
  if (c >= 1 && c <= q) {
    bool all_match = true;
    for (std::size_t i = 0; i < c && all_match; ++i) {
      const records::SignedCommunity& a = held_chain[i];
      const records::SignedCommunity& b = offered[i];
      all_match = founders::community_persist_row_hash(a.community) ==
                      founders::community_persist_row_hash(b.community) &&
                  a.authority_key_id == b.authority_key_id && a.supersede_proof == b.supersede_proof;
    }
    if (all_match) {
      if (q == c) return chain_relation::SameHead{};
      return chain_relation::Extends{c - 1};
    }
  }
  // Chains with differing histories still count as the same head when their newest community rows
  // hash alike.
  if (q >= 1 && founders::community_persist_row_hash(offered.back().community) ==
                    founders::community_persist_row_hash(held.community)) {
    return chain_relation::SameHead{};
  }
  return chain_relation::Diverged{};
}

bool is_newer_accord_rebirth(const records::CommunityStanding& held_standing,
                             std::span<const records::SignedCommunity> offered) {
  const auto* unrooted = std::get_if<records::community_standing::Unrooted>(&held_standing);
  if (unrooted == nullptr) return false;
  // A fresh start must begin with a version that supersedes nothing.
  if (offered.empty() || offered.front().supersede_proof) return false;
  const records::SignedCommunity& held = unrooted->chain;
  // An empty lineage means the held version is itself the first.
  const records::SignedCommunity& held_first = held.lineage.empty() ? held : held.lineage.front();
  // Equal founding times do not count as newer.
  return held_first.community.founded_at < offered.front().community.founded_at;
}

}  // namespace fenra::federation::standing
