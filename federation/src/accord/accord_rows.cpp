/*
 * Turns accord proposals, participations and decisions into the column values a store writes,
 * after checking what must hold before a write. Timestamps go through one strict parser, and a
 * participation is matched to a roster seat and verified against its proposal before its row is
 * filled. Each prepared row carries both the serialized object and a hash of its content. Refusals
 * are thrown as FederationError, so a caller that gets a row back need not test it for failure.
 * The two directory lookups at the end, for an issued nonce and for the proposal a vote names, are
 * not run by the prepare functions.
 */
#include "fenra/federation/accord/accord_rows.hpp"

#include <cstdint>
#include <limits>

#include "fenra/base/json/writer.hpp"
#include "fenra/base/text.hpp"
#include "fenra/codecs/accord_decision.hpp"
#include "fenra/codecs/accord_evidence.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "fenra/federation/accord/accord_verify_error.hpp"
#include "fenra/federation/accord/evidence_admission.hpp"
#include "fenra/federation/accord/quorum_evidence.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/row_hash.hpp"

namespace fenra::federation::accord {

namespace {

using records::FederationError;

std::string quoted(std::string_view text) {
  return base::quoted_debug(text, base::DebugEscapes::kUnicodeControls);
}

// The signed text is rebuilt from the participation's own fields, so changing a signed field after
// signing makes this return false. A seat without a post-quantum key passes an absent key, not an
// empty one.
bool participation_signature_verifies(const records::AccordParticipation& participation,
                                      const records::ThresholdMember& seat) {
  std::optional<std::string_view> pqc_key;
  if (seat.mldsa65_public_key_base64) pqc_key = *seat.mldsa65_public_key_base64;
  return signature_verifies(participation.signature, participation_signing_text(participation),
                            seat.ed25519_public_key_base64, pqc_key);
}

// The first check the participation fails against its seat and the proposal, or none when it
// verifies.
std::optional<AccordVerifyError> participation_refusal(
    const records::AccordParticipation& participation, const records::ThresholdMember& seat,
    const records::AccordProposal& proposal) {
  namespace v = accord_verify_error;
  // The digest is recomputed from the proposal instead of being taken from a caller. The field
  // comparisons run before the signature check, and their order decides which error is reported
  // when several would fail.
  const std::string digest = compute_proposal_digest(proposal);
  if (participation.proposal_digest != digest) {
    return v::ProposalMismatch{digest, participation.proposal_digest};
  }
  if (proposal.family_key_id != participation.family_key_id) {
    return v::FamilyMismatch{proposal.family_key_id, participation.family_key_id};
  }
  // Object, signature and seat must name the same member. When verified_participation_seat calls
  // this, the seat was already chosen by the participation's member_id, so there only the
  // signature's id can differ.
  if (participation.member_id != participation.signature.member_id ||
      participation.member_id != seat.member_id) {
    return v::MemberMismatch{participation.member_id, participation.signature.member_id,
                             seat.member_id};
  }
  // A quorum of the one seat at threshold one: the only failure is no valid signature.
  if (!participation_signature_verifies(participation, seat)) {
    // The tally in evidence admission reports a bad signature with the same text, so both paths
    // read alike; keep the two in step.
    return v::Signature{"Insufficient { valid: 0, threshold: 1 }"};
  }
  return std::nullopt;
}

// Scans the codec's word table, so a column uses the spelling held there. A value the table lacks
// gives an empty string, not an exception.
template <typename E>
std::string word_of(E value) {
  for (const auto& entry : codecs::enum_words<E>.words) {
    if (entry.value == value) return std::string(entry.word);
  }
  return {};
}

}  // namespace

// The label tells the caller which field was bad, and the offending text is quoted into the
// message. Only a parse error is translated; other exceptions pass through unchanged.
base::Instant checked_accord_instant(std::string_view label, const std::string& text) {
  try {
    return base::parse_rfc3339_strict(text);
  } catch (const base::InstantParseError& error) {
    throw FederationError::invalid_argument("accord " + std::string(label) + " not RFC-3339 (" +
                                            quoted(text) + "): " + error.what());
  }
}

// Yields a stamp strictly later than the latest one, even when the clock stands still or runs
// back. With latest at 5,000,000 ns and now at 4,999,000 ns the result is 5,001,000 ns, one
// microsecond past the latest. Equal instants take the same branch.
base::Instant next_accord_stamp(const std::optional<base::Instant>& latest, base::Instant now) {
  if (!latest || *latest < now) return now;
  return base::Instant::from_unix_nanos(static_cast<std::int64_t>(latest->unix_nanos() + 1000));
}

// The parsed instant is thrown away: the call is there so that a proposal with a malformed window
// never gets a hash. The hash itself covers the proposal's codec value.
std::string accord_proposal_row_hash(const records::AccordProposal& proposal) {
  (void)checked_accord_instant("proposal.window_until", proposal.window_until);
  return records::compute_persist_row_hash(codecs::accord_proposal_value(proposal));
}

// The returned reference points into standing_roster, so the roster must outlive its use. Should
// two seats share an id, the first one is taken and the later one is not tried.
const records::ThresholdMember& verified_participation_seat(
    const records::AccordProposal& proposal, const records::AccordParticipation& participation,
    const std::vector<records::ThresholdMember>& standing_roster) {
  const records::ThresholdMember* seat = nullptr;
  for (const records::ThresholdMember& member : standing_roster) {
    if (member.member_id == participation.member_id) {
      seat = &member;
      break;
    }
  }
  if (seat == nullptr) {
    throw FederationError::invalid_argument("accord participation: member " +
                                            quoted(participation.member_id) +
                                            " is not in the standing roster (C3)");
  }
  // The stored refusal is an error object used as a value; it becomes an exception only here, with
  // its message embedded.
  if (std::optional<AccordVerifyError> refusal =
          participation_refusal(participation, *seat, proposal)) {
    throw FederationError::invalid_argument("accord participation verify failed (fail-closed): " +
                                            refusal->message());
  }
  (void)checked_accord_instant("participation.window_until", participation.window_until);
  (void)checked_accord_instant("participation.signed_at", participation.signed_at);
  return *seat;
}

// Unlike the proposal hash, this checks no timestamps. prepare_accord_participation_row has the
// seat, the signature and both instants verified before it calls this.
std::string accord_participation_row_hash(const records::AccordParticipation& participation) {
  return records::compute_persist_row_hash(codecs::accord_participation_value(participation));
}

AccordProposalColumns prepare_accord_proposal_row(
    const records::AccordProposal& proposal,
    const std::optional<base::json::Value>& authority_signature, base::Instant created_at) {
  AccordProposalColumns row;
  // Parsing the window first means a malformed one throws before the proposal is digested or
  // serialized.
  row.window_until = checked_accord_instant("proposal.window_until", proposal.window_until);
  row.proposal_digest = compute_proposal_digest(proposal);
  row.family_key_id = proposal.family_key_id;
  row.action = word_of(proposal.action);
  row.nonce = proposal.nonce;
  row.prior_family_digest = proposal.prior_family_digest;
  row.payload_sha256 = proposal.payload_sha256;
  row.proposal_json = codecs::write_accord_proposal(proposal);
  // Without an authority signature the column keeps its default, so absence is not written as a
  // JSON value.
  if (authority_signature)
    row.authority_signature = base::json::write_compact(*authority_signature);
  row.persist_row_hash = accord_proposal_row_hash(proposal);
  row.created_at = created_at;
  return row;
}

AccordParticipationColumns prepare_accord_participation_row(
    const records::StoredAccordProposal& stored, const records::AccordParticipation& participation,
    const std::vector<records::ThresholdMember>& standing_roster, base::Instant server_arrival_at) {
  // Verification comes before the first column is filled, and the seat refers into the caller's
  // roster for the rest of the function.
  const records::ThresholdMember& seat =
      verified_participation_seat(stored.proposal, participation, standing_roster);
  AccordParticipationColumns row;
  row.proposal_digest = participation.proposal_digest;
  row.member_id = participation.member_id;
  // The key is copied from the roster seat, since the participation's own fields are only claims.
  // The row thus keeps the Ed25519 key the vote was verified against, even if the roster changes
  // later.
  row.pinned_pubkey = seat.ed25519_public_key_base64;
  row.vote = word_of(participation.vote);
  row.window_until =
      checked_accord_instant("participation.window_until", participation.window_until);
  row.signed_at = checked_accord_instant("participation.signed_at", participation.signed_at);
  // Arrival time is supplied by the caller, while signed_at above is the signer's own statement;
  // the two are not compared here.
  row.server_arrival_at = server_arrival_at;
  row.participation_json = codecs::write_accord_participation(participation);
  row.persist_row_hash = accord_participation_row_hash(participation);
  return row;
}

CheckedAccordDecision checked_accord_decision(const records::AccordDecision& decision) {
  CheckedAccordDecision checked;
  checked.window_until =
      checked_accord_instant("decision.proposal.window_until", decision.proposal.window_until);
  // Counts are unsigned 64-bit but the store's integers are signed. 9223372036854775807 passes,
  // and 9223372036854775808 is refused instead of turning negative in a cast.
  const auto fits = [](std::string_view field, std::uint64_t count) {
    if (count > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw FederationError::invalid_argument("accord decision." + std::string(field) +
                                              " out of the store's integer range (" +
                                              std::to_string(count) + ")");
    }
  };
  fits("yes", decision.yes);
  fits("no", decision.no);
  fits("abstain", decision.abstain);
  checked.proposal_digest = compute_proposal_digest(decision.proposal);
  // One value feeds both the JSON text and the hash, so the two cannot describe different content.
  // The text must be written first, because the value is then moved into the hash call.
  base::json::Value value =
      codecs::detail::record_value(codecs::fields<records::AccordDecision>, decision);
  checked.decision_json = base::json::write_compact(value);
  checked.persist_row_hash = records::compute_persist_row_hash(std::move(value));
  return checked;
}

// Builds the error without throwing it, leaving the throw to the caller that found the differing
// record.
records::FederationError accord_decision_conflict(std::string_view proposal_digest) {
  return FederationError::conflict("accord decision for proposal " + std::string(proposal_digest) +
                                   "; already recorded with different content (M2 — immutable)");
}

void require_issued_nonce(const FederationDirectory& directory,
                          const records::AccordProposal& proposal) {
  // The nonce is looked up together with the proposal's family, so the question is whether it was
  // issued for that family.
  if (!directory.accord_nonce_issued(proposal.family_key_id, proposal.nonce)) {
    throw records::FederationError::invalid_argument("accord proposal nonce " + proposal.nonce +
                                                     " not issued for family " +
                                                     proposal.family_key_id + " (M4 fail-closed)");
  }
}

records::StoredAccordProposal proposal_of_participation(
    const FederationDirectory& directory, const records::AccordParticipation& participation) {
  // The lookup trusts the digest the participation claims; participation_refusal later compares
  // that claim with a digest recomputed from the proposal.
  std::optional<records::StoredAccordProposal> stored =
      directory.get_accord_proposal(participation.proposal_digest);
  if (!stored) {
    throw records::FederationError::invalid_argument(
        "accord participation references unknown proposal " + participation.proposal_digest);
  }
  return std::move(*stored);
}

}  // namespace fenra::federation::accord
