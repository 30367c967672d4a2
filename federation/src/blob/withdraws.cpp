// emit_withdraws (see withdraws.hpp).

#include "fenra/federation/blob/withdraws.hpp"

#include <span>
#include <string>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/crypto/uuid.hpp"
#include "fenra/federation/admission/withdraws_envelope.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/rules/attestation_binding.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/key_id.hpp"
#include "fenra/records/local_signer.hpp"

namespace fenra::federation::blob {

namespace json = base::json;

// Builds, signs and stores the attestation row that withdraws an earlier attestation.
// signed_withdraws fills the row, settles its instants, mirrors it, then canonicalizes the
// envelope and runs the hash and both signatures over those same bytes; emit_withdraws hands the
// result to the directory. The stamping steps come before canonicalization, so whatever they write
// into the envelope is covered by the signature. Errors caught along the way are rethrown as a
// Backend BlobError whose text names the failed step.
records::Attestation signed_withdraws(const records::Attestation& target,
                                      const records::LocalSigner& signer, base::Instant at) {
  const std::string key_id =
      records::format_key_id(signer.key_id(), std::span(signer.public_key()));

  records::Attestation row;
  row.attestation_id = crypto::uuid_text(crypto::random_uuid_v4_bytes());
  // The signer's key is the attesting, the attested and the scrub key at once; the key of the
  // target row is not consulted.
  row.attesting_key_id = key_id;
  row.attested_key_id = key_id;
  row.attestation_type = "withdraws";
  row.asserted_at = at;
  // Only the target's id and type enter the envelope, so these two values are what ties the
  // withdrawal to the row it retires.
  row.attestation_envelope = json::Value(
      admission::withdraws_envelope(target.attestation_id, target.attestation_type));
  row.scrub_key_id = key_id;
  row.scrub_timestamp = at;
  row.pqc_completed_at = at;
  row.cohort_scope = "federation";
  row.tier = "federation";

  try {
    rules::stamp_signed_instants(row);
  } catch (const records::FederationError& error) {
    throw BlobError::backend(std::string("withdraws instant stamp: ") + error.what());
  }
  // Unlike a holds_bytes claim, a withdraws keeps one instant: every column carries the cut one.
  row.scrub_timestamp = row.asserted_at;
  row.pqc_completed_at = row.asserted_at;
  try {
    // Runs once the three instants agree, so a mirror taken from the row sees their final values.
    // The content hash and signature columns are still unset here.
    rules::stamp_row_mirror(row);
  } catch (const records::FederationError& error) {
    throw BlobError::backend(std::string("withdraws row mirror stamp: ") + error.what());
  }

  std::string canonical;
  try {
    canonical = json::jcs_canonical_bytes(row.attestation_envelope);
  } catch (const json::JcsError& error) {
    throw BlobError::backend(
        std::string("withdraws canonicalize: canonicalization byte-equivalence violated: ") +
        error.what());
  }
  // A view into canonical, not a copy: the string must stay alive and unchanged until signing is
  // done.
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(canonical.data()),
                                            canonical.size());
  // Hash and signatures share one byte sequence; changing the envelope after this point would
  // leave both describing different content.
  row.original_content_hash = base::hex_encode(crypto::sha256(bytes));

  records::HybridSignature signature;
  try {
    signature = signer.sign_hybrid(bytes);
  } catch (const base::Error& error) {
    throw BlobError::backend(
        std::string("withdraws hybrid-sign: ") + error.what() +
        " \u2014 cannot emit a conformant federation-tier withdraws without a hybrid (Ed25519 + "
        "ML-DSA-65) signer (VR 5.3.2.4.3.1)");
  }
  row.scrub_signature_classical = base::base64_encode(signature.classical.signature);
  row.scrub_signature_pqc = base::base64_encode(signature.pqc.signature);
  return row;
}

// Signing happens outside the try block, so a failure there keeps its own BlobError text and
// nothing reaches the directory.
void emit_withdraws(const FederationDirectory& directory, const records::Attestation& target,
                    const records::LocalSigner& signer, base::Instant at) {
  records::SignedAttestation signed_row{signed_withdraws(target, signer, at)};
  try {
    directory.put_attestation(signed_row);
  } catch (const records::FederationError& error) {
    throw BlobError::backend(std::string("withdraws put_attestation: ") + error.what());
  }
}

}  // namespace fenra::federation::blob
