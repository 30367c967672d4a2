/*
 * Derives 32-byte master keys from one random seed kept in hardware-backed blob storage. derive
 * opens the storage below the data directory, refuses it if it is not hardware-backed, mints the
 * seed when it is absent and the caller allows that, and then runs HKDF over the stored seed with
 * the context. The same seed and context give the same key again, so no derived key has to be
 * stored, but losing the seed loses them all. Temporary copies of the seed and the key are wiped
 * on the way out.
 */
#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "fenra/base/log.hpp"
#include "fenra/crypto/kdf.hpp"
#include "fenra/crypto/rng.hpp"
#include "fenra/crypto/secret.hpp"
#include "fenra/engine/secrets/secrets_service.hpp"
#include "fenra/keyring/error.hpp"
#include "fenra/keyring/software_blob_storage.hpp"

namespace fenra::engine::secrets {

namespace sec = store::secrets;
using sec::SecretsError;

namespace {

// Both names locate the stored seed. After a change to either, an existing seed would no longer be
// found under the new name.
constexpr std::string_view kSeedName = "fenralens-secrets-seed";
constexpr std::string_view kStorageService = "fenra-persist-secrets";
// The HKDF salt of every named-key derivation from a sealed blob; fixed for version 1.
constexpr std::string_view kNamedKeySalt = "fenra-named-key-derive-v1";

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Serialises the seed's existence check, minting and derivation for the whole process, every
// context and every engine: two first uses make one seed.
std::mutex& seed_mutex() {
  static std::mutex* mutex = new std::mutex();  // never destroyed: engines may outlive statics
  return *mutex;
}

// An unset and an empty variable are treated alike and refused, since an empty one would yield the
// relative path `keyring`. A value of /data gives /data/keyring.
std::filesystem::path secrets_keyring_dir() {
  const char* dir = std::getenv("FENRA_DATA_DIR");
  if (dir == nullptr || *dir == '\0') {
    throw SecretsError::hardware_unavailable(
        "FENRA_DATA_DIR is not set \u2014 refusing to place hardware-key storage under a "
        "world-writable /tmp path; set FENRA_DATA_DIR to a process-private directory to enable "
        "hardware-backed secrets");
  }
  return std::filesystem::path(dir) / "keyring";
}

}  // namespace

// An empty opener falls back to the platform's storage; passing one lets a caller supply a
// different storage.
SealedSeedMasterSource::SealedSeedMasterSource(OpenStorage open) : open_(std::move(open)) {
  if (!open_) open_ = create_secure_blob_storage;
}

// `create` matters only while the seed is absent: with it a seed is minted, without it the call
// fails. Once a seed exists, both values give the same key.
HardwareMasterSource::Derived SealedSeedMasterSource::derive(std::string_view context,
                                                             bool create) const {
  const std::filesystem::path directory = secrets_keyring_dir();
  std::unique_ptr<keyring::SecureBlobStorage> storage;
  try {
    storage = open_(kStorageService, directory);
  } catch (const std::exception& error) {
    throw SecretsError::hardware_unavailable(std::string("secure storage init failed: ") +
                                             error.what());
  }
  if (!storage->is_hardware_backed()) {
    throw SecretsError::hardware_unavailable(
        "no hardware-backed secure storage on this platform (no TPM / Keystore / Secure "
        "Enclave)");
  }
  // Held to the end of the call, so no second thread can find the seed absent while the first is
  // still storing it.
  std::lock_guard lock(seed_mutex());
  if (!storage->blob_exists(kSeedName)) {
    if (!create) {
      throw SecretsError::hardware_unavailable(
          "the hardware-sealed seed \"" + std::string(kSeedName) +
          "\" is ABSENT and this derivation (context=" + std::string(context) +
          ") is a re-derivation of a master already in use. Refusing to mint a replacement: it "
          "would be a different key, and everything sealed under the old one \u2014 including "
          "the content-KEM private halves \u2014 would become undecryptable while new writes "
          "succeeded. Restore the keyring directory.");
    }
    // The inner handlers name the step that failed; the outer one wipes the seed before any of
    // those errors leaves.
    std::array<std::uint8_t, 32> seed{};
    try {
      try {
        crypto::fill_random(seed);
      } catch (const std::exception& error) {
        throw SecretsError::crypto(std::string("random: ") + error.what());
      }
      try {
        storage->store_blob(kSeedName, seed);
      } catch (const std::exception& error) {
        throw SecretsError::hardware_unavailable(std::string("seal secrets seed: ") + error.what());
      }
    } catch (...) {
      crypto::secure_wipe(seed.data(), seed.size());
      throw;
    }
    crypto::secure_wipe(seed.data(), seed.size());
  }
  std::vector<std::uint8_t> derived;
  try {
    // The seed is read back even when it was minted a moment ago, so the first key comes from the
    // stored blob just as later ones will.
    keyring::Bytes ikm = storage->load_blob(kSeedName);
    try {
      // The context is the HKDF info input, which gives each context its own key from the one
      // seed.
      derived = crypto::hkdf_sha256(ikm, bytes_of(kNamedKeySalt), bytes_of(context), 32);
    } catch (...) {
      crypto::secure_wipe(ikm.data(), ikm.size());
      throw;
    }
    crypto::secure_wipe(ikm.data(), ikm.size());
  } catch (const std::exception& error) {
    throw SecretsError::hardware_unavailable(std::string("verify derive_symmetric_key failed: ") +
                                             error.what());
  }
  Derived out;
  // The length is checked before the copy, because std::copy into the fixed array would write past
  // its end if the result were longer.
  if (derived.size() != out.key.size()) {
    const std::size_t length = derived.size();
    crypto::secure_wipe(derived.data(), derived.size());
    throw SecretsError::crypto("verify derived a " + std::to_string(length) +
                               "-byte key; expected 32");
  }
  std::copy(derived.begin(), derived.end(), out.key.begin());
  crypto::secure_wipe(derived.data(), derived.size());
  // The descriptor records the seed's name and the context, which say how to derive the key again,
  // and holds no key bytes.
  out.descriptor =
      "hardware-blob-storage seed=" + std::string(kSeedName) + " context=" + std::string(context);
  return out;
}

}  // namespace fenra::engine::secrets
