/*
 * Decides whether one attestation row may enter the store, and in what form. admit_attestation
 * runs its checks in a fixed order: form checks on the row, then the attester's key, the
 * signatures, membership and placement, replay, and last the family rules. A refusal is thrown.
 * Otherwise the result is AlreadyHeld, for a row or retraction the directory already has, or Admit
 * with the finished row. The gate canonicalizes and completes its own copy of the row on the way,
 * so later steps rely on what earlier ones settled, and their order matters.
 */
#include "fenra/federation/admission/attestation_gate.hpp"

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "crossing/attestation_hybrid.hpp"
#include "crossing/crossing_fields.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/text.hpp"
#include "fenra/codecs/attestation.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/federation/admission/admission_failures.hpp"
#include "fenra/federation/admission/attestation_rules.hpp"
#include "fenra/federation/admission/attested_key.hpp"
#include "fenra/federation/admission/dimension_rules.hpp"
#include "fenra/federation/admission/no_moderator_gate.hpp"
#include "fenra/federation/admission/owner_binding_rules.hpp"
#include "fenra/federation/admission/row_checks.hpp"
#include "fenra/records/consent_policy.hpp"
#include "fenra/federation/admission/withdraws_rule.hpp"
#include "fenra/federation/consent/scope_tokens.hpp"
#include "fenra/federation/membership/membership_rows.hpp"
#include "fenra/federation/genesis/guards.hpp"
#include "fenra/federation/admission/row_type_report.hpp"
#include "fenra/federation/namespaces/scores_dimension_gate.hpp"
#include "fenra/federation/rules/attestation_binding.hpp"
#include "fenra/federation/rules/envelope_gate.hpp"
#include "fenra/federation/rules/local_attestation_envelope.hpp"
#include "fenra/federation/rules/media_source.hpp"
#include "fenra/federation/rules/refusals.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/storage_stable_envelope.hpp"

