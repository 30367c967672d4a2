// put_blob_chunks_signing (see blob_chunks.hpp).

#include "fenra/engine/blob_chunks.hpp"

#include <string>

#include "fenra/base/instant.hpp"
#include "fenra/crypto/error.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/engine/hold_decisions.hpp"
#include "fenra/federation/blob/attested_write.hpp"
#include "fenra/federation/blob/holds_bytes.hpp"
#include "fenra/federation/blob/manifest.hpp"

namespace fenra::engine {

namespace {

federation::blob::ClaimId fresh_claim_id() {
  try {
    return federation::blob::random_claim_id();
  } catch (const crypto::CryptoError& failure) {
    throw federation::BlobError::backend(std::string("could not retrieve random bytes for uuid: ") +
                                         failure.what());
  }
}

}  // namespace

federation::BlobHash put_blob_chunks_signing(const AdoptEngine& engine,
                                             const federation::ChunkManifest& manifest,
                                             const std::vector<federation::BlobBody>& chunk_bodies,
                                             std::string_view author_key_id) {
  // The address is taken over the canonical text, so the key order a caller sent is irrelevant.
  const std::string canonical = federation::blob::manifest_canonical_json(manifest);
  const federation::BlobBytes manifest_bytes(canonical.begin(), canonical.end());
  const federation::BlobHash address = crypto::sha256(manifest_bytes);

  engine.blobs().put_blob_chunks(manifest, chunk_bodies);

  const federation::blob::ClaimId claim_id = fresh_claim_id();
  // The content is commons from here on: a refusal leaves the chunks stored and unannounced.
  engine_would_hold(engine, {std::string(author_key_id), "federation", std::nullopt});
  const records::LocalSigner* signer = engine.announcing_signer();
  if (!signer) throw federation::BlobError::no_hybrid_announcer();

  // The manifest row is already stored: the attested write signs the claim over the manifest's
  // canonical bytes (their SHA-256 is the address) and only announces the row.
  federation::blob::AttestedBlobWrite write;
  write.sha256 = address;
  write.body = federation::blob_body::Inline{manifest_bytes};
  write.author_key_id = std::string(author_key_id);
  write.cohort_scope = "federation";
  write.attestation_id = claim_id;
  write.now = base::Instant::now();
  write.tier = federation::CryptoTier::Plaintext;
  federation::blob::put_blob_attested(engine.blobs(), *signer, write);
  return address;
}

}  // namespace fenra::engine
