#pragma once

// Admission of an accord quorum evidence bundle that a peer replicated to this node. The peer's
// word is never taken: the bundle is re-tallied against this node's own accord roster (the
// declared accord-holder seats that resolve to key records here), and only a strict-majority YES
// count lets the proposal and its votes into the store. The role-withdrawal tombstones the
// decision supports are then derived here, from the signed evidence, never received.
//
// Written once over FederationDirectory so that every backend runs the same checks in the same
// order with the same texts; a backend's apply_replicated_accord_evidence passes itself and its
// configured seats.
//
// The declared seats are a value the caller owns (a node setting, empty unless configured): an
// empty list refuses every bundle as "no constitutional root yet", which is the fail-closed
// answer for a node that declares no accord holders.
//
// Threads: the caller's. No state and no lock of its own; each directory operation takes what
// it needs for itself, and the reads and writes are separate operations, not one transaction
// (a replay of the same bundle completes an admission that stopped half way).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "fenra/federation/accord/accord_verify_error.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/accord_evidence.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/outcomes.hpp"

namespace fenra::federation::accord {

// The constitutional accord family; compared byte for byte.
inline constexpr std::string_view kHumanityAccordFamily = "duduzavo-dizivo";

// The text one holder signs for a vote: "fenra.accord_participation.v1" and a line feed, then
// family_key_id=, proposal_digest=, member_id=, proof_of_life=true, vote=, window_until=,
// signed_at= lines, joined by line feeds with none after the last.
std::string participation_signing_text(const records::AccordParticipation& participation);

// A vote's signature as a bound hybrid, both halves required: Ed25519 over `text` with the
// seat's key, ML-DSA-65 over `text` followed by the Ed25519 signature. A half, key or signature
// that is missing or does not decode does not verify.
bool signature_verifies(const records::ThresholdSignature& signature, std::string_view text,
                        std::string_view ed25519_pubkey_base64,
                        std::optional<std::string_view> mldsa65_pubkey_base64);

struct LiveTally {
  std::vector<std::string> live_set;  // member ids counted, in participation order
  std::uint64_t yes = 0;
  std::uint64_t no = 0;
  std::uint64_t abstain = 0;

  bool operator==(const LiveTally&) const = default;
};

// Counts the votes of `participations` against `roster` (key records). Every participation must
// name a roster member, match the proposal, carry that member's key id in its signature and
// verify as a bound hybrid (Ed25519 over the signing text, ML-DSA-65 over the text followed by the
// raw Ed25519 signature); one failing participation fails the whole tally. Every counted member
// joins the live set whatever its vote. The refusal is the first failing participation's, in
// its debug form where a refusal reason quotes it.
std::variant<LiveTally, AccordVerifyError> tally_live_quorum(
    const records::AccordProposal& proposal,
    std::span<const records::AccordParticipation> participations,
    std::span<const records::KeyRecord> roster);

// The payload digest an authorizing proposal commits to: lower-case hex SHA-256 of the RFC 8785
// canonical JSON of {"op": action, "target_key_id": target} (plus "successor_key_id" when one is
// named). A canonicalization failure throws FederationError::backend.
std::string canonical_withdrawal_payload(std::string_view action, std::string_view target_key_id,
                                         std::optional<std::string_view> successor_key_id);

// Whether the stored decision `proposal_digest` authorizes `action` on `target_key_id`, from this
// node's own rows only. Answers the digest recomputed from the stored proposal; refusals are
// CanonicalWithdrawalAuthorityInvalid, an empty or unresolvable seat list NoConstitutionalRootYet,
// directory errors pass unchanged. Reads only.
std::string verify_canonical_withdraw_authority(const FederationDirectory& directory,
                                                std::string_view proposal_digest,
                                                std::string_view action,
                                                std::string_view target_key_id,
                                                std::optional<std::string_view> successor_key_id,
                                                std::span<const std::string> declared_seats);

// (action, role) pairs a key record can be withdrawn under: canonical and infra:attest always,
// then "withdraw_role:<r>" for every other role it claims on either role surface, in byte order.
std::vector<std::pair<std::string, std::string>> withdrawal_candidates(
    const records::KeyRecord& record);

// True when the tombstone of (role, key) stands afterwards because decision `proposal_digest`
// authorizes it; writes the tombstone when it is missing. A decision that does not authorize
// answers false; any other error is thrown.
bool project_role_withdrawal(const FederationDirectory& directory, std::string_view proposal_digest,
                             std::string_view action, std::string_view role,
                             std::string_view key_id, std::span<const std::string> declared_seats);

// The action word an accord decision withdrawing `role` names: "withdraw_canonical",
// "withdraw_infra_attest", else "withdraw_role:<role>".
std::string withdrawal_action(std::string_view role);

// Projects the tombstone of (role, key) when a stored accord decision withdrawing that role from
// that key authorizes it, so a tombstone read that follows sees it. Looks the proposals up by the
// withdrawal payload and tries them oldest first. True only when it wrote the tombstone now;
// false when one already stood or no stored decision authorizes. Store errors are thrown.
bool check_role_withdrawal_authority(const FederationDirectory& directory, std::string_view role,
                                     std::string_view key_id,
                                     std::span<const std::string> declared_seats);

// The (role, key id) tombstones `evidence` supports among the key records held here, projected
// as a side effect; sorted by role then key id, without repeats.
std::vector<std::pair<std::string, std::string>> derive_role_withdrawals(
    const FederationDirectory& directory, std::span<const std::string> declared_seats,
    const records::AccordQuorumEvidence& evidence);

// Rebuilds the tombstones from every stored decision, against the declared accord seats: each
// evidence bundle the store serves derives its pairs as above. Writes only missing tombstones
// and answers every pair that stands, sorted by role then key id without repeats, so a second
// run answers the same list and writes nothing. Store errors are thrown.
std::vector<std::pair<std::string, std::string>> rematerialize_role_withdrawals(
    const FederationDirectory& directory);

// The whole body of apply_replicated_accord_evidence. Refusals (AccordEvidenceUnverified,
// AccordEvidenceCarrierMalformed, NoConstitutionalRootYet) are thrown before anything is
// written; a failure after the first write is thrown unchanged and leaves earlier rows in place.
records::AccordEvidenceAdmission admit_replicated_accord_evidence(
    const FederationDirectory& directory, std::span<const std::string> declared_seats,
    const records::AccordQuorumEvidence& evidence);

}  // namespace fenra::federation::accord
