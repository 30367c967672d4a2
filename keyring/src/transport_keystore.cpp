/*
 * Stores transport identities of a fixed size as named blobs, passing each call on to the storage
 * object the keystore owns. Identities enter either from the caller or from the random generator,
 * and both ways end in the same blob write. Loading checks the size again, because the storage
 * returns a blob of any length.
 */
#include "fenra/keyring/transport_keystore.hpp"

#include <fmt/format.h>

#include <array>
#include <string>

#include "fenra/crypto/error.hpp"
#include "fenra/crypto/rng.hpp"
#include "fenra/keyring/error.hpp"
#include "fenra/keyring/rng_gate.hpp"
#include "fenra/keyring/secure_blob_storage.hpp"
#include "file_util.hpp"

namespace fenra::keyring {

BlobTransportKeystore::BlobTransportKeystore(std::unique_ptr<SecureBlobStorage> storage)
    : storage_(std::move(storage)) {}

BlobTransportKeystore::~BlobTransportKeystore() = default;

std::shared_ptr<TransportKeystore> BlobTransportKeystore::platform(
    std::string_view alias, const std::filesystem::path& directory) {
  return std::make_shared<BlobTransportKeystore>(create_secure_blob_storage(alias, directory));
}

void BlobTransportKeystore::store(std::string_view name,
                                  std::span<const std::uint8_t, kTransportIdentityBytes> identity) {
  storage_->store_blob(name, identity);
}

std::optional<crypto::SecretBytes<kTransportIdentityBytes>> BlobTransportKeystore::load(
    std::string_view name) {
  Bytes blob;
  try {
    blob = storage_->load_blob(name);
  } catch (const KeyringError& e) {
    // A missing name is an ordinary answer and becomes nullopt; other storage failures keep their
    // type and reach the caller.
    if (e.kind() == KeyringError::Kind::KeyNotFound) return std::nullopt;
    throw;
  }
  // Placed before the size check so that the heap copy is wiped on the throwing path as well as
  // after the return value is built.
  const detail::WipeOnExit wipe(blob);
  if (blob.size() != kTransportIdentityBytes) {
    throw KeyringError::invalid_key(fmt::format("transport identity {} is {} bytes, expected {}",
                                                name, blob.size(), kTransportIdentityBytes));
  }
  // The fixed-extent span needs exactly this many bytes behind the pointer, which the check above
  // has established.
  return crypto::SecretBytes<kTransportIdentityBytes>(
      std::span<const std::uint8_t, kTransportIdentityBytes>(blob.data(), kTransportIdentityBytes));
}

void BlobTransportKeystore::generate_and_store(std::string_view name) {
  // Runs outside the try block, so an error from this gate reaches the caller unchanged.
  ensure_rng_healthy();
  crypto::SecretBytes<kTransportIdentityBytes> minted;
  try {
    crypto::fill_random(minted.mutable_bytes());
  } catch (const crypto::CryptoError& e) {
    throw KeyringError::key_generation_failed(
        std::string("RNG health check failed; refusing to mint: ") + e.what());
  }
  // The drawn bytes are wiped when `minted` goes, whether the store succeeds or throws.
  storage_->store_blob(name, minted.bytes());
}

void BlobTransportKeystore::delete_identity(std::string_view name) { storage_->delete_blob(name); }

bool BlobTransportKeystore::is_hardware_backed() const { return storage_->is_hardware_backed(); }

}  // namespace fenra::keyring
