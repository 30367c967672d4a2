#pragma once

// The accord quorum evidence a node serves to its peers: each stored proposal with the signed
// votes its holders cast on it, so that a receiver can re-tally the decision against its own
// accord roster instead of taking the sender's word. Assembled once here over
// FederationDirectory, so every backend serves the same bundles.
//
// Reads only, through the directory (its own locks); no state of its own.

#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/accord_evidence.hpp"
#include "fenra/records/accord_store.hpp"

namespace fenra::federation::accord {

// A stored proposal row as a store's evidence listing returns it, with its position: the later
// of its creation and the arrival of its latest participation.
struct StoredProposalPosition {
  records::StoredAccordProposal stored;
  base::Instant evidence_at;

  bool operator==(const StoredProposalPosition&) const = default;
};

// The identity of a proposal: lower-case hex SHA-256 of "fenra.accord_proposal.v1", a line feed,
// then the lines family_key_id=, action=, nonce=, window_until=, prior_family_digest=,
// payload_sha256= with their values, joined by line feeds (none after the last).
std::string compute_proposal_digest(const records::AccordProposal& proposal);

// The order of evidence listings on every store: by evidence_at, then by proposal digest (byte
// order), both ascending. True only when `a` sorts strictly before `b`; digests are computed
// only when the two instants are equal. Listings sort with a stable sort, so bundles equal in
// both keys keep their gathered order.
bool evidence_sorts_before(const records::AccordQuorumEvidence& a,
                           const records::AccordQuorumEvidence& b);

// The signed participations of `proposal_digest` as the holders cast them, in the store's
// arrival order, without this node's own columns (pinned key, arrival stamp, row hash): what a
// tally counts and a bundle carries. A listing failure passes up unchanged.
std::vector<records::AccordParticipation> signed_participations_of(
    const FederationDirectory& directory, std::string_view proposal_digest);

// One bundle per row, in row order: the row's proposal, its stored participations (the signed
// fields only) ordered by member_id in byte order (stable), the row's evidence_at and authority
// signature. The first failing participation listing ends the call with that error unchanged;
// nothing partial is returned.
std::vector<records::AccordQuorumEvidence> accord_quorum_evidence_of(
    const FederationDirectory& directory, const std::vector<StoredProposalPosition>& rows);

}  // namespace fenra::federation::accord
