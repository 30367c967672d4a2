#pragma once

// The secure blob storage of macOS: each blob is its own file "{alias}.{name}.blob" (name = the
// key id with / \ : * ? " < > | as '_'), holding exactly the platform's ECIES output (standard
// variant, X9.63 SHA-256, AES-GCM) to a P-256 wrapper key tagged "{alias}_blob_ecies_wrapper"
// whose private half lives in the Secure Enclave, or in the ordinary keychain when the process
// lacks the entitlement. A copied file cannot be opened without this device's key.
//
// Only the construction that creates the wrapper key inside the enclave reports hardware
// backing; every later one finds the key and reports false. Off Apple platforms the keychain
// refuses every call (NoPlatformSupport), so construction fails there.
//
// No locks: operations on different names are independent; callers do not store one name from
// two threads at once (they would share the temporary file). Keychain calls are thread-safe.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/keyring/secure_blob_storage.hpp"
#include "fenra/keyring/secure_enclave.hpp"

namespace fenra::keyring {

class SecureEnclaveSecureBlobStorage final : public SecureBlobStorage {
 public:
  // Creates the directory (StorageFailed "Failed to create storage directory: ...") and ensures
  // the wrapper key (KeyGenerationFailed, or the platform's refusal).
  SecureEnclaveSecureBlobStorage(
      std::string alias, std::filesystem::path storage_dir,
      std::shared_ptr<const EnclaveKeychain> keychain = platform_enclave_keychain());

  // Written through "{file}.tmp" (0600 when created) and renamed over the blob file.
  void store_blob(std::string_view key_id, std::span<const std::uint8_t> plaintext) override;
  Bytes load_blob(std::string_view key_id) const override;
  bool blob_exists(std::string_view key_id) const override;
  // Never deletes the wrapper key.
  void delete_blob(std::string_view key_id) override;
  // The sanitized names, in directory order.
  std::vector<std::string> list_blobs() const override;
  bool is_hardware_backed() const override { return hardware_backed_; }
  std::string describe() const override;

  const std::string& wrapper_key_tag() const noexcept { return wrapper_key_tag_; }

 private:
  std::filesystem::path blob_path(std::string_view key_id) const;

  std::string alias_;
  std::filesystem::path storage_dir_;
  std::string wrapper_key_tag_;
  bool hardware_backed_ = false;
  std::shared_ptr<const EnclaveKeychain> keychain_;
};

}  // namespace fenra::keyring
