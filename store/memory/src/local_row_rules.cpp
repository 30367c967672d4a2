/*
 * Decides whether a local-tier attestation input may be stored, refusing by exception. The two
 * checks are linked by one fact: the gate answers whether the row is a subject-side revocation,
 * and the signature check takes that answer as an argument, so the gate runs first. Both work on
 * their arguments alone and keep no state.
 */
#include "local_row_rules.hpp"

#include <algorithm>
#include <string_view>

#include "fenra/records/federation_error.hpp"

namespace fenra::store::memory {

namespace {

using records::FederationError;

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
  // Kept in a variable so that the message quotes the text that caused the refusal; the dimension
  // is quoted when both it and the type carry the prefix.
  const bool capacity_dimension = dimension.starts_with(kCapacityPrefix);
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
  // A revocation by an attester who is not among the subjects answers false, as does one with no
  // subjects; it is not refused here.
  return revocation && std::find(input.subject_key_ids.begin(), input.subject_key_ids.end(),
                                 input.attesting_key_id) != input.subject_key_ids.end();
}

void check_local_signatures(const records::LocalAttestationInput& input,
                            bool subject_side_revocation) {
  // Tested first so that a revocation lacking the post-quantum half gets its own message; one that
  // has it falls to the general refusal of signed input below.
  if (subject_side_revocation && !input.scrub_signature_pqc) {
    throw FederationError::invalid_argument(
        "a subject-side revocation transiting the local tier requires a bound-hybrid signature "
        "(§10.1.3, AV-61): scrub_signature_classical + scrub_signature_pqc must be present and "
        "verify against the attester's registered pubkeys");
  }
  if (input.scrub_signature_classical || input.scrub_signature_pqc) {
    throw FederationError::invalid_argument(
        "signed local attestation input: hybrid signature verification is not available on "
        "this backend");
  }
}

}  // namespace fenra::store::memory
