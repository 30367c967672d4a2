#pragma once

// A store of small secret blobs (wallet seeds, named keys, hardware-rooted seeds) under key
// identifiers. Shared between threads through std::shared_ptr; every implementation is safe to
// call from several threads at once. All operations are synchronous; failures are thrown as
// KeyringError.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/keyring/types.hpp"

namespace fenra::keyring {

class SecureBlobStorage {
 public:
  virtual ~SecureBlobStorage();

  // Replaces an earlier blob of the same key_id.
  virtual void store_blob(std::string_view key_id, std::span<const std::uint8_t> plaintext) = 0;
  // Throws KeyNotFound when no blob exists under key_id.
  virtual Bytes load_blob(std::string_view key_id) const = 0;
  // A blob whose path cannot be inspected counts as absent.
  virtual bool blob_exists(std::string_view key_id) const = 0;
  // Deleting an absent blob succeeds.
  virtual void delete_blob(std::string_view key_id) = 0;
  // The stored key_ids, as they appear in the file names.
  virtual std::vector<std::string> list_blobs() const = 0;
  virtual bool is_hardware_backed() const = 0;
  // A multi-line description of the storage.
  virtual std::string describe() const = 0;
};

// The backends the selection tries before the software storage, in this order. Each builds its
// storage for the alias and directory or throws KeyringError.
struct SecureBlobBackends {
  using Build = std::function<std::unique_ptr<SecureBlobStorage>(std::string_view alias,
                                                                 const std::filesystem::path& dir)>;
  Build tpm_plugin;
  Build secure_enclave;
};

// This build's backends: no TPM plug-in storage (its builder refuses with NoPlatformSupport),
// and the Secure Enclave storage, whose keychain refuses off Apple platforms.
SecureBlobBackends platform_secure_blob_backends();

// The secure blob storage for `alias` in `directory` among `backends`, built anew on every
// call: the TPM plug-in storage when it builds (INFO "Using fenra-tpm-plugin (dlopen)
// TPM-backed secure storage for wallet seeds"; else DEBUG "TPM plugin storage unavailable,
// continuing backend selection"), else the Secure Enclave storage when it builds, even without
// hardware backing (INFO "secure storage: Secure Enclave (hardware-backed) for wallet seeds" or
// WARN "secure storage: KEYCHAIN FALLBACK — ..."; else WARN "Secure Enclave storage
// initialization failed, falling back to software"), else the software storage (INFO "Using
// software-only secure storage for wallet seeds"), whose failure alone reaches the caller
// (StorageFailed "Failed to create storage directory: ...").
std::unique_ptr<SecureBlobStorage> select_secure_blob_storage(
    std::string_view alias, const std::filesystem::path& directory,
    const SecureBlobBackends& backends);
// select_secure_blob_storage among platform_secure_blob_backends(). One function of this name,
// so that callers can hold it as a plain function.
std::unique_ptr<SecureBlobStorage> create_secure_blob_storage(
    std::string_view alias, const std::filesystem::path& directory);

}  // namespace fenra::keyring
