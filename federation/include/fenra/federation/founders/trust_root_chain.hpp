#pragma once

// Whether a community's version chain (oldest first) is sound as a trust-root chain: one
// community throughout, an accord birth first (no supersede proof, a valid trust-root
// declaration, founders that were accord-conferred stewards at the birth, and a quorum of the
// accord family's roster among its signatures), then founders' links only.
//
// Reads only, one at a time; of the memo it lowers the next-change bound (by the accord family's
// change instants) and lets the steward test fill its caches. The accord's roster and quorum are
// judged at the memo's `now`, the birth's founders at its founded_at.

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "fenra/base/json/value.hpp"
#include "fenra/federation/founders/chain_check_memo.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/key_record.hpp"

namespace fenra::federation::founders {

// Throws the first refusal: InvalidArgument "an empty trust-root chain", trust_root_chain,
// founder_not_conferred and declaration refusals, RosterAuthorityUnauthorized
// "roster_consensus_insufficient" (no accord family, or its quorum did not sign the birth), the
// founders' link refusals, and directory errors unchanged.
void verify_trust_root_chain(const FederationDirectory& directory,
                             std::span<const records::SignedCommunity> chain, ChainCheckMemo& memo);

struct ScrubQuorumTally {
  std::vector<std::string> signers;  // the distinct roster members counted, in roster order
  std::size_t signer_count = 0;
  std::size_t threshold = 0;
  std::size_t roster_size = 0;

  bool operator==(const ScrubQuorumTally&) const = default;
};

// The roster members (distinct) whose hybrid signature in `signatures` over the RFC 8785 bytes
// of `signed_value` verifies against their registered keys, and the number `consensus_protocol`
// requires of the roster: never less than a strict majority (size / 2 + 1); "unanimous",
// "reverse_quorum:..." and an unreadable form require every member (at least one); "quorum:M/N"
// requires M when that is larger. Never fails: an unknown key, a read that fails and a signature
// that does not verify simply do not count.
ScrubQuorumTally tally_scrub_quorum(const FederationDirectory& directory,
                                    std::span<const records::ScrubSig> signatures,
                                    const base::json::Value& signed_value,
                                    std::span<const std::string> roster,
                                    std::string_view consensus_protocol);

}  // namespace fenra::federation::founders
