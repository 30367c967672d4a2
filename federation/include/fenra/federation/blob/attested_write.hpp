#pragma once

// The attested blob write: a blob stored together with this node's signed holds_bytes claim,
// so nothing this node stores is a silent holding. Written once over BlobStorage: the gate runs
// here, the claim is signed here, and the store's put_blob checks body and claim again (it is
// also reached directly with caller-assembled claims) and writes row and claim in one
// transaction.
//
// Blocking: the signer and the matcher may block; async callers run this on the blocking pool.

#include <optional>
#include <string>
#include <string_view>

#include "fenra/base/instant.hpp"
#include "fenra/federation/blob/holds_bytes.hpp"
#include "fenra/federation/blob_storage.hpp"

namespace fenra::records {
class LocalSigner;
}

namespace fenra::federation::blob {

struct AttestedBlobWrite {
  BlobHash sha256{};  // of the stored body (the ciphertext at an encrypted tier)
  BlobBody body;
  std::optional<std::string> author_key_id;
  // The attester the caller claims for the holds_bytes claim; none: the signer's own key id.
  // A claimed attester other than the signer is refused by the claim, before anything is stored.
  std::optional<std::string> attesting_key_id;
  std::string cohort_scope;
  ClaimId attestation_id{};
  std::optional<std::string> media_type;
  base::Instant now;
  CryptoTier tier = CryptoTier::Plaintext;
};

// The size a body declares: its byte length, its reference's size_bytes or its manifest total.
std::uint64_t blob_body_size(const BlobBody& body);

// In order: the perceptual-hash gate for a plaintext inline body; this node's key id from the
// signer (or the claimed attester); the claim (emit_holds_bytes_claim); then store.put_blob. Throws the first BlobError.
// At an encrypted tier the sealed row must already be stored: put_blob only announces it.
void put_blob_attested(const BlobStorage& store, const records::LocalSigner& signer,
                       const AttestedBlobWrite& write);

}  // namespace fenra::federation::blob
