/*
 * Checks accord votes and derives role withdrawals from them. A tally verifies each vote against
 * its seat's keys, and a strict majority of YES over the resolved seats authorizes an action. A
 * proposal holds just a digest of its action, so derivation hashes the candidate withdrawals of
 * each held key and looks for a match. Admission of replicated evidence tallies again before its
 * first write, stores the proposal and votes, and then projects withdrawals from what was stored.
 * Local checks and rebuilding go through the same projection step, so they share one test of
 * authority.
 */
#include "fenra/federation/accord/evidence_admission.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/federation/accord/bootstrap_anchor.hpp"
#include "fenra/federation/accord/quorum_evidence.hpp"
#include "fenra/federation/admission/envelope_readers.hpp"
#include "fenra/federation/admission/role_admissions.hpp"
#include "fenra/federation/membership/quorum_signatures.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/hybrid_verify.hpp"
#include "fenra/records/served_record.hpp"
#include "fenra/records/threshold_member.hpp"
#include "fenra/records/withdrawal.hpp"

namespace fenra::federation::accord {

namespace {

using records::FederationError;
namespace fe = records::federation_error;

// The label the accord-roster guard names in its refusals, shared by every accord tally here.
constexpr std::string_view kAuthorityLabel = "canonical_withdraw_authority";

// The whole key feed in one read: derivation compares every record held.
constexpr std::uint32_t kEveryRow = 4294967295U;

// A view without a copy: the text must outlive the returned span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// These words go into the signed text, so changing one invalidates signatures already made over
// that vote.
std::string_view vote_word(records::AccordVote vote) {
  switch (vote) {
    case records::AccordVote::yes:
      return "yes";
    case records::AccordVote::no:
      return "no";
    case records::AccordVote::abstain:
      return "abstain";
  }
  // A value outside the three enumerators reads as abstain, so it can never be signed text for a
  // YES.
  return "abstain";
}

// Escapes double quotes and backslashes, so a"b prints as "a\"b". Other characters, control ones
// included, pass through unchanged.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// `["a", "b"]`: the live set as the refusal reasons print it.
std::string bracketed(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted(ids[i]);
  }
  return out + "]";
}

bool hybrid_verifies(const records::KeyRecord& member, const records::ThresholdSignature& signature,
                     std::string_view text) {
  std::optional<std::string_view> pqc_key;
  if (member.pubkey_ml_dsa_65_base64) pqc_key = *member.pubkey_ml_dsa_65_base64;
  return signature_verifies(signature, text, member.pubkey_ed25519_base64, pqc_key);
}

// The quorum policy check of a threshold M of N holders; nullopt when valid, else the policy
// error in its debug form.
std::optional<std::string> quorum_policy_error(std::uint64_t m, std::uint64_t n) {
  if (const auto error = membership::check_quorum_policy(m, n)) return error->diagnostic();
  return std::nullopt;
}

// The declared seats that resolve to key records here, in declared order. A failed lookup is
// thrown unchanged.
std::vector<records::KeyRecord> resolve_roster(const FederationDirectory& directory,
                                               std::span<const std::string> declared_seats) {
  std::vector<records::KeyRecord> roster;
  for (const std::string& seat : declared_seats) {
    // A seat with no held record is skipped, which lowers the majority base: 5 declared seats with
    // 4 held give n = 4 and a threshold of 3.
    if (auto record = directory.lookup_public_key(seat)) roster.push_back(std::move(*record));
  }
  return roster;
}

// Being noreturn lets callers use the stored proposal or the tally right after a failed check has
// been ruled out, with no further branch.
[[noreturn]] void authority_invalid(std::string_view target_key_id, std::string reason) {
  throw admission::canonical_withdrawal_authority_refusal(std::string(target_key_id),
                                                          std::move(reason));
}

[[noreturn]] void evidence_unverified(const std::string& digest, std::string reason) {
  throw FederationError(
      FederationError::Payload(fe::AccordEvidenceUnverified{digest, std::move(reason)}));
}

// Used for a bundle refused by its shape, before any signature work, whereas evidence_unverified
// covers content that was examined and does not authorize. The two counts let a reader see which
// limit was passed.
[[noreturn]] void carrier_malformed(const std::string& digest, std::size_t participations,
                                    std::size_t seats, std::string reason) {
  throw FederationError(FederationError::Payload(
      fe::AccordEvidenceCarrierMalformed{digest, participations, seats, std::move(reason)}));
}

std::string family_reason(std::string_view family_key_id) {
  return "proposal family_key_id " + std::string(family_key_id) +
         " is not the HUMANITY_ACCORD family " + std::string(kHumanityAccordFamily);
}

std::string policy_reason(std::uint64_t n, const std::string& error) {
  return "accord roster quorum policy invalid (" + std::to_string(n) + " holders): " + error;
}

// Canonical withdrawals have their own lookup, apart from those of other roles, so the role
// decides which one is asked. The write in project_role_withdrawal must split the same way.
bool tombstone_exists(const FederationDirectory& directory, std::string_view role,
                      std::string_view key_id) {
  if (role == "canonical") return directory.lookup_canonical_withdrawal(key_id).has_value();
  return directory.lookup_role_withdrawal(role, key_id).has_value();
}

// Matches the space and the ASCII range from tab (9) to carriage return (13). Spelling it out
// avoids the locale and the negative char values that std::isspace brings in.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

// The strict policy decides what a missing post-quantum half means; this function just passes the
// absence on. Only HybridVerifyError becomes false, so an unrelated failure still reaches the
// caller instead of looking like a bad signature.
bool signature_verifies(const records::ThresholdSignature& signature, std::string_view text,
                        std::string_view ed25519_pubkey_base64,
                        std::optional<std::string_view> mldsa65_pubkey_base64) {
  std::optional<std::string_view> pqc_signature;
  if (signature.mldsa65_signature_base64) pqc_signature = *signature.mldsa65_signature_base64;
  try {
    records::verify_hybrid_signature(
        {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()},
        signature.ed25519_signature_base64, pqc_signature, ed25519_pubkey_base64,
        mldsa65_pubkey_base64, records::HybridPolicy::strict(), std::nullopt);
    return true;
  } catch (const records::HybridVerifyError&) {
    return false;
  }
}

// This is the exact text a member signs. Labels, line order and the missing newline after
// signed_at are all part of it, and changing any of them breaks existing signatures. Timestamps go
// in as received, so two spellings of the same instant sign differently.
std::string participation_signing_text(const records::AccordParticipation& participation) {
  std::string text = "fenra.accord_participation.v1\n";
  text += "family_key_id=" + participation.family_key_id + "\n";
  text += "proposal_digest=" + participation.proposal_digest + "\n";
  text += "member_id=" + participation.member_id + "\n";
  // A constant line, not read from a field: each signature made over this text states it, whatever
  // the vote.
  text += "proof_of_life=true\n";
  text += "vote=" + std::string(vote_word(participation.vote)) + "\n";
  text += "window_until=" + participation.window_until + "\n";
  text += "signed_at=" + participation.signed_at;
  return text;
}

// The tally is all or nothing: the first bad entry returns its error and discards the votes
// counted so far. One invalid vote therefore fails a bundle that would otherwise hold a majority.
std::variant<LiveTally, AccordVerifyError> tally_live_quorum(
    const records::AccordProposal& proposal,
    std::span<const records::AccordParticipation> participations,
    std::span<const records::KeyRecord> roster) {
  namespace ve = accord_verify_error;
  LiveTally tally;
  // No votes is a valid, all-zero tally and not an error. The callers here need at least 1 YES, so
  // it still authorizes nothing.
  if (participations.empty()) return tally;
  const std::string digest = compute_proposal_digest(proposal);
  for (const records::AccordParticipation& participation : participations) {
    // The seat is found first, because the later checks need its keys and a vote from outside the
    // roster has none to verify against.
    const auto member = std::find_if(
        roster.begin(), roster.end(),
        [&](const records::KeyRecord& record) { return record.key_id == participation.member_id; });
    if (member == roster.end()) return ve::NotInStandingRoster{participation.member_id};
    if (participation.proposal_digest != digest) {
      return ve::ProposalMismatch{digest, participation.proposal_digest};
    }
    if (participation.family_key_id != proposal.family_key_id) {
      return ve::FamilyMismatch{proposal.family_key_id, participation.family_key_id};
    }
    // The seat was found by this same id, so its half cannot differ here; the live part of the
    // test is that the signature names the same member as the vote.
    if (participation.member_id != participation.signature.member_id ||
        participation.member_id != member->key_id) {
      return ve::MemberMismatch{participation.member_id, participation.signature.member_id,
                                member->key_id};
    }
    if (!hybrid_verifies(*member, participation.signature,
                         participation_signing_text(participation))) {
      return ve::Signature{"Insufficient { valid: 0, threshold: 1 }"};
    }
    // A second vote by one seat is an error, not a vote to ignore, even when it repeats the first.
    // Otherwise one seat could be counted twice towards the majority.
    if (std::find(tally.live_set.begin(), tally.live_set.end(), participation.member_id) !=
        tally.live_set.end()) {
      return ve::DuplicateParticipant{participation.member_id};
    }
    // The live set takes in each verified voter, including NO and ABSTAIN, so it can be longer
    // than the YES count printed beside it in refusals.
    tally.live_set.push_back(participation.member_id);
    switch (participation.vote) {
      case records::AccordVote::yes:
        ++tally.yes;
        break;
      case records::AccordVote::no:
        ++tally.no;
        break;
      case records::AccordVote::abstain:
        ++tally.abstain;
        break;
    }
  }
  return tally;
}

// Gives the hex SHA-256 of a small canonical JSON object that proposals commit to. Withdrawing k1
// hashes {"op":"withdraw_canonical","target_key_id":"k1"}. Canonical form sorts the members, so
// the order of the set calls does not matter.
std::string canonical_withdrawal_payload(std::string_view action, std::string_view target_key_id,
                                         std::optional<std::string_view> successor_key_id) {
  base::json::Object payload;
  payload.set("op", base::json::Value(action));
  payload.set("target_key_id", base::json::Value(target_key_id));
  // Without a successor the member is left out, not written as null. The two would hash
  // differently, and signers must have hashed the same form.
  if (successor_key_id) payload.set("successor_key_id", base::json::Value(*successor_key_id));
  std::string canonical;
  try {
    canonical = base::json::jcs_canonicalize(base::json::Value(std::move(payload)));
  } catch (const std::exception& error) {
    throw FederationError::backend("canonicalize canonical-withdrawal payload: " +
                                   std::string(error.what()));
  }
  return base::hex_encode(crypto::sha256(bytes_of(canonical)));
}

// Runs from the cheapest evidence to the most costly: roster guard, stored proposal, family,
// payload, signatures, majority. A failed step throws, so returning at all means authorized. The
// result is the digest recomputed from the stored proposal.
std::string verify_canonical_withdraw_authority(const FederationDirectory& directory,
                                                std::string_view proposal_digest,
                                                std::string_view action,
                                                std::string_view target_key_id,
                                                std::optional<std::string_view> successor_key_id,
                                                std::span<const std::string> declared_seats) {
  admission::resolve_accord_holder_roster(directory, kAuthorityLabel, declared_seats);
  const auto stored = directory.get_accord_proposal(proposal_digest);
  if (!stored) {
    authority_invalid(target_key_id, "no stored accord proposal for digest " +
                                         std::string(proposal_digest) +
                                         " — the quorum evidence does not exist in persist's "
                                         "own state");
  }
  const records::AccordProposal& proposal = stored->proposal;
  if (proposal.family_key_id != kHumanityAccordFamily) {
    authority_invalid(target_key_id, family_reason(proposal.family_key_id));
  }
  const std::string expected =
      canonical_withdrawal_payload(action, target_key_id, successor_key_id);
  // Ties the votes to one exact operation. Approval to withdraw k1 cannot be used for k2, nor for
  // a supersede of k1, because action, target and successor all enter the digest.
  if (proposal.payload_sha256 != expected) {
    authority_invalid(target_key_id, "proposal payload_sha256 (" + proposal.payload_sha256 +
                                         ") does not commit to the canonical `" +
                                         std::string(action) + "` payload for target " +
                                         std::string(target_key_id) + " (expected " + expected +
                                         ") — the quorum did not authorize THIS operation");
  }
  const std::vector<records::KeyRecord> roster = resolve_roster(directory, declared_seats);
  // Votes read back from the directory are still verified one by one in the tally, so being stored
  // does not count as proof.
  const std::vector<records::AccordParticipation> participations =
      signed_participations_of(directory, proposal_digest);
  auto counted = tally_live_quorum(proposal, participations, roster);
  if (const auto* error = std::get_if<AccordVerifyError>(&counted)) {
    authority_invalid(target_key_id,
                      "live-quorum tally failed (fail-closed): " + debug_text(*error));
  }
  const LiveTally& tally = std::get<LiveTally>(counted);
  const std::uint64_t n = roster.size();
  // A strict majority of the resolved seats, not of those who voted: 5 seats need 3, and 4 also
  // need 3. Two YES and no other votes among 5 seats therefore fall short. With no seats the
  // threshold is 1, which nobody can meet.
  const std::uint64_t threshold = n / 2 + 1;
  if (const auto policy = quorum_policy_error(threshold, n)) {
    authority_invalid(target_key_id, policy_reason(n, *policy));
  }
  if (tally.yes < threshold) {
    authority_invalid(target_key_id,
                      "insufficient accord quorum: " + std::to_string(tally.yes) +
                          " YES vote(s) among the live set " + bracketed(tally.live_set) +
                          ", but a canonical withdraw/supersede requires a strict majority of the "
                          "accord family (>= " +
                          std::to_string(threshold) + " of " + std::to_string(n) + ")");
  }
  return compute_proposal_digest(proposal);
}

// Lists the (action, role) pairs that could name this key. The first two are offered for each
// record, even one that does not claim those roles. With identity_type "canonical, agent" and
// roles holding "relay", the result adds withdraw_role:agent and withdraw_role:relay.
std::vector<std::pair<std::string, std::string>> withdrawal_candidates(
    const records::KeyRecord& record) {
  std::vector<std::pair<std::string, std::string>> candidates = {
      {"withdraw_canonical", "canonical"}, {"withdraw_infra_attest", "infra:attest"}};
  std::vector<std::string> roles;
  // The view walks the comma-separated text in place, so the record must stay alive during the
  // loop; accepted items are copied into roles.
  std::string_view rest = record.identity_type;
  while (true) {
    const std::size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    while (!item.empty() && is_space(item.front())) item.remove_prefix(1);
    while (!item.empty() && is_space(item.back())) item.remove_suffix(1);
    // Blank items are dropped, so "a, ,b" yields a and b.
    if (!item.empty()) roles.emplace_back(item);
    // The last item has no comma after it: substr has then taken the whole rest, and the loop must
    // end before the prefix is cut.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  roles.insert(roles.end(), record.roles.begin(), record.roles.end());
  // unique removes just adjacent equals, so it needs the sort. A role found in both identity_type
  // and roles then gives one candidate.
  std::sort(roles.begin(), roles.end());
  roles.erase(std::unique(roles.begin(), roles.end()), roles.end());
  for (const std::string& role : roles) {
    // These two already have their own action words above. A generic withdraw_role: spelling for
    // them would not match what withdrawal_action produces.
    if (role == "canonical" || role == "infra:attest") continue;
    candidates.emplace_back("withdraw_role:" + role, role);
  }
  return candidates;
}

// Returns whether this proposal authorizes the withdrawal, not whether something was written: it
// is also true when the tombstone already stood.
bool project_role_withdrawal(const FederationDirectory& directory, std::string_view proposal_digest,
                             std::string_view action, std::string_view role,
                             std::string_view key_id, std::span<const std::string> declared_seats) {
  try {
    verify_canonical_withdraw_authority(directory, proposal_digest, action, key_id, std::nullopt,
                                        declared_seats);
  } catch (const FederationError& error) {
    // A decision that does not authorize is a negative answer, so one short or foreign proposal
    // never blocks another committing to the same payload.
    if (error.kind_token() == "canonical_withdrawal_authority_invalid") return false;
    // Anything else, such as a failed directory read, is passed on, so that a fault is not
    // mistaken for a missing quorum.
    throw;
  }
  // Checked after authority, so an existing tombstone does not make an unrelated proposal look
  // authorizing. The record already there is kept along with the proposal digest it was written
  // with.
  if (tombstone_exists(directory, role, key_id)) return true;
  if (role == "canonical") {
    directory.record_canonical_withdrawal(key_id, std::nullopt, proposal_digest);
  } else {
    directory.record_role_withdrawal(role, key_id, std::nullopt, proposal_digest);
  }
  return true;
}

// The result is hashed into the payload, so it must agree letter for letter with the actions in
// withdrawal_candidates. If they drifted apart, this local check and the derivation from evidence
// would look for different proposals.
std::string withdrawal_action(std::string_view role) {
  if (role == "canonical") return "withdraw_canonical";
  if (role == "infra:attest") return "withdraw_infra_attest";
  return "withdraw_role:" + std::string(role);
}

// True means this call found an authorizing proposal for a role that had no tombstone yet. False
// covers two cases a caller cannot tell apart here: already withdrawn, or no proposal with a
// sufficient quorum.
bool check_role_withdrawal_authority(const FederationDirectory& directory, std::string_view role,
                                     std::string_view key_id,
                                     std::span<const std::string> declared_seats) {
  if (tombstone_exists(directory, role, key_id)) return false;
  const std::string action = withdrawal_action(role);
  const std::string payload = canonical_withdrawal_payload(action, key_id, std::nullopt);
  // Oldest first: a short or foreign proposal is skipped, the first that authorizes writes.
  for (const records::StoredAccordProposal& stored :
       directory.list_accord_proposals_by_payload(payload)) {
    // The first success ends the search, so later proposals with the same payload are not tallied.
    if (project_role_withdrawal(directory, compute_proposal_digest(stored.proposal), action, role,
                                key_id, declared_seats)) {
      return true;
    }
  }
  return false;
}

// The payload digest cannot be turned back into a target, so the held keys are the search space.
// Evidence about a key not held yet yields nothing until the derivation runs again with that key
// present.
std::vector<std::pair<std::string, std::string>> derive_role_withdrawals(
    const FederationDirectory& directory, std::span<const std::string> declared_seats,
    const records::AccordQuorumEvidence& evidence) {
  // The keys are read into a list before the loop, which may write withdrawals as it goes.
  const std::vector<records::ServedKeyRecord> keys =
      directory.list_signed_key_records_since(std::nullopt, kEveryRow);
  const std::string digest = compute_proposal_digest(evidence.proposal);
  std::vector<std::pair<std::string, std::string>> projected;
  for (const records::ServedKeyRecord& served : keys) {
    const records::KeyRecord& record = served.record;
    for (const auto& [action, role] : withdrawal_candidates(record)) {
      // The digest comparison comes first, so the costly signature tally runs just for a matching
      // candidate. No candidate carries a supersede action or a successor, so supersede proposals
      // are not projected from here.
      if (canonical_withdrawal_payload(action, record.key_id, std::nullopt) !=
          evidence.proposal.payload_sha256) {
        continue;
      }
      if (project_role_withdrawal(directory, digest, action, role, record.key_id, declared_seats)) {
        projected.emplace_back(role, record.key_id);
      }
    }
  }
  // Sorting by role and then key makes the result independent of the order in which keys were
  // read.
  std::sort(projected.begin(), projected.end());
  projected.erase(std::unique(projected.begin(), projected.end()), projected.end());
  return projected;
}

// Replays the listed evidence against the keys held now, which picks up withdrawals whose key
// arrived after its evidence. Running it again leaves existing tombstones alone, and the result
// includes those as well as new ones.
std::vector<std::pair<std::string, std::string>> rematerialize_role_withdrawals(
    const FederationDirectory& directory) {
  // Seats come from the seed state in force at the time of the call, not from the one under which
  // the evidence was first admitted.
  const std::vector<std::string> declared_seats = accord_holder_bootstrap_anchor();
  std::vector<std::pair<std::string, std::string>> standing;
  for (const records::AccordQuorumEvidence& evidence :
       directory.list_signed_accord_quorum_evidence_since(std::nullopt, kEveryRow)) {
    std::vector<std::pair<std::string, std::string>> derived =
        derive_role_withdrawals(directory, declared_seats, evidence);
    standing.insert(standing.end(), std::make_move_iterator(derived.begin()),
                    std::make_move_iterator(derived.end()));
  }
  // Several pieces of evidence can authorize the same withdrawal, so duplicates across them are
  // removed here, beyond what each derivation did for itself.
  std::sort(standing.begin(), standing.end());
  standing.erase(std::unique(standing.begin(), standing.end()), standing.end());
  return standing;
}

// All refusals about the evidence itself come before the first write, so refused evidence leaves
// no proposal, vote or nonce behind. The writes that follow are separate calls, and an exception
// between them can leave a partial admission.
records::AccordEvidenceAdmission admit_replicated_accord_evidence(
    const FederationDirectory& directory, std::span<const std::string> declared_seats,
    const records::AccordQuorumEvidence& evidence) {
  const records::AccordProposal& proposal = evidence.proposal;
  const std::vector<records::AccordParticipation>& participations = evidence.participations;
  const std::string digest = compute_proposal_digest(proposal);

  admission::resolve_accord_holder_roster(directory, kAuthorityLabel, declared_seats);

  if (proposal.family_key_id != kHumanityAccordFamily) {
    evidence_unverified(digest, family_reason(proposal.family_key_id));
  }

  // The seat limit bounds the duplicate scan below by the square of the seat count.
  if (participations.size() > declared_seats.size()) {
    carrier_malformed(digest, participations.size(), declared_seats.size(),
                      "a bundle cannot carry more participations than the accord roster has seats");
  }
  // The tally would also catch a repeated seat, but only after verifying signatures, and it would
  // be reported as unverified evidence instead of a malformed bundle.
  for (std::size_t i = 0; i < participations.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (participations[j].member_id == participations[i].member_id) {
        carrier_malformed(digest, participations.size(), declared_seats.size(),
                          "duplicate participation for seat " + participations[i].member_id +
                              " — a bundle carries at most one entry per member_id");
      }
    }
  }

  const std::vector<records::KeyRecord> roster = resolve_roster(directory, declared_seats);
  auto counted = tally_live_quorum(proposal, participations, roster);
  if (const auto* error = std::get_if<AccordVerifyError>(&counted)) {
    evidence_unverified(digest, "live-quorum tally failed (fail-closed): " + debug_text(*error));
  }
  const LiveTally& tally = std::get<LiveTally>(counted);

  const std::uint64_t n = roster.size();
  const std::uint64_t threshold = n / 2 + 1;
  if (const auto policy = quorum_policy_error(threshold, n)) {
    evidence_unverified(digest, policy_reason(n, *policy));
  }
  // Only YES is compared; NO and ABSTAIN weigh as absence. The sender's verdict is never read.
  if (tally.yes < threshold) {
    evidence_unverified(
        digest, "insufficient accord quorum on RE-TALLY: " + std::to_string(tally.yes) +
                    " YES vote(s) among the live set " + bracketed(tally.live_set) +
                    ", but replicated accord evidence is admitted only at a strict majority of "
                    "the accord family (>= " +
                    std::to_string(threshold) + " of " + std::to_string(n) +
                    ") — the sender's own verdict is not consulted");
  }

  // The effect is decided before the first write: it describes the directory as found.
  const bool novel_proposal = !directory.get_accord_proposal(digest).has_value();
  const std::vector<records::AccordParticipation> stored =
      signed_participations_of(directory, digest);
  std::uint64_t novel_participations = 0;
  for (const records::AccordParticipation& participation : participations) {
    // Whole participations are compared, not just member ids, so a different vote or signature
    // from a seat already on record counts as new.
    if (std::find(stored.begin(), stored.end(), participation) == stored.end()) {
      ++novel_participations;
    }
  }
  // If the proposal is held with 2 of the bundle's 3 votes, one vote is new and the effect is
  // Supplied with false and 1. Only when nothing is new is it a duplicate.
  const bool duplicate = !novel_proposal && novel_participations == 0;

  // A replay writes again with the same content, which completes an earlier admission that
  // stopped half way. The nonce was issued by the originating node; the store accepts only
  // proposals whose nonce it holds as issued.
  directory.issue_accord_nonce(proposal.family_key_id, proposal.nonce);
  // The proposal goes in ahead of its votes, since proposal_of_participation refuses a vote whose
  // proposal is not held.
  directory.put_accord_proposal(proposal, evidence.authority_signature);
  std::vector<records::ThresholdMember> standing;
  standing.reserve(roster.size());
  for (const records::KeyRecord& record : roster) {
    // The role is left empty because participation checks match a seat by id and keys and do not
    // look at the role.
    standing.push_back({record.key_id, std::nullopt, record.pubkey_ed25519_base64,
                        record.pubkey_ml_dsa_65_base64});
  }
  for (const records::AccordParticipation& participation : participations) {
    directory.put_accord_participation(participation, standing);
  }

  records::AccordEvidenceAdmission report;
  report.proposal_digest = digest;
  // These figures come from the tally made here, so they can differ from what the sender believed,
  // for instance when fewer seats are held.
  report.yes = tally.yes;
  report.threshold = threshold;
  report.roster_size = n;
  if (duplicate) {
    report.effect = records::AccordEffectDuplicate{};
  } else {
    report.effect = records::AccordEffectSupplied{novel_proposal, novel_participations};
  }
  // This must follow the writes: the projection reads the proposal and votes back from the
  // directory, not from the bundle, and would refuse if they were not stored yet.
  report.withdrawals_projected = derive_role_withdrawals(directory, declared_seats, evidence);
  return report;
}

}  // namespace fenra::federation::accord
