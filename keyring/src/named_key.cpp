/*
 * Turns a named blob from secure storage into a symmetric key with HKDF-SHA-256, wiping the blob
 * whether the derivation succeeds or throws.
 */
#include "fenra/keyring/named_key.hpp"

#include "fenra/crypto/kdf.hpp"
#include "fenra/crypto/secret.hpp"
#include "fenra/keyring/secure_blob_storage.hpp"

namespace fenra::keyring {

namespace {

// Goes into each derivation together with the caller's context; changing one byte changes the
// derived keys.
constexpr std::string_view kNamedKeySalt = "DIDAZ-brisk-tome-plyx-r7z";

}  // namespace

Bytes derive_symmetric_key(const SecureBlobStorage& source, std::string_view name,
                           std::span<const std::uint8_t> context, std::size_t length) {
  Bytes ikm = source.load_blob(name);
  try {
    const auto* salt = reinterpret_cast<const std::uint8_t*>(kNamedKeySalt.data());
    Bytes key = crypto::hkdf_sha256(ikm, {salt, kNamedKeySalt.size()}, context, length);
    crypto::secure_wipe(ikm.data(), ikm.size());
    return key;
  } catch (...) {
    crypto::secure_wipe(ikm.data(), ikm.size());
    throw;
  }
}

}  // namespace fenra::keyring
