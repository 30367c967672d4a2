/*
 * Decides whether a signed revocation of one identity occurrence may stand, and throws if not. The
 * typed fields are matched one by one against the signed envelope, then the signature is verified
 * over the envelope's canonical text, and last the signer is checked for its right to act for the
 * named identity. The signature covers just the envelope, so the field comparison is what ties the
 * typed values to what was signed.
 */
#include "fenra/federation/admission/occurrence_revocation_admission.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "admission/signed_envelope_fields.hpp"
#include "fenra/federation/admission/envelope_readers.hpp"
#include "fenra/federation/admission/occurrence_admission.hpp"
#include "fenra/federation/membership/quorum_signatures.hpp"
#include "fenra/records/envelope_signed.hpp"
#include "fenra/records/identity_occurrence_revocation.hpp"
#include "fenra/records/threshold_member.hpp"

namespace fenra::federation::admission {

namespace {

namespace json = base::json;
using records::FederationError;

constexpr std::string_view kKind = "identity_occurrence_revocation";

}  // namespace

void admit_signed_identity_occurrence_revocation(
    const FederationDirectory& directory,
    const records::SignedIdentityOccurrenceRevocation& offered) {
  const records::IdentityOccurrenceRevocation& typed = offered.identity_occurrence_revocation;
  // as_object needs an object, so any other JSON value is refused here in the same way as a
  // missing first member.
  if (!offered.signed_envelope.is_object()) throw envelope_missing_text(kKind, "identity_key_id");
  const json::Object& envelope = offered.signed_envelope.as_object();
  if (envelope_required_text(envelope, kKind, "identity_key_id") != typed.identity_key_id) {
    throw envelope_diverges(kKind, "identity_key_id");
  }
  if (envelope_required_text(envelope, kKind, "occurrence_key_id") != typed.occurrence_key_id) {
    throw envelope_diverges(kKind, "occurrence_key_id");
  }
  if (!(require_envelope_instant(offered.signed_envelope, "revoked_at") == typed.revoked_at)) {
    throw envelope_diverges(kKind, "revoked_at");
  }
  if (!(require_envelope_instant(offered.signed_envelope, "effective_at") == typed.effective_at)) {
    throw envelope_diverges(kKind, "effective_at");
  }
  // The key that verifies the signature comes from the directory's record for attesting_key_id,
  // not from the offered row.
  const records::KeyRecord attester = envelope_attester(directory, kKind, offered.attesting_key_id);
  const std::string canonical = envelope_canonical(offered.signed_envelope, kKind);
  if (!signed_one_of_one(canonical, offered.attesting_key_id, attester,
                         offered.signature.ed25519_signature_base64,
                         offered.signature.mldsa65_signature_base64)) {
    throw FederationError::signature_invalid(
        "signed " + std::string(kKind) + " for " + typed.occurrence_key_id +
        " not authentic (hybrid 1-of-1 over JCS(envelope) failed against the pinned key of " +
        offered.attesting_key_id + ")");
  }
  // Comes after the signature check, because until then attesting_key_id is just a claim.
  check_signer_acts_for(directory, offered.attesting_key_id, typed.identity_key_id, kKind);
}

}  // namespace fenra::federation::admission
