/*
 * Creates and opens the key material behind stored content: the content master key, and an X25519
 * plus ML-KEM-768 key pair whose private halves are sealed under that master. Minting generates
 * both pairs and seals their private parts; opening reverses the seal and returns the halves. Both
 * take the master by reference and wipe it, so a caller needs a freshly loaded master for each
 * call. Crypto and decoding failures are rethrown as BlobError backend with the failing step in
 * the text.
 */
#include "fenra/store/common/blob/content_keys.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include "fenra/base/encoding.hpp"
#include "fenra/crypto/aead.hpp"
#include "fenra/crypto/mlkem768.hpp"
#include "fenra/crypto/rng.hpp"
#include "fenra/crypto/secret.hpp"
#include "fenra/crypto/x25519.hpp"
#include "fenra/federation/blob/floor.hpp"

namespace fenra::store::blob {

namespace {

using federation::BlobBytes;
using federation::BlobError;

// Wipes the whole capacity, not just the size, so that remains of a longer earlier value go too.
// The length is unchanged, and an empty allocation is skipped.
void wipe_text(std::string& text) noexcept {
  if (text.capacity() > 0) crypto::secure_wipe(text.data(), text.capacity());
}
void wipe_bytes(BlobBytes& bytes) noexcept {
  if (bytes.capacity() > 0) crypto::secure_wipe(bytes.data(), bytes.capacity());
}

// base64(nonce || AES-256-GCM(master, plaintext)), a fresh nonce per seal, no associated data.
std::string seal_content_kem_private(const federation::ContentMasterKey& master,
                                     std::span<const std::uint8_t> plaintext) {
  std::array<std::uint8_t, crypto::kAes256GcmNonceBytes> nonce{};
  try {
    crypto::fill_random(nonce);
  } catch (const base::Error& error) {
    throw BlobError::backend(std::string("content-kem seal nonce: ") + error.what());
  }
  // The nonce is stored in front of the ciphertext because opening needs the same one; the unseal
  // below splits it off again.
  BlobBytes sealed(nonce.begin(), nonce.end());
  try {
    const BlobBytes body = crypto::aes256_gcm_seal(master, nonce, plaintext);
    sealed.insert(sealed.end(), body.begin(), body.end());
  } catch (const base::Error& error) {
    throw BlobError::backend(std::string("content-kem seal: ") + error.what());
  }
  return base::base64_encode(sealed);
}

BlobBytes unseal_content_kem_private(const federation::ContentMasterKey& master,
                                     std::string_view text) {
  BlobBytes sealed;
  try {
    sealed = base::base64_decode(text);
  } catch (const base::Error& error) {
    throw BlobError::backend(std::string("content-kem unseal base64: ") + error.what());
  }
  // Has to precede the fixed-size span and the subspan below, which would read past the end of a
  // shorter value.
  if (sealed.size() < crypto::kAes256GcmNonceBytes) {
    throw BlobError::backend("content-kem unseal: sealed value shorter than a nonce");
  }
  const std::span<const std::uint8_t, crypto::kAes256GcmNonceBytes> nonce(
      sealed.data(), crypto::kAes256GcmNonceBytes);
  try {
    return crypto::aes256_gcm_open(
        master, nonce, std::span<const std::uint8_t>(sealed).subspan(crypto::kAes256GcmNonceBytes));
  } catch (const base::Error& error) {
    throw BlobError::backend(std::string("content-kem unseal: ") + error.what());
  }
}

}  // namespace

// The optional still holds a value afterwards; only the characters are overwritten.
void wipe(std::optional<std::string>& text) noexcept {
  if (text) wipe_text(*text);
}

// Only builds the candidate row; storing it, and settling which row wins, is left to the caller.
federation::ContentMasterRecord content_master_candidate(const HardwareContentMasterSource* source) {
  return federation::at_rest::new_content_master_row(source);
}

// Uses up the record: its encoded key is wiped after a successful unwrap and after an
// AtRestCryptoError, so the same record cannot yield the key a second time.
federation::ContentMasterKey content_master_key(federation::ContentMasterRecord& record,
                                                const HardwareMasterMemo& hardware) {
  federation::ContentMasterKey key{};
  try {
    key = hardware.content_master_key_from_row(record);
  } catch (const federation::at_rest::AtRestCryptoError& error) {
    wipe(record.master_key_b64);
    throw BlobError::backend(error.what());
  }
  wipe(record.master_key_b64);
  return key;
}

// The master is needed only for the two seals at the end, but it is also wiped when either key
// generation fails, because the caller is not expected to use it after this call.
ContentKemCandidate mint_content_kem_candidate(federation::ContentMasterKey& master) {
  crypto::X25519KeyPair x25519;
  try {
    x25519 = crypto::x25519_generate();
  } catch (const base::Error& error) {
    crypto::secure_wipe(master.data(), master.size());
    throw BlobError::backend(std::string("content-kem x25519 keygen: ") + error.what());
  }
  crypto::MlKem768KeyPair mlkem;
  try {
    mlkem = crypto::mlkem768_generate();
  } catch (const base::Error& error) {
    crypto::secure_wipe(master.data(), master.size());
    throw BlobError::backend(std::string("content-kem ml-kem keygen: ") + error.what());
  }
  ContentKemCandidate candidate;
  candidate.x25519_public_b64 = base::base64_encode(x25519.public_key);
  candidate.ml_kem_768_public_b64 = base::base64_encode(mlkem.encapsulation_key);
  // Catches everything, since the master has to be wiped whichever seal fails; the exception
  // itself passes on unchanged.
  try {
    candidate.x25519_private_sealed_b64 = seal_content_kem_private(
        master,
        std::span<const std::uint8_t>(x25519.private_key.data(), x25519.private_key.size()));
    // What is sealed for ML-KEM is the seed of the decapsulation key, not the expanded key.
    candidate.ml_kem_768_private_sealed_b64 = seal_content_kem_private(
        master, std::span<const std::uint8_t>(mlkem.decapsulation_key_seed.data(),
                                              mlkem.decapsulation_key_seed.size()));
  } catch (...) {
    crypto::secure_wipe(master.data(), master.size());
    throw;
  }
  crypto::secure_wipe(master.data(), master.size());
  return candidate;
}

// The public ML-KEM half travels along unsealed and is merely decoded from base64.
federation::ContentKemPrivateHalves open_content_kem_private_halves(
    federation::ContentMasterKey& master, std::string_view x25519_private_sealed_b64,
    std::string_view ml_kem_768_private_sealed_b64, std::string_view ml_kem_768_public_b64) {
  federation::ContentKemPrivateHalves halves;
  try {
    BlobBytes x25519 = unseal_content_kem_private(master, x25519_private_sealed_b64);
    // The copy below writes as many bytes as were unsealed, so the length must be settled first. A
    // value of the wrong length is still treated as secret and wiped before the throw.
    if (x25519.size() != 32) {
      const std::size_t length = x25519.size();
      wipe_bytes(x25519);
      throw BlobError::backend("load_content_kem_private_halves: x25519 private is " +
                               std::to_string(length) + " bytes, expected 32");
    }
    std::copy(x25519.begin(), x25519.end(), halves.x25519_private.begin());
    wipe_bytes(x25519);
    halves.ml_kem_768_private = unseal_content_kem_private(master, ml_kem_768_private_sealed_b64);
    // This inner handler only gives the public key's decoding failure its own text; its BlobError
    // still passes through the outer handler, which does the wiping.
    try {
      halves.ml_kem_768_public = base::base64_decode(ml_kem_768_public_b64);
    } catch (const base::Error& error) {
      throw BlobError::backend(
          std::string("load_content_kem_private_halves: ml-kem pubkey base64: ") + error.what());
    }
  } catch (...) {
    // A failure may come after one or both private halves were filled in, so both are wiped
    // together with the master before the error goes on.
    crypto::secure_wipe(master.data(), master.size());
    crypto::secure_wipe(halves.x25519_private.data(), halves.x25519_private.size());
    wipe_bytes(halves.ml_kem_768_private);
    throw;
  }
  crypto::secure_wipe(master.data(), master.size());
  return halves;
}

}  // namespace fenra::store::blob
