// The sealed self and family write (see sealed_write.hpp).

#include "fenra/federation/at_rest/sealed_write.hpp"

#include "fenra/crypto/error.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/crypto/rng.hpp"

namespace fenra::federation::at_rest {

// Seals the cleartext under a fresh random DEK, stores the envelope, then hands the DEK to the
// cascade for wrapping. The key is new on each call, so writing the same cleartext twice gives two
// different blobs.
SealedWrite store_invisible_encrypted_blob(const BlobStorage& store,
                                           const FederationDirectory& directory,
                                           std::string_view cohort_scope, std::string_view key_id,
                                           ByteView cleartext,
                                           const std::optional<std::string>& media_type,
                                           const std::optional<ByteView>& associated_data,
                                           std::string_view author_key_id) {
  Dek dek;
  try {
    crypto::fill_random(dek.mutable_bytes());
  } catch (const crypto::CryptoError& error) {
    throw at_rest_crypto_error(AtRestCryptoError::crypto(std::string("random: ") + error.what()));
  }
  AtRestEnvelope sealed;
  try {
    sealed = aes_gcm_seal(dek.bytes(), associated_data, cleartext);
  } catch (const AtRestCryptoError& error) {
    throw at_rest_crypto_error(error);
  }
  // The hash covers the encoded envelope, not the cleartext, and must be taken before the body is
  // moved into the store call.
  blob_body::Inline body{encode_at_rest_envelope(sealed)};
  SealedWrite out;
  out.at_rest_sha256 = crypto::sha256(body.bytes);
  store.store_blob_local(out.at_rest_sha256, BlobBody(std::move(body)), media_type, cohort_scope,
                         CryptoTier::InvisibleEncrypted, std::string(author_key_id));
  // The blob goes in before its grants, and nothing here removes it if the cascade throws.
  out.report = cascade_blob_deks(store, directory, out.at_rest_sha256, cohort_scope, key_id, dek);
  return out;
}

}  // namespace fenra::federation::at_rest
