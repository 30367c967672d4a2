#pragma once

// The checks and derived values of an accord proposal, participation or decision row that every
// store computes the same way before it writes: the RFC 3339 fields, the participation's
// standing-roster seat and its verification, the row hashes, the monotone arrival stamps and the
// prepared column values. A store keeps only the storing (and its own rendering of instants).
//
// Threads: pure functions, except the two directory reads named below.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/records/accord_evidence.hpp"
#include "fenra/records/accord_store.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/threshold_member.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::accord {

// The instant `text` names; `label` is the member's path ("proposal.window_until"). Refuses
// (FederationError, invalid argument) "accord {label} not RFC-3339 ({text quoted}): {error}".
base::Instant checked_accord_instant(std::string_view label, const std::string& text);

// The arrival stamp of a new row: `now`, or one microsecond after `latest` when the latest
// stored stamp is not earlier than `now`, so the stamps of one table never go backwards.
base::Instant next_accord_stamp(const std::optional<base::Instant>& latest, base::Instant now);

// The proposal's row hash; its window_until is checked first (refusal as above).
std::string accord_proposal_row_hash(const records::AccordProposal& proposal);

// The seat of the standing roster a participation is admitted under, once it verifies: the
// member is a seat ("accord participation: member {id} is not in the standing roster (C3)"),
// the participation names `proposal` and its family, is signed in the seat's name, and its
// bound hybrid signature verifies with the seat's keys, else "accord participation verify failed
// (fail-closed): {reason}"; then its window_until and signed_at must be RFC 3339. Refusals are
// FederationError, invalid argument.
const records::ThresholdMember& verified_participation_seat(
    const records::AccordProposal& proposal, const records::AccordParticipation& participation,
    const std::vector<records::ThresholdMember>& standing_roster);

// Refuses (FederationError, invalid argument) a proposal whose nonce `directory` has not issued
// for its family: "accord proposal nonce {nonce} not issued for family {family} (M4 fail-closed)".
void require_issued_nonce(const federation::FederationDirectory& directory,
                          const records::AccordProposal& proposal);

// The stored proposal a participation names, read through `directory`; refuses (FederationError,
// invalid argument) "accord participation references unknown proposal {digest}".
records::StoredAccordProposal proposal_of_participation(
    const federation::FederationDirectory& directory,
    const records::AccordParticipation& participation);

// The participation's row hash.
std::string accord_participation_row_hash(const records::AccordParticipation& participation);

// The column values of one stored proposal, in column order. The JSON texts are compact; the
// authority signature is none for a NULL column.
struct AccordProposalColumns {
  std::string proposal_digest;
  std::string family_key_id;
  std::string action;  // the action's word
  std::string nonce;
  base::Instant window_until;
  std::string prior_family_digest;
  std::string payload_sha256;
  std::string proposal_json;
  std::optional<std::string> authority_signature;
  std::string persist_row_hash;
  base::Instant created_at;
};

// The columns of `proposal` stored with `authority_signature` at `created_at`. Refuses a
// window_until that is not RFC 3339 as checked_accord_instant() does.
AccordProposalColumns prepare_accord_proposal_row(
    const records::AccordProposal& proposal,
    const std::optional<base::json::Value>& authority_signature, base::Instant created_at);

// The column values of one stored participation, in column order; pinned_pubkey is the roster
// seat's Ed25519 key, the holder's identity in the store.
struct AccordParticipationColumns {
  std::string proposal_digest;
  std::string member_id;
  std::string pinned_pubkey;
  std::string vote;  // the vote's word
  base::Instant window_until;
  base::Instant signed_at;
  base::Instant server_arrival_at;
  std::string participation_json;
  std::string persist_row_hash;
};

// The columns of `participation` arriving at `server_arrival_at`, once it verifies against the
// standing roster and the stored proposal it names (verified_participation_seat(), whose
// refusals pass up unchanged). Nothing is read or written.
AccordParticipationColumns prepare_accord_participation_row(
    const records::StoredAccordProposal& stored, const records::AccordParticipation& participation,
    const std::vector<records::ThresholdMember>& standing_roster, base::Instant server_arrival_at);

// What every store derives from a decision before it writes it, once the decision passes the
// checks: its proposal's window_until is RFC 3339 (refusal as above, label
// "decision.proposal.window_until") and each count fits a signed 64-bit column, else
// (FederationError, invalid argument) "accord decision.{field} out of the store's integer range
// ({count})". A stored decision is immutable: the same row hash again is a no-op, another one
// under the digest the conflict accord_decision_conflict() gives.
struct CheckedAccordDecision {
  std::string proposal_digest;
  base::Instant window_until;
  std::string decision_json;  // compact, fields in declaration order
  std::string persist_row_hash;
};
CheckedAccordDecision checked_accord_decision(const records::AccordDecision& decision);

// FederationError (conflict) "accord decision for proposal {digest}; already recorded with
// different content (M2 — immutable)".
records::FederationError accord_decision_conflict(std::string_view proposal_digest);

}  // namespace fenra::federation::accord
