// The store-independent rules of local-tier attestations.

#include "directory/local_attestation_rules.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "fenra/federation/rules/local_attestation_row.hpp"
#include "fenra/codecs/envelope_core.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::store::postgres {

namespace {

namespace json = base::json;
using records::FederationError;

// Decides whether an input may become a local-tier row and builds that row.
// check_local_attestation_input tests the input alone, without reading the store, and throws at
// the first rule broken, so the order of the tests decides which message a caller sees.
// local_attestation_row does not repeat the checks; callers must run them first.
constexpr std::string_view kSelfScope = "self";
constexpr std::string_view kCapacityPrefix = "capacity:";
constexpr std::string_view kRevokedConsentDimension = "consent:state:revoked";

}  // namespace

std::string check_local_attestation_input(const records::LocalAttestationInput& input) {
  const std::optional<std::string>& dimension = input.attestation_envelope.dimension;
  if (!dimension) {
    throw FederationError::invalid_argument(
        "local attestation envelope must carry a \"dimension\" string");
  }
  if (input.cohort_scope != kSelfScope) {
    throw FederationError::invalid_argument(
        "local-tier attestations must be cohort_scope='self' (private to the producing "
        "occurrence until promotion; MRG §10.1.5 tier read-gate, AV-59) — got '" +
        input.cohort_scope + "'");
  }
  // Either the dimension or the attestation type is enough to refuse. The prefix includes the
  // colon, so "capacity:x" is caught but plain "capacity" is not.
  const bool capacity_dimension = dimension->starts_with(kCapacityPrefix);
  if (capacity_dimension || input.attestation_type.starts_with(kCapacityPrefix)) {
    throw FederationError::invalid_argument(
        "capacity:* attestations are ineligible for the local tier (MRG §7.5 anti-Goodhart, "
        "AV-62): capacity is third-party-attested — federation-tier, signed, attesting_key_id "
        "!= attested_key_id — got '" +
        (capacity_dimension ? *dimension : input.attestation_type) + "'");
  }
  // A revocation is recognised by its type or by its dimension, so neither form slips past by
  // leaving out the other.
  const bool revocation =
      input.attestation_type == "withdraws" || *dimension == kRevokedConsentDimension;
  // It counts as subject-side when the attester is among the subjects; a revocation by an outside
  // party is not held to the signature rule.
  const bool subject_side_revocation =
      revocation && std::find(input.subject_key_ids.begin(), input.subject_key_ids.end(),
                              input.attesting_key_id) != input.subject_key_ids.end();
  // An unsigned revocation of this kind stops here and a signed one at the next test, so neither
  // gets a local row.
  if (subject_side_revocation && !input.scrub_signature_classical) {
    throw FederationError::invalid_argument(
        "a subject-side revocation transiting the local tier requires a bound-hybrid signature "
        "(§10.1.3, AV-61): scrub_signature_classical + scrub_signature_pqc must be present and "
        "verify against the attester's registered pubkeys");
  }
  // A signature stored on a local row is later trusted as verified; it cannot be verified here
  // yet, so a signed input is refused rather than stored unchecked.
  if (input.scrub_signature_classical || input.scrub_signature_pqc) {
    throw FederationError::invalid_argument(
        "signed local attestation input: hybrid signature verification is not available on "
        "this backend");
  }
  return *dimension;
}

records::Attestation local_attestation_row(const records::LocalAttestationInput& input,
                                           base::Instant now) {
  // The typed envelope is converted to its JSON value first, since the shared builder takes it in
  // that form.
  return federation::rules::build_local_row(
      input, codecs::envelope_core_value(input.attestation_envelope), now);
}

}  // namespace fenra::store::postgres
