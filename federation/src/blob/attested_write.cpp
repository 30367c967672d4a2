#include "fenra/federation/blob/attested_write.hpp"

#include "fenra/federation/blob/perceptual_hash.hpp"
#include "fenra/records/key_id.hpp"
#include "fenra/records/local_signer.hpp"

namespace fenra::federation::blob {

std::uint64_t blob_body_size(const BlobBody& body) {
  if (const auto* inline_body = std::get_if<blob_body::Inline>(&body)) {
    return inline_body->bytes.size();
  }
  if (const auto* external = std::get_if<blob_body::External>(&body)) return external->size_bytes;
  return std::get<blob_body::ChunkDag>(body).manifest.total_size;
}

void put_blob_attested(const BlobStorage& store, const records::LocalSigner& signer,
                       const AttestedBlobWrite& write) {
  // Only plaintext is matched: ciphertext and references say nothing to a perceptual hash.
  if (write.tier == CryptoTier::Plaintext) {
    if (const auto* inline_body = std::get_if<blob_body::Inline>(&write.body)) {
      check_perceptual_hash(store, write.sha256, inline_body->bytes);
    }
  }
  const std::string key_id =
      write.attesting_key_id
          ? *write.attesting_key_id
          : records::format_key_id(signer.key_id(), std::span(signer.public_key()));
  // A chunk-DAG body is signed for here and refused by put_blob, which names the right door.
  const SignedHoldsBytesClaim claim =
      emit_holds_bytes_claim(signer, write.attestation_id, key_id, write.sha256,
                             blob_body_size(write.body), write.now);
  store.put_blob(write.sha256, write.body, write.media_type, write.cohort_scope, write.tier,
                 write.author_key_id, holds_bytes_claim_of(claim));
}

}  // namespace fenra::federation::blob
