#pragma once

// After its accord birth a trust-root community changes only by its founders' quorum: every
// later version is a founders' link, whose supersede proof names the version it follows and
// carries the signatures of a quorum of that prior version's accord-conferred founders over one
// change envelope. The envelope binds the new version's group, founder roles and content (its
// next_persist_row_hash), and dates the link (amended_at, not before the prior version's
// effective instant nor more than 60 seconds after the check's `now`).
//
// verify_founders_link judges one link; verify_chain_links judges every consecutive pair of a
// chain from a start position, the birth never being judged as a version. Both read only, one
// read at a time, sharing the check's memo; the first refusal ends them.

#include <cstddef>
#include <span>

#include "fenra/base/instant.hpp"
#include "fenra/federation/founders/chain_check_memo.hpp"
#include "fenra/records/community.hpp"

namespace fenra::federation::founders {

// How far past the check's `now` a link's amended_at may lie.
inline constexpr std::int64_t kLinkClockToleranceSeconds = 60;

// The link's instant (the envelope's amended_at), or throws the first refusal: InvalidArgument
// for an empty chain or an envelope that does not bind the group or cannot be canonicalized,
// trust_root_chain (or grade_changed and the declaration codes) refusals,
// RosterAuthorityUnauthorized "roster_consensus_insufficient", the row signature refusals, and
// directory errors unchanged. `chain` holds the versions up to and including the prior one.
base::Instant verify_founders_link(const FederationDirectory& directory,
                                   std::span<const records::SignedCommunity> chain,
                                   const records::SignedCommunity& next, ChainCheckMemo& memo);

// The founders' link of each pair (i, i + 1) for i = from, from + 1, ... below the last
// position, with the first i + 1 versions as the link's chain. An empty chain, or one of the
// birth alone, passes with nothing read.
void verify_chain_links(const FederationDirectory& directory,
                        std::span<const records::SignedCommunity> chain, ChainCheckMemo& memo,
                        std::size_t from = 0);

}  // namespace fenra::federation::founders
