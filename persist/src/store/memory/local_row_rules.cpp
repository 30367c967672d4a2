/*
 * Screens an input for the local tier and builds its row, without touching a store. The steps are
 * meant to run in order: gate_local_row_type refuses ineligible inputs and returns a flag,
 * check_local_signatures takes that flag, and build_local_row fills the row. The builder repeats
 * neither check, so calling it alone skips them.
 */
#include "store/memory/local_row_rules.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "fenra/codecs/row_hashes.hpp"
#include "fenra/crypto/uuid.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::persist::store::memory {

namespace {

using records::FederationError;

constexpr std::string_view kLocalTier = "local";
constexpr std::string_view kSelfScope = "self";
constexpr std::string_view kCapacityPrefix = "capacity:";
constexpr std::string_view kRevokedConsentDimension = "consent:state:revoked";

}  // namespace

bool gate_local_row_type(const records::LocalAttestationInput& input,
                         const std::string& dimension) {
  if (input.cohort_scope != kSelfScope) {
    throw FederationError::invalid_argument(
        "local-tier attestations must be cohort_scope='self' (private to the producing "
        "occurrence until promotion; MRG §10.1.5 tier read-gate, AV-59) — got '" +
        input.cohort_scope + "'");
  }
  const bool capacity_dimension = dimension.starts_with(kCapacityPrefix);
  // The prefix is refused in either place; when both carry it, the message quotes the dimension.
  if (capacity_dimension || input.attestation_type.starts_with(kCapacityPrefix)) {
    throw FederationError::invalid_argument(
        "capacity:* attestations are ineligible for the local tier (MRG §7.5 anti-Goodhart, "
        "AV-62): capacity is third-party-attested — federation-tier, signed, attesting_key_id "
        "!= attested_key_id — got '" +
        (capacity_dimension ? dimension : input.attestation_type) + "'");
  }
  // "consent:state:revoked" and every dimension under it.
  const bool revocation =
      input.attestation_type == "withdraws" || dimension.starts_with(kRevokedConsentDimension);
  // An attester outside its own subject list gives false, even for a "withdraws" row.
  return revocation && std::find(input.subject_key_ids.begin(), input.subject_key_ids.end(),
                                 input.attesting_key_id) != input.subject_key_ids.end();
}

void check_local_signatures(const records::LocalAttestationInput& input,
                            bool subject_side_revocation) {
  if (subject_side_revocation && !input.scrub_signature_pqc) {
    throw FederationError::invalid_argument(
        "a subject-side revocation transiting the local tier requires a bound-hybrid signature "
        "(§10.1.3, AV-61): scrub_signature_classical + scrub_signature_pqc must be present and "
        "verify against the attester's registered pubkeys");
  }
  // Either half alone is enough to refuse. Together with the check above, a subject-side
  // revocation throws with or without signatures, and only other, unsigned inputs pass.
  if (input.scrub_signature_classical || input.scrub_signature_pqc) {
    throw FederationError::invalid_argument(
        "signed local attestation input: hybrid signature verification is not available on "
        "this backend");
  }
}

records::Attestation build_local_row(const records::LocalAttestationInput& input,
                                     base::json::Value envelope, base::Instant now) {
  records::Attestation row;
  // This must read the envelope before it is moved into the row below.
  row.asserted_at = records::check_local_envelope_asserted_at(envelope, now);
  row.attestation_id = input.attestation_id.value_or(crypto::random_uuid_v4());
  row.attesting_key_id = input.attesting_key_id;
  // Without a named target, the attestation is about the attester itself.
  row.attested_key_id = input.attested_key_id.value_or(input.attesting_key_id);
  row.attestation_type = input.attestation_type;
  row.weight = input.weight;
  row.expires_at = input.expires_at;
  row.attestation_envelope = std::move(envelope);
  row.scrub_key_id = input.attesting_key_id;
  row.scrub_timestamp = row.asserted_at;
  row.subject_key_ids = input.subject_key_ids;
  row.cohort_scope = input.cohort_scope;
  row.tier = std::string(kLocalTier);
  // The hash is computed from the row, so it comes last; a field set after this line would not be
  // reflected in it.
  row.persist_row_hash = codecs::attestation_row_hash(row);
  return row;
}

}  // namespace fenra::persist::store::memory
