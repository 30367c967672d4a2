/*
 * Builds the two records in memory without storing them, with fixed action and times so that cases
 * differ only in what they pass. A vote copies its family and window from the proposal and carries
 * its digest, so the proposal must be final before accord_vote is called.
 */
#pragma once

// The accord rows the store cases write: a proposal of one family under a nonce, and a holder's
// hybrid-signed vote on it.

#include <string>
#include <utility>

#include "federation/tests/membership/quorum_test_keys.hpp"
#include "fenra/federation/accord/accord_rows.hpp"
#include "fenra/federation/accord/evidence_admission.hpp"
#include "fenra/federation/accord/quorum_evidence.hpp"

namespace fenra::store::test {

inline records::AccordProposal accord_proposal(std::string family, std::string nonce,
                                               std::string payload = std::string(64, 'p')) {
  records::AccordProposal p;
  p.family_key_id = std::move(family);
  p.action = records::AccordAction::fire;
  p.nonce = std::move(nonce);
  p.window_until = "2026-06-08T00:00:00Z";
  p.prior_family_digest = std::string(64, '0');
  p.payload_sha256 = std::move(payload);
  return p;
}

inline records::AccordParticipation accord_vote(
    const federation::membership::test::HybridMember& holder, const records::AccordProposal& p,
    records::AccordVote choice) {
  records::AccordParticipation v;
  v.family_key_id = p.family_key_id;
  v.proposal_digest = federation::accord::compute_proposal_digest(p);
  v.member_id = holder.key_id();
  v.vote = choice;
  v.window_until = p.window_until;
  v.signed_at = "2026-06-01T10:00:00Z";
  // Signed last, because the signing text is made from v as filled so far; a field set after this
  // line could not be covered by the signature.
  v.signature = holder.share(federation::accord::participation_signing_text(v));
  return v;
}

}  // namespace fenra::store::test