namespace fenra::federation::admission {
namespace {

using base::json::Value;
using records::Attestation;
using records::FederationError;
namespace fe = records::federation_error;
using attestation_admission::Admit;
using attestation_admission::AlreadyHeld;

constexpr std::string_view kWritePath = "put_attestation";
// Least cost of one write, in bytes of compact envelope JSON, so that many tiny rows still use up
// budget.
constexpr std::uint64_t kBudgetFloor = 1536;

// The span borrows the string's memory, so the text must outlive it, as the named local in
// settled_if_held does.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Gives a view into the envelope's own string, valid only while that Value is neither changed nor
// destroyed. A missing member, a member of another type and an envelope that is no object all read
// as nullopt, so a caller cannot tell them apart.
std::optional<std::string_view> string_member(const Value& envelope, std::string_view name) {
  if (!envelope.is_object()) return std::nullopt;
  const Value* value = envelope.find(name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string_view(value->as_string());
}

std::string quoted(std::string_view text) {
  return base::quoted_debug(text, base::DebugEscapes::kUnicodeControls);
}

// Subject ids are key ids or canonical-hash identities, both lower case and free of blanks.
void check_subject_ids(const Attestation& row) {
  for (const std::string& subject : row.subject_key_ids) {
    // The cast to unsigned matters: where char is signed, bytes from 0x80 up would be negative,
    // fall under the blank test and be refused. As written, "Key1" fails on 'K' (0x4b), "key 1"
    // fails on the space (0x20) and "key1" passes. An empty element is refused, while an empty
    // list passes because the loop does not run.
    const bool canonical =
        !subject.empty() && std::none_of(subject.begin(), subject.end(), [](char c) {
          const auto byte = static_cast<unsigned char>(c);
          return (byte >= 'A' && byte <= 'Z') || byte <= ' ' || byte == 0x7f;
        });
    if (!canonical) {
      throw FederationError::invalid_argument("subject_key_ids element " + quoted(subject) +
                                              " is not a canonical lower-case key id");
    }
  }
}

// A federation-tier re-offer whose JSON form the store already holds byte for byte. A failed
// lookup is no refusal: the full gate runs instead.
bool settled_if_held(const FederationDirectory& directory, const Attestation& row) {
  // The lookup goes by the SHA-256 of exactly these bytes, so a row that serializes differently in
  // even one byte is not found here and takes the full gate.
  const std::string bytes = codecs::write_attestation(row);
  const std::string hash = base::hex_encode(crypto::sha256(bytes_of(bytes)));
  std::optional<std::vector<std::uint8_t>> held;
  try {
    held = directory.lookup_signed_record_by_content_hash("Attestation", hash);
  } catch (const FederationError&) {
    return false;
  }
  // The stored bytes are compared too, not just the hash. Comparing lengths first is required:
  // std::equal walks the whole of `held` and would read past the end of a shorter `bytes`.
  return held && held->size() == bytes.size() &&
         std::equal(held->begin(), held->end(), bytes.begin(),
                    [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
}

// Charges one account per write: the sending peer's when the row was synced and the verdict for
// that peer is true, otherwise the attester's, with the dimension passed along. Budgets and trust
// gate are each optional, and a null pointer in the context turns that part off. This runs before
// the envelope and signature steps, so a row refused by those has still been charged.
void charge_budgets(const FederationDirectory& directory, const Attestation& row,
                    const AttestationWriteOrigin& origin, const AttestationGateContext& context) {
  if (row.attesting_key_id.empty()) return;
  if (context.budgets != nullptr) {
    // An envelope of 400 bytes costs 1536 and one of 5000 bytes costs 5000. The size is that of
    // the envelope as offered, since canonicalization comes later.
    const std::uint64_t cost = std::max<std::uint64_t>(
        kBudgetFloor, base::json::write_compact(row.attestation_envelope).size());
    const std::optional<std::string_view> dimension =
        string_member(row.attestation_envelope, "dimension");
    const auto* peer = std::get_if<write_origin::Synced>(&origin);
    if (peer != nullptr && context.budgets->peer_write_verdict(directory, peer->authenticated_peer_key_id)) {
      context.budgets->charge_peer_write(peer->authenticated_peer_key_id, cost);
    } else {
      context.budgets->charge_write(row.attesting_key_id, dimension, cost);
    }
  }
  // The attester is the key judged here even when the sending peer paid for the write.
  if (context.trust_gate != nullptr) trust_scoring_gate(context.trust_gate, row.attesting_key_id);
}

// Rewrites the envelope in place and then checks the rewritten form, which is the one that later
// steps verify and return. Views taken from the envelope before this call may no longer be valid
// after it.
void check_envelope_bytes(Attestation& row) {
  rules::canonicalize_envelope(row.attestation_envelope);
  records::ensure_storage_stable_envelope(row.attestation_envelope);
}

// Tests only that the text decodes. The decoded bytes are dropped, and their length is judged at
// the end of admit_attestation, where the value is decoded again.
void require_hex_column(std::string_view column, const std::string& value) {
  try {
    (void)base::hex_decode(value);
  } catch (const base::Error& error) {
    throw FederationError::invalid_argument(
        std::string(column) + " must be hex (the SQL backends bind it as bytes and cannot store " +
        quoted(value) + "): " + error.what());
  }
}

// A returned optional is always filled: an unknown attester is thrown as a refusal, and a failed
// lookup as an admission failure naming the step, which keeps a directory fault distinct from a
// missing key.
std::optional<records::KeyRecord> attesting_key(const FederationDirectory& directory,
                                                const Attestation& row) {
  std::optional<records::KeyRecord> record;
  try {
    record = directory.lookup_public_key(row.attesting_key_id);
  } catch (const FederationError& error) {
    throw admission_failure(AdmissionStep::AttestingIdentityType, error.what());
  }
  if (!record) throw rules::attester_does_not_exist(row.attesting_key_id);
  return record;
}

// True for a local row in which one of the listed subjects, as attester, takes something back, by
// a `withdraws` or by a dimension starting with consent:state:revoked. admit_attestation verifies
// the signatures of such a row although it is local.
bool is_subject_side_revocation(const Attestation& row) {
  const std::optional<std::string_view> dimension =
      string_member(row.attestation_envelope, "dimension");
  const bool revocation = row.attestation_type == "withdraws" ||
                          (dimension && dimension->starts_with("consent:state:revoked"));
  return row.tier == "local" && revocation &&
         std::find(row.subject_key_ids.begin(), row.subject_key_ids.end(),
                   row.attesting_key_id) != row.subject_key_ids.end();
}

// A membership row passes the membership gate, which applies the write-scope gate to a proposal
// for a group held here; every other row passes the write-scope gate at the cohort its payload
// names.
void check_membership_acceptance(const FederationDirectory& directory, const Attestation& row) {
  if (membership::membership_row_kind(row)) {
    membership::admit_membership_row(directory, row);
    return;
  }
  const std::optional<std::string_view> target =
      crossing::cohort_target_of_payload(row.attestation_envelope);
  directory.check_write_scope(row.attesting_key_id, kWritePath, row.cohort_scope, target);
}

// A replayed retraction: the same attester already named the same target with the same type.
std::optional<AlreadyHeld> structural_replay(const FederationDirectory& directory,
                                             const Attestation& row) {
  // Other types may name the same reference again without being replays, so they leave before the
  // attester's rows are fetched.
  if (row.attestation_type != "recants" && row.attestation_type != "withdraws" &&
      row.attestation_type != "supersedes")
    return std::nullopt;
  const std::optional<std::string_view> reference =
      string_member(row.attestation_envelope, "references_attestation_id");
  if (!reference) return std::nullopt;
  std::vector<Attestation> authored;
  try {
    authored = directory.list_attestations_by(row.attesting_key_id);
  } catch (const FederationError& error) {
    throw admission_failure(AdmissionStep::DedupLookup, error.what());
  }
  // The first match decides. If key k already withdrew row a, another `withdraws` of a by k is a
  // replay even when its id or other fields differ. `reference` is filled here, so a held row
  // without one never equals it.
  for (const Attestation& held : authored) {
    if (held.attestation_type != row.attestation_type ||
        string_member(held.attestation_envelope, "references_attestation_id") != reference)
      continue;
    AlreadyHeld replay;
    // Only a `withdraws` replay carries the offered row's id and the walk depth back to the
    // caller. For `recants` and `supersedes` the result keeps its defaults.
    if (row.attestation_type == "withdraws") {
      replay.repair_depth_for = row.attestation_id;
      replay.depth = directory.withdraws_walk_depth();
    }
    return replay;
  }
  return std::nullopt;
}

// A check refuses by throwing, so the first failing rule decides which error the sender sees, and
// reordering the calls changes that. row.withdraws_admission_rule must be settled before this
// runs, because check_delegation_withdraws reads it. The rules that take `now` share the context's
// instant and so agree on the time.
void run_family_rules(const FederationDirectory& directory, const Attestation& row,
                      const std::optional<records::KeyRecord>& attester,
                      const AttestationWriteOrigin& origin, const AttestationGateContext& context) {
  const base::Instant& now = context.now;
  check_moderation_authority(directory, row);
  check_cohort_consent_grant(directory, row);
  check_infra_node_delegation(directory, row);
  check_owner_binding_claim(directory, row);
  check_minor_owner_binding_at_federation(directory, row);
  check_consent_grant_admission(directory, row, now);
  check_supersedes_delegation(directory, row, now);
  check_delegation_withdraws(directory, row);
  check_recovery_declaration(directory, row);
  check_acceptance_edge(directory, row, now,
                        std::holds_alternative<write_origin::Authored>(origin));
  check_charter_admission(directory, row);
  check_namespace_and_capacity(directory, row, attester);
  check_capacity_consent(directory, row);
  check_rendition_admission(row, context.held_blob_scope);
  check_config_self_report(directory, row);
  check_duty_attachment(directory, row);
  check_config_renewal(directory, row);
  check_session_self_report(row);
  admit_community_trust_consent(directory, row);
  check_custody_ack(directory, row);
  check_dimension_conformance(row);
  check_licensure_delegator(directory, row);
  // Skipped when the context carries no node key, since de-admissions are looked up among the rows
  // that key authored.
  if (context.self_key_id) check_peer_de_admission(directory, row, *context.self_key_id, now);
  check_cohort_alias_standing(row);
  // A self-rating's attested key is the attester, whose key record was read above: it resolves.
  if (!attester || row.attested_key_id != row.attesting_key_id)
    resolve_attested_key(directory, row.attested_key_id);
  // The communities the row names, once its subject is placed: none held here may federate
  // without a moderator.
  check_no_moderator_federate_apply(directory, row);
}

}  // namespace

// The dimension policy is applied to `scores` rows only; another type goes to the report call
// instead. Blanks are trimmed first, so a missing dimension and one made of spaces get the same
// refusal, and the policy sees the trimmed text.
void gate_composer_dimension(std::string_view attestation_type,
                             std::optional<std::string_view> dimension,
                             std::string_view identity_type) {
  if (attestation_type != "scores") {
    report_composer_dimension(attestation_type, dimension, identity_type);
    return;
  }
  const std::string_view trimmed = dimension ? trim_unicode_space(*dimension) : std::string_view();
  if (trimmed.empty())
    throw FederationError(fe::DimensionRejected{"", "empty_or_missing_dimension"});
  namespaces::DimensionAdmissionPolicy::default_policy().check(trimmed, identity_type);
}

// The result is true only for a local record whose stance is "revoked". False therefore covers
// both rows that are no consent record and accepted records of the other kinds, while a malformed
// record throws.
bool check_consent_record(std::string_view attestation_type, const base::json::Value& envelope,
                          std::string_view tier) {
  if (string_member(envelope, "subject_kind") != "consent_record") return false;
  if (attestation_type != "scores") {
    throw FederationError::invalid_argument(
        "consent_record subject_kind must ride attestation_type='scores' (MRG \u00a75.6.8.7), got '" +
        std::string(attestation_type) + "'");
  }
  (void)require_consent_record_string(envelope, "subject_key_id");
  const std::string stance = require_consent_record_string(envelope, "stance");
  (void)require_consent_record_string(envelope, "asserted_at");
  if (stance != "granted" && stance != "revoked" && stance != "expired") {
    throw FederationError::invalid_argument(
        "consent_record stance '" + stance +
        "' is not in the closed set {granted, revoked, expired} (MRG \u00a75.6.8.7 admission rule "
        "2)");
  }
  // "expired" belongs to the closed set, so it passes the test above and is refused here with a
  // message of its own; an unknown word such as "paused" has already failed.
  if (stance == "expired") {
    throw FederationError::invalid_argument(
        "consent_record stance 'expired' is substrate-emitted only \u2014 a producer/subject MUST "
        "NOT assert it (MRG \u00a75.6.8.7 admission rule 2)");
  }
  return stance == "revoked" && tier == "local";
}

namespace {

// `attester`, when given, is the directory's record of the attesting key, already read by the
// gate. One canonical form of the envelope serves every signature over it.
void verify_row_signatures(const FederationDirectory& directory, const Attestation& row,
                           const records::KeyRecord* attester) {
  // The verifier is not told which row it is working for, so its refusal is rebuilt here with the
  // row's id. Errors of other kinds pass through unchanged.
  auto unverified = [&](const FederationError& error) {
    const auto* fields = error.get<fe::FederationTierUnverified>();
    if (fields == nullptr) return error;
    return FederationError(
        fe::FederationTierUnverified{row.attestation_id, fields->attesting_key_id, fields->reason});
  };
  // Offers the record already read only for the key it belongs to. Any other key gets null, so the
  // attester's record is not used to check a co-scrub made by a different key.
  const auto known = [&](const std::string& key_id) {
    return attester != nullptr && attester->key_id == key_id ? attester : nullptr;
  };
  std::optional<std::string_view> pqc;
  if (row.scrub_signature_pqc) pqc = *row.scrub_signature_pqc;
  std::string canonical;
  std::string hash;
  try {
    // These bytes are built from the row's attester as well as its envelope. Co-scrubs below are
    // checked against the same bytes, with the attester's id in them, not against a form naming
    // their own key.
    canonical = crossing::attestation_canonical_bytes(row.attesting_key_id, row.attestation_envelope);
    hash = crossing::verify_attestation_hybrid_bytes(directory, row.attesting_key_id, canonical,
                                                     row.scrub_signature_classical, pqc,
                                                     known(row.attesting_key_id));
  } catch (const FederationError& error) {
    throw unverified(error);
  }
  // Hex may be declared in upper case: 'A' (65) plus 32 is 'a' (97), so a declared "AB12" matches
  // a computed "ab12". The error below still quotes the row's own spelling.
  std::string declared = row.original_content_hash;
  std::transform(declared.begin(), declared.end(), declared.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  // The signed bytes do not include this column, so a good signature says nothing about it.
  // Without the comparison a row could carry a hash that does not belong to its envelope.
  if (declared != hash) {
    throw FederationError(fe::FederationTierUnverified{
        row.attestation_id, row.attesting_key_id,
        "original_content_hash mismatch: envelope canonicalizes to " + hash + ", row declares " +
            row.original_content_hash});
  }
  // A refused co-scrub is reported as the row's refusal (its id and attester), its reason naming
  // the entry's place and key, so the operator sees which signature failed and on which row.
  for (std::size_t position = 0; position < row.additional_scrubs.size(); ++position) {
    // One failing entry refuses the whole row. A row without co-scrubs skips the loop and stands
    // on the attester's signature alone.
    const records::ScrubSig& scrub = row.additional_scrubs[position];
    std::optional<std::string_view> scrub_pqc;
    if (scrub.scrub_signature_pqc) scrub_pqc = *scrub.scrub_signature_pqc;
    try {
      (void)crossing::verify_attestation_hybrid_bytes(directory, scrub.scrub_key_id, canonical,
                                                      scrub.scrub_signature_classical, scrub_pqc,
                                                      known(scrub.scrub_key_id));
    } catch (const FederationError& error) {
      const auto* fields = error.get<fe::FederationTierUnverified>();
      // A failure of another kind is rethrown as it is, without the entry's position.
      if (fields == nullptr) throw;
      throw FederationError(fe::FederationTierUnverified{
          row.attestation_id, row.attesting_key_id,
          "additional_scrubs[" + std::to_string(position) + "] by " + scrub.scrub_key_id + ": " +
              fields->reason});
    }
  }
}

}  // namespace

// Checks more than the content hash: the attester's signature and each additional scrub are
// verified as well. No key record is at hand, so null is passed.
void verify_row_content_hash(const FederationDirectory& directory, const Attestation& row) {
  verify_row_signatures(directory, row, nullptr);
}

// Takes the row by value because the steps change it: the envelope is rewritten, and the
// withdrawal rule and row hash are filled in. A caller must store the row inside Admit, not the
// one it offered, or those values are lost.
AttestationAdmission admit_attestation(const FederationDirectory& directory, Attestation row,
                                       const AttestationWriteOrigin& origin,
                                       const AttestationGateContext& context) {
  check_subject_ids(row);
  genesis::check_genesis_attestation_reserved(row);
  // Placed before the budgets, so offering a held federation row again is not charged. Local rows
  // do not take this shortcut.
  if (row.tier == "federation" && settled_if_held(directory, row)) return AlreadyHeld{};
  charge_budgets(directory, row, origin, context);

  // Must precede the other envelope steps, since the binding check, the views taken below and the
  // signatures all have to see the canonical form.
  check_envelope_bytes(row);
  require_hex_column("original_content_hash", row.original_content_hash);
  crossing::check_delivery_mode(row.attestation_envelope);
  consent::validate_consent_scope_tokens(row.attestation_envelope);
  rules::validate_media_source(row.attestation_envelope);
  parse_holds_bytes_claim(row);
  check_attestation_timestamps(row, context.now, kAssertedAtTolerance);
  rules::check_attestation_binds_envelope(row);
  check_carrier_row(row);
  cohort_scope_or_refusal(row.cohort_scope);
  // The view points into row.attestation_envelope, which must stay unchanged while it is used. The
  // owned copy serves the calls that take a string.
  const std::optional<std::string_view> dimension_view =
      string_member(row.attestation_envelope, "dimension");
  const std::optional<std::string> dimension =
      dimension_view ? std::optional<std::string>(*dimension_view) : std::nullopt;
  if (row.tier == "local") capacity_local_tier_refusal(row.attestation_type, dimension);
  rules::check_trace_dimension_envelope(dimension, row.attesting_key_id, row.subject_key_ids,
                                        row.attestation_envelope);
  if (dimension == "consent:replication:v1") {
    if (std::optional<std::string> refusal = records::consent_grant_refusal(row.attestation_envelope))
      throw FederationError::invalid_argument(
          "consent grant rejected by the closed grammar (#510): " + *refusal);
  }

  const std::optional<records::KeyRecord> attester = attesting_key(directory, row);
  gate_composer_dimension(row.attestation_type, dimension_view, attester->identity_type);

  (void)check_consent_record(row.attestation_type, row.attestation_envelope, row.tier);
  // Asked separately because check_consent_record returns true only for local revocations, not for
  // each consent record.
  const bool consent_record =
      string_member(row.attestation_envelope, "subject_kind") == "consent_record";
  const records::KeyRecord* attester_record = attester ? &*attester : nullptr;
  // A federation-tier consent record is checked once: the second check would read the same.
  const bool verified = consent_record || is_subject_side_revocation(row);
  // Together these two lines verify any federation-tier row once, and a local row only when it is
  // a consent record or a subject's own revocation.
  if (verified) verify_row_signatures(directory, row, attester_record);
  if (row.tier == "federation" && !verified) verify_row_signatures(directory, row, attester_record);

  check_membership_acceptance(directory, row);
  check_attestation_tier(row.tier);
  check_membership_claim_tier(row.tier, row.cohort_scope);
  check_targeted_cohort_placement(directory, row);

  // Follows the signature step, so a federation-tier replay is acknowledged only if its own
  // signatures verify. A replay skips the family rules.
  if (std::optional<AlreadyHeld> replay = structural_replay(directory, row)) return *replay;

  // Whatever value the sender put here is discarded. Only admit_withdraws_rule may set it, because
  // a later rule skips a check when it reads 5.
  row.withdraws_admission_rule.reset();
  if (row.attestation_type == "withdraws") row.withdraws_admission_rule = admit_withdraws_rule(directory, row);

  run_family_rules(directory, row, attester, origin, context);

  std::vector<std::uint8_t> content_hash;
  try {
    content_hash = base::hex_decode(row.original_content_hash);
  } catch (const base::Error& error) {
    throw admission_failure(AdmissionStep::ContentHashHexDecode, error.what());
  }
  // The hex form was tested earlier, so what can still fail here is the length: 64 hex digits give
  // the required 32 bytes, and 62 give 31 and are refused.
  if (content_hash.size() != 32) {
    throw admission_failure(AdmissionStep::ContentHashHexDecode,
                            "got " + std::to_string(content_hash.size()) + " bytes, expected 32");
  }
  // Computed only now, when the envelope is canonical and the withdrawal rule is settled, so that
  // it is taken from the row as it will be returned.
  row.persist_row_hash = codecs::attestation_row_hash(row);

  Admit admit;
  if (row.attestation_type == "withdraws") admit.withdraws_depth = directory.withdraws_walk_depth();
  if (row.tier == "federation") {
    base::json::Object key;
    key.push_back("attestation_id", Value(row.attestation_id));
    admit.wire_key = Value(std::move(key));
  }
  // The move comes last because the lines above still read the row's type, tier and id.
  admit.row = std::move(row);
  return admit;
}

}  // namespace fenra::federation::admission
