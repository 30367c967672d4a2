/*
 * Serves one in-memory master through the key-store interface: a read hands out a copy, and both
 * changing calls throw without looking at the stored bytes.
 */
#include "kv/content_master_root.hpp"

#include "fenra/crypto/secret.hpp"
#include "fenra/keyring/error.hpp"

namespace fenra::engine::kv {

// Clears the buffer while the vector still owns it. Copies returned by load_blob are separate and
// are left to whoever asked for them.
ContentMasterRoot::~ContentMasterRoot() { crypto::secure_wipe(master_.data(), master_.size()); }

void ContentMasterRoot::store_blob(std::string_view key_id, std::span<const std::uint8_t>) {
  throw keyring::KeyringError::storage_failed("read-only software root: refusing to store " +
                                              std::string(key_id));
}

keyring::Bytes ContentMasterRoot::load_blob(std::string_view key_id) const {
  if (key_id != kName) throw keyring::KeyringError::key_not_found(std::string(key_id));
  return master_;
}

void ContentMasterRoot::delete_blob(std::string_view key_id) {
  throw keyring::KeyringError::storage_failed("read-only software root: refusing to delete " +
                                              std::string(key_id));
}

}  // namespace fenra::engine::kv
