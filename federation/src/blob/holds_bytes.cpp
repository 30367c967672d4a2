/*
 * Builds and signs the statement that a key holds a blob, reduces it to a claim, rebuilds the
 * stored row from that claim and checks the envelope's hash. The reduced claim carries signatures
 * but no envelope, so signing and storing both go through one builder. The signature covers the
 * stored envelope only if both sides pass the same blob hash, attester, id, instant and size. Any
 * change to the builder therefore changes the bytes that get signed.
 */
#include "fenra/federation/blob/holds_bytes.hpp"

#include <cstdio>
#include <utility>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/crypto/uuid.hpp"
#include "fenra/federation/admission/row_checks.hpp"
#include "fenra/federation/rules/attestation_binding.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/key_id.hpp"
#include "fenra/records/local_signer.hpp"

namespace fenra::federation::blob {

namespace json = base::json;

namespace {

std::string sha256_hex(std::string_view bytes) {
  return base::hex_encode(
      crypto::sha256({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
}

}  // namespace

std::string claim_id_text(const ClaimId& id) { return crypto::uuid_text(id); }

ClaimId random_claim_id() { return crypto::random_uuid_v4_bytes(); }

// Only the first four hash bytes enter the tag, so different blobs can share one. A hash starting
// 9f86d081 gives holds_bytes:sha256:9f86d081; the full hash stands in the envelope's
// evidence_refs.
std::string holds_bytes_tag(const BlobHash& sha256) {
  return "holds_bytes:sha256:" + base::hex_encode(sha256).substr(0, 8);
}

records::Attestation holds_bytes_attestation(const BlobHash& sha256,
                                             std::string_view attesting_key_id,
                                             std::string_view attestation_id, base::Instant at,
                                             std::uint64_t size) {
  json::Array evidence;
  evidence.push_back(json::Value(base::hex_encode(sha256)));
  json::Object envelope;
  // The order of insertion does not affect the signed bytes, since JCS sorts object keys.
  envelope.push_back("kind", json::Value("holds_bytes"));
  envelope.push_back("evidence_refs", json::Value(std::move(evidence)));
  envelope.push_back("size", json::Value(size));

  records::Attestation row;
  row.attestation_id = std::string(attestation_id);
  row.attesting_key_id = std::string(attesting_key_id);
  row.attested_key_id = std::string(attesting_key_id);  // the holder attests about itself
  row.attestation_type = holds_bytes_tag(sha256);
  // Set before the stamps below run, because the row is all they are given to work from.
  row.asserted_at = at;
  row.attestation_envelope = json::Value(std::move(envelope));
  row.scrub_timestamp = at;
  row.cohort_scope = "federation";
  row.tier = "federation";
  // Neither stamp can refuse this row: its envelope is the object built above and it carries
  // no weight for the mirror to reject.
  rules::stamp_signed_instants(row);
  rules::stamp_row_mirror(row);
  return row;
}

// Goes through the full row builder so that the envelope to be signed includes whatever the stamps
// do to it.
json::Value holds_bytes_envelope(const BlobHash& sha256, std::string_view attesting_key_id,
                                 std::string_view attestation_id, base::Instant at,
                                 std::uint64_t size) {
  return holds_bytes_attestation(sha256, attesting_key_id, attestation_id, at, size)
      .attestation_envelope;
}

SignedHoldsBytesClaim emit_holds_bytes_claim(const records::LocalSigner& signer,
                                             const ClaimId& attestation_id,
                                             std::string_view attesting_key_id,
                                             const BlobHash& sha256, std::uint64_t size,
                                             base::Instant at) {
  if (attesting_key_id.empty()) throw BlobError::invalid_argument("attesting_key_id is empty");
  // The id is formed from the signer's key id together with its public key and must equal the
  // claimed attester exactly. Nobody can announce a blob on behalf of another key.
  const std::string signer_key_id =
      records::format_key_id(signer.key_id(), std::span(signer.public_key()));
  if (signer_key_id != attesting_key_id) {
    throw BlobError::attestation_emission_failed(
        "hybrid-only: the LocalSigner (" + signer_key_id + ") is not the claimed attester (" +
        std::string(attesting_key_id) +
        "); a holds_bytes claim is signed by the attester itself (FenraPersist#851 \u00a720.5 / "
        "VR 5.3.2.4.3.1)");
  }
  // An empty blob can therefore not be announced. The builder itself does not test the size, so
  // this is the check on the signing path.
  if (size == 0) {
    throw BlobError::invalid_argument(
        "holds_bytes claim: size must be the positive byte length of the blob (VR 5.3.2.5: "
        "every blob carries its size, checked first)");
  }
  const std::string id_text = claim_id_text(attestation_id);
  const json::Value envelope =
      holds_bytes_envelope(sha256, attesting_key_id, id_text, at, size);
  std::string canonical;
  try {
    canonical = json::jcs_canonical_bytes(envelope);
  } catch (const json::JcsError& error) {
    throw BlobError::invalid_argument(
        std::string("canonicalize holds_bytes envelope: canonicalization byte-equivalence "
                    "violated: ") +
        error.what());
  }
  records::HybridSignature signature;
  try {
    // Both signatures cover the canonical bytes themselves, not their hash.
    signature = signer.sign_hybrid(
        {reinterpret_cast<const std::uint8_t*>(canonical.data()), canonical.size()});
  } catch (const records::LocalSignerError& error) {
    // A signer without the post-quantum key gets its own message, but the error kind is the same
    // as for other signing failures. There is no fallback to a classical signature alone.
    if (error.kind() == records::LocalSignerError::Kind::PqcNotConfigured) {
      throw BlobError::attestation_emission_failed(
          "hybrid-only: " + std::string(attesting_key_id) +
          " has no ML-DSA-65 key, so it cannot sign a federation-tier holds_bytes claim; a "
          "classical-only producer does not announce (FenraPersist#851 \u00a720.5 / VR "
          "5.3.2.4.3.1)");
    }
    throw BlobError::attestation_emission_failed(std::string("sign_hybrid: ") + error.what());
  }

  SignedHoldsBytesClaim claim;
  records::Attestation& row = claim.attestation;
  // The same five arguments as for the signed envelope, so the row holds an equal one. Passing a
  // different value here would separate the row from its signature.
  row = holds_bytes_attestation(sha256, attesting_key_id, id_text, at, size);
  row.original_content_hash = sha256_hex(canonical);
  row.scrub_signature_classical = base::base64_encode(signature.classical.signature);
  row.scrub_signature_pqc = base::base64_encode(signature.pqc.signature);
  row.scrub_key_id = signer_key_id;
  // The claim keeps the instant as given; only the envelope and row column are cut.
  row.asserted_at = at;
  row.scrub_timestamp = at;
  claim.size = size;
  return claim;
}

// The blob's hash is not copied, so stored_holds_bytes_row needs it as a separate argument. The
// original_content_hash here is that of the envelope, not of the blob.
HoldsBytesClaim holds_bytes_claim_of(const SignedHoldsBytesClaim& signed_claim) {
  const records::Attestation& row = signed_claim.attestation;
  HoldsBytesClaim claim;
  claim.attesting_key_id = row.attesting_key_id;
  claim.attestation_id = row.attestation_id;
  claim.original_content_hash = row.original_content_hash;
  claim.scrub_signature_classical = row.scrub_signature_classical;
  claim.scrub_signature_pqc = row.scrub_signature_pqc;
  claim.scrub_key_id = row.scrub_key_id;
  claim.size = signed_claim.size;
  claim.scrub_timestamp = row.scrub_timestamp;
  claim.asserted_at = row.asserted_at;
  return claim;
}

// Rebuilds the envelope from the claim's own id, instant and size. The hash and signatures are
// taken over as declared; holder_attestation_canonical_bytes is what compares that hash with the
// envelope.
records::Attestation stored_holds_bytes_row(const BlobHash& sha256, const HoldsBytesClaim& claim) {
  records::Attestation row = holds_bytes_attestation(sha256, claim.attesting_key_id,
                                                     claim.attestation_id, claim.asserted_at,
                                                     claim.size);
  row.original_content_hash = claim.original_content_hash;
  row.scrub_signature_classical = claim.scrub_signature_classical;
  row.scrub_signature_pqc = claim.scrub_signature_pqc;
  row.scrub_key_id = claim.scrub_key_id;
  // Replaces the builder's value, which was set to the asserted instant.
  row.scrub_timestamp = claim.scrub_timestamp;
  try {
    // Computed once all other columns are final, because it takes the whole row; a column changed
    // later could leave it out of date.
    row.persist_row_hash = codecs::attestation_row_hash(row);
  } catch (const base::Error& error) {
    throw BlobError::backend(std::string("persist_row_hash: ") + error.what());
  }
  return row;
}

// Returns nothing: coming back without a throw means that the timestamps were accepted and the
// declared hash matches the row's envelope.
void holder_attestation_canonical_bytes(const records::Attestation& row,
                                        std::string_view declared_hash, base::Instant now) {
  try {
    admission::check_attestation_timestamps(row, now, admission::kAssertedAtTolerance);
  } catch (const records::FederationError& error) {
    throw BlobError::invalid_argument(std::string("holder attestation: ") + error.what());
  }
  std::string canonical;
  try {
    // A failure here is a backend error, whereas emit_holds_bytes_claim reports the same failure
    // as an invalid argument.
    canonical = json::jcs_canonical_bytes(row.attestation_envelope);
  } catch (const json::JcsError& error) {
    throw BlobError::backend(std::string("holder attestation canonicalize: ") + error.what() +
                             " (FenraPersist#656)");
  }
  const std::string computed = sha256_hex(canonical);
  // A claim signed with size 10 but rebuilt with size 11 canonicalizes to other bytes and is
  // refused here. The hashes are compared as text, so the declared one must use the same letter
  // case as hex_encode.
  if (computed != declared_hash) {
    throw BlobError::invalid_argument(
        "holder attestation " + row.attestation_id + ": the declared original_content_hash " +
        std::string(declared_hash) +
        " does not cover the envelope persist stores \u2014 these bytes canonicalize to " +
        computed +
        ". `put_blob` REBUILDS the holder envelope rather than storing the caller's, so a "
        "signature made over anything else covers an envelope that does not exist "
        "(FenraPersist#656/#652)");
  }
}

}  // namespace fenra::federation::blob
