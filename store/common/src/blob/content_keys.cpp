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

constexpr std::string_view kHardwareUnreachable =
    "content master is recorded hardware-rooted but the hardware-sealed seed cannot be reached "
    "on this host \u2014 refusing to re-mint over a corpus sealed under it "
    "(BLOB_ENCRYPTION_AT_REST.md \u00a711.7)";

void wipe_text(std::string& text) noexcept {
  if (text.capacity() > 0) crypto::secure_wipe(text.data(), text.capacity());
}
void wipe_bytes(BlobBytes& bytes) noexcept {
  if (bytes.capacity() > 0) crypto::secure_wipe(bytes.data(), bytes.capacity());
}

[[noreturn]] void at_rest_crypto(std::string message) {
  throw BlobError::backend("at-rest crypto: " + std::move(message));
}

// The key of a software row: its text decoded (standard base64, canonical padding only).
federation::ContentMasterKey decode_software_master(const std::optional<std::string>& text) {
  if (!text) at_rest_crypto("content master row says software but carries no key bytes");
  BlobBytes decoded;
  try {
    decoded = base::base64_decode(*text);
  } catch (const base::Error& error) {
    at_rest_crypto(std::string("content-master b64: ") + error.what());
  }
  if (decoded.size() != 32) {
    const std::size_t length = decoded.size();
    wipe_bytes(decoded);
    at_rest_crypto("content master is " + std::to_string(length) + " bytes, expected 32");
  }
  federation::ContentMasterKey key{};
  std::copy(decoded.begin(), decoded.end(), key.begin());
  wipe_bytes(decoded);
  return key;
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

void wipe(std::optional<std::string>& text) noexcept {
  if (text) wipe_text(*text);
}

HardwareMasterMemo::~HardwareMasterMemo() {
  if (key_) crypto::secure_wipe(key_->data(), key_->size());
}

federation::ContentMasterKey HardwareMasterMemo::key() const {
  {
    std::lock_guard lock(lock_);
    if (key_) return *key_;
  }
  // Derived without holding the lock: a derivation may block on the platform's storage, and
  // concurrent first derivations all give the same key.
  if (!source_) at_rest_crypto(std::string(kHardwareUnreachable));
  HardwareContentMasterSource::Derived derived;
  try {
    derived = source_->derive(/*allow_seed_creation=*/false);
  } catch (const base::Error&) {
    at_rest_crypto(std::string(kHardwareUnreachable));  // not remembered: the next call retries
  }
  std::lock_guard lock(lock_);
  if (!key_) key_ = derived.key;
  crypto::secure_wipe(derived.key.data(), derived.key.size());
  return *key_;
}

federation::ContentMasterRecord content_master_candidate(const HardwareContentMasterSource* source) {
  std::string reason;
  if (source != nullptr) {
    try {
      HardwareContentMasterSource::Derived derived = source->derive(/*allow_seed_creation=*/true);
      crypto::secure_wipe(derived.key.data(), derived.key.size());  // the key is not kept
      return federation::ContentMasterRecord{"hardware", std::nullopt,
                                             std::move(derived.descriptor)};
    } catch (const base::Error& error) {
      reason = std::string("hardware content master unavailable: ") + error.what();
    }
  } else {
    reason = "hardware content master unavailable: no hardware-backed key storage on this host";
  }
  std::array<std::uint8_t, 32> random{};
  try {
    crypto::fill_random(random);
  } catch (const base::Error& error) {
    throw BlobError::backend(std::string("content-master rng: ") + error.what());
  }
  federation::ContentMasterRecord candidate{"software", base::base64_encode(random),
                                            "software content-at-rest master (" + reason + ")"};
  crypto::secure_wipe(random.data(), random.size());
  return candidate;
}

federation::ContentMasterKey content_master_key(federation::ContentMasterRecord& record,
                                                const HardwareMasterMemo& hardware) {
  federation::ContentMasterKey key{};
  try {
    if (record.key_kind == "software") {
      key = decode_software_master(record.master_key_b64);
    } else if (record.key_kind == "hardware") {
      key = hardware.key();
    } else {
      at_rest_crypto("content master row has unknown key_kind " +
                     federation::blob::quoted_debug(record.key_kind));
    }
  } catch (...) {
    wipe(record.master_key_b64);
    throw;
  }
  wipe(record.master_key_b64);
  return key;
}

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
  try {
    candidate.x25519_private_sealed_b64 = seal_content_kem_private(
        master,
        std::span<const std::uint8_t>(x25519.private_key.data(), x25519.private_key.size()));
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

federation::ContentKemPrivateHalves open_content_kem_private_halves(
    federation::ContentMasterKey& master, std::string_view x25519_private_sealed_b64,
    std::string_view ml_kem_768_private_sealed_b64, std::string_view ml_kem_768_public_b64) {
  federation::ContentKemPrivateHalves halves;
  try {
    BlobBytes x25519 = unseal_content_kem_private(master, x25519_private_sealed_b64);
    if (x25519.size() != 32) {
      const std::size_t length = x25519.size();
      wipe_bytes(x25519);
      throw BlobError::backend("load_content_kem_private_halves: x25519 private is " +
                               std::to_string(length) + " bytes, expected 32");
    }
    std::copy(x25519.begin(), x25519.end(), halves.x25519_private.begin());
    wipe_bytes(x25519);
    halves.ml_kem_768_private = unseal_content_kem_private(master, ml_kem_768_private_sealed_b64);
    try {
      halves.ml_kem_768_public = base::base64_decode(ml_kem_768_public_b64);
    } catch (const base::Error& error) {
      throw BlobError::backend(
          std::string("load_content_kem_private_halves: ml-kem pubkey base64: ") + error.what());
    }
  } catch (...) {
    crypto::secure_wipe(master.data(), master.size());
    crypto::secure_wipe(halves.x25519_private.data(), halves.x25519_private.size());
    wipe_bytes(halves.ml_kem_768_private);
    throw;
  }
  crypto::secure_wipe(master.data(), master.size());
  return halves;
}

}  // namespace fenra::store::blob
