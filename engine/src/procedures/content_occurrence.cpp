// sign_content_only_occurrence and publish_self_occurrence (see content_occurrence.hpp).

#include "fenra/engine/content_occurrence.hpp"

#include <span>
#include <utility>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/federation/crossing/crossing_bytes.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/hybrid_signature.hpp"
#include "fenra/records/local_signer.hpp"

namespace fenra::engine {

namespace {

using base::json::Object;
using base::json::Value;
using records::FederationError;

// Absent text becomes an explicit null, so the key stays in the envelope. Leaving it out would
// change the bytes that are signed.
Value optional_text(const std::optional<std::string>& text) {
  return text ? Value(*text) : Value(nullptr);
}

}  // namespace

// Builds the envelope, signs its canonical bytes and returns a record whose row repeats the signed
// values. Nothing is stored here; publish_self_occurrence does that.
records::SignedIdentityOccurrence sign_content_only_occurrence(
    const records::LocalSigner& signer, const ContentOnlyOccurrence& occurrence,
    base::Instant now) {
  const std::string attesting_key_id = derive_key_id(signer);
  // Times are cut to milliseconds once, before use in both envelope and row: .123456 becomes .123
  // in each. Keeping the finer value in the row would make it differ from the signed text.
  const base::Instant asserted_at = federation::truncate_to_millis(now);
  std::optional<base::Instant> valid_until;
  if (occurrence.valid_until) valid_until = federation::truncate_to_millis(*occurrence.valid_until);

  // The order of the keys here has no effect on the signature, since JCS sorts them. Adding,
  // renaming or dropping a key does change the signed bytes.
  Value envelope(Object{
      {"attesting_key_id", Value(attesting_key_id)},
      {"identity_key_id", Value(occurrence.identity_key_id)},
      {"occurrence_key_id", Value(occurrence.occurrence_key_id)},
      {"device_class", Value(occurrence.device_class)},
      {"encryption_pubkeys",
       Value(Object{{"x25519_base64", Value(occurrence.x25519_public_b64)},
                    {"ml_kem_768_base64", Value(occurrence.ml_kem_768_public_b64)}})},
      {"asserted_at", Value(federation::format_rfc3339_millis(asserted_at))},
      {"valid_until",
       valid_until ? Value(federation::format_rfc3339_millis(*valid_until)) : Value(nullptr)},
      {"hardware_attestation", optional_text(occurrence.hardware_attestation)},
  });

  records::TransportBindingSignature signature;
  try {
    // The string must stay alive through the call, because the span passed to sign_hybrid only
    // points into it.
    const std::string bytes = base::json::jcs_canonical_bytes(envelope);
    const records::HybridSignature hybrid = signer.sign_hybrid(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    signature.ed25519_signature_base64 = base::base64_encode(hybrid.classical.signature);
    signature.mldsa65_signature_base64 = base::base64_encode(hybrid.pqc.signature);
  } catch (const base::Error& error) {
    throw FederationError::backend(std::string("publish_self_occurrence: sign: ") + error.what());
  }

  records::SignedIdentityOccurrence signed_occurrence;
  // The row must mirror the envelope field by field. A value changed only here would no longer
  // agree with what was signed.
  records::IdentityOccurrence& row = signed_occurrence.identity_occurrence;
  row.identity_key_id = occurrence.identity_key_id;
  row.occurrence_key_id = occurrence.occurrence_key_id;
  row.device_class = occurrence.device_class;
  row.hardware_attestation = occurrence.hardware_attestation;
  row.asserted_at = asserted_at;
  row.valid_until = valid_until;
  row.encryption_pubkeys =
      records::EncryptionPubkeys{occurrence.x25519_public_b64, occurrence.ml_kem_768_public_b64};
  signed_occurrence.attesting_key_id = attesting_key_id;
  // The envelope is moved only now, after signing, and travels with the record so that the
  // canonical bytes can be rebuilt from it.
  signed_occurrence.signed_envelope = std::move(envelope);
  signed_occurrence.signature = std::move(signature);
  return signed_occurrence;
}

// Publishes the content encryption keys of this node under the given identity. The signer's key id
// serves as both the occurrence and the attesting key.
records::SignedIdentityOccurrence publish_self_occurrence(
    const EngineServices& services, const federation::BlobStorage& storage,
    const records::LocalSigner& signer, const std::string& identity_key_id,
    const std::string& device_class, const std::optional<base::Instant>& valid_until) {
  const std::string node_key_id = derive_key_id(signer);
  federation::ContentKemPublicKeys keys;
  try {
    // The keys come from the blob storage's content identity and must be at hand before signing,
    // because the envelope includes them. A storage failure therefore stops the call before
    // anything is signed or written.
    keys = storage.load_or_init_content_kem_identity();
  } catch (const federation::BlobError& error) {
    throw FederationError::backend("key_grant: " + std::string(error.what()));
  }
  records::SignedIdentityOccurrence occurrence = sign_content_only_occurrence(
      signer,
      ContentOnlyOccurrence{identity_key_id, node_key_id, device_class,
                            keys.content_x25519_pubkey_b64, keys.content_ml_kem_768_pubkey_b64,
                            std::nullopt, valid_until},
      services.clock());
  // The occurrence is returned only after the directory has accepted it; if the write throws, the
  // caller gets the error and no record.
  services.directory->put_identity_occurrence(occurrence);
  return occurrence;
}

}  // namespace fenra::engine
