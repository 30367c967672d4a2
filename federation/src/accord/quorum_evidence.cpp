/*
 * Builds quorum evidence bundles from stored accord proposals and gives such bundles an ordering.
 * The proposal digest links the parts: it is the key under which participations are looked up and
 * the tie-breaker between bundles of equal time. Each bundle joins one stored proposal with its
 * participations, evidence time and authority signature.
 */
#include "fenra/federation/accord/quorum_evidence.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "fenra/base/encoding.hpp"
#include "fenra/crypto/hash.hpp"

namespace fenra::federation::accord {

namespace {

// These words enter the hashed proposal text, so rewording one changes the digest of every
// proposal with that action and breaks the match with participations stored under the old digest.
std::string_view action_word(records::AccordAction action) {
  switch (action) {
    case records::AccordAction::fire:
      return "fire";
    case records::AccordAction::roster_change:
      return "roster_change";
    case records::AccordAction::resume:
      return "resume";
  }
  return "fire";
}

}  // namespace

// Hashes a fixed text of labelled lines and returns the SHA-256 as hex. Labels, field order and
// line breaks all count, including the absence of a newline after the last field.
std::string compute_proposal_digest(const records::AccordProposal& proposal) {
  std::string text = "fenra.accord_proposal.v1\n";
  text += "family_key_id=" + proposal.family_key_id + "\n";
  text += "action=" + std::string(action_word(proposal.action)) + "\n";
  text += "nonce=" + proposal.nonce + "\n";
  text += "window_until=" + proposal.window_until + "\n";
  text += "prior_family_digest=" + proposal.prior_family_digest + "\n";
  text += "payload_sha256=" + proposal.payload_sha256;
  return base::hex_encode(
      crypto::sha256({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
}

bool evidence_sorts_before(const records::AccordQuorumEvidence& a,
                           const records::AccordQuorumEvidence& b) {
  if (a.evidence_at != b.evidence_at) return a.evidence_at < b.evidence_at;
  // Reached only for equal times, where comparing digests gives an order that does not depend on
  // how the bundles arrived.
  return compute_proposal_digest(a.proposal) < compute_proposal_digest(b.proposal);
}

std::vector<records::AccordParticipation> signed_participations_of(
    const FederationDirectory& directory, std::string_view proposal_digest) {
  std::vector<records::StoredAccordParticipation> stored =
      directory.list_accord_participations(proposal_digest);
  std::vector<records::AccordParticipation> out;
  out.reserve(stored.size());
  // The rows are a local copy, so each participation can be moved out. Directory order is kept,
  // and sorting is left to the caller.
  for (records::StoredAccordParticipation& row : stored) {
    out.push_back(std::move(row.participation));
  }
  return out;
}

std::vector<records::AccordQuorumEvidence> accord_quorum_evidence_of(
    const FederationDirectory& directory, const std::vector<StoredProposalPosition>& rows) {
  std::vector<records::AccordQuorumEvidence> bundles;
  bundles.reserve(rows.size());
  for (const StoredProposalPosition& row : rows) {
    records::AccordQuorumEvidence bundle;
    bundle.proposal = row.stored.proposal;
    bundle.participations =
        signed_participations_of(directory, compute_proposal_digest(row.stored.proposal));
    // Orders participations by member so that the bundle does not depend on how the directory
    // lists different members. Several rows of one member keep their relative order.
    std::stable_sort(
        bundle.participations.begin(), bundle.participations.end(),
        [](const records::AccordParticipation& a, const records::AccordParticipation& b) {
          return a.member_id < b.member_id;
        });
    bundle.evidence_at = row.evidence_at;
    bundle.authority_signature = row.stored.authority_signature;
    bundles.push_back(std::move(bundle));
  }
  return bundles;
}

}  // namespace fenra::federation::accord
