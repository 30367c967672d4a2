#pragma once

// Secret blob storage under a TPM-sealed master key. Blobs are AES-256-GCM files in one
// directory, as in the software storage, but the 32-byte master key exists on disk only as the
// TPM plug-in sealed it. The plug-in is loaded for construction alone (unseal, or create, seal
// and prove a new master) and released again; every blob operation afterwards runs in memory
// with the unsealed master, so blobs stay readable while the TPM goes away. Reports itself as
// hardware-backed.
//
// Files, all directly in the storage directory:
//   <alias>.tpmplugin_seal       the sealed master key, byte for byte as the plug-in returned it
//   <alias>.<name>.tpmp_blob     nonce (12) ‖ ciphertext ‖ tag (16); <name> is the key id with
//                                every character but Unicode letters and numbers and '-'
//                                turned into '_'
//   <alias>.tmp, <alias>.<name>.tmp   transient, renamed onto the final name when complete
// A blob's key is HKDF-SHA256(salt "FENRA-TPM-blob-v2", ikm master, info = key id as passed,
// 32 bytes): a blob renamed to another id's file does not decrypt, and the software storage's
// keys (another salt) are never shared.
//
// Thread-safe without a lock: nothing changes after construction. Two writers of one key id
// race on the temporary file; the last rename wins and no reader sees a partial file. Two
// constructions for one alias and directory must not run at once while no seal file exists.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/crypto/secret.hpp"
#include "fenra/keyring/secure_blob_storage.hpp"

namespace fenra::keyring {

class PluginTpmSecureBlobStorage final : public SecureBlobStorage {
 public:
  // Throws KeyringError: what TpmPlugin::load throws; NotSupported "fenra-tpm-plugin reports no
  // usable TPM device" when the probe is not 1; InvalidConfiguration when the alias is not a
  // single path component or the directory holds a NUL byte (nothing touched); StorageFailed
  // "create storage dir: {os}", "read seal file: {os}"; the plug-in's HardwareError from seal or
  // unseal; HardwareError "unsealed master has {n} bytes, expected 32"; write_file_atomically's
  // errors. A seal file is never overwritten. The first construction, once its new seal file
  // unseals back to the same key, archives the key files an earlier backend left for the alias;
  // when it does not, it logs a warning, archives nothing and goes on with the new key.
  PluginTpmSecureBlobStorage(std::string alias, std::filesystem::path storage_dir);
  ~PluginTpmSecureBlobStorage() override;
  PluginTpmSecureBlobStorage(const PluginTpmSecureBlobStorage&) = delete;
  PluginTpmSecureBlobStorage& operator=(const PluginTpmSecureBlobStorage&) = delete;

  // StorageFailed "encrypt: {cipher}"; write_file_atomically's errors.
  void store_blob(std::string_view key_id, std::span<const std::uint8_t> plaintext) override;
  // KeyNotFound (the key id as passed) for a missing file; StorageFailed "read blob {id}: {os}",
  // "ciphertext too short" (under 12 bytes), "decrypt (wrong key / corrupt): {cipher}".
  Bytes load_blob(std::string_view key_id) const override;
  bool blob_exists(std::string_view key_id) const override;
  // A missing file is success; StorageFailed "delete blob {id}: {os}".
  void delete_blob(std::string_view key_id) override;
  // Sanitized names, in directory order; StorageFailed "read storage dir: {os}".
  std::vector<std::string> list_blobs() const override;
  bool is_hardware_backed() const override { return true; }
  std::string describe() const override;

  const std::string& alias() const noexcept { return alias_; }
  const std::filesystem::path& storage_dir() const noexcept { return storage_dir_; }

 private:
  std::filesystem::path blob_path(std::string_view key_id) const;

  std::string alias_;
  std::filesystem::path storage_dir_;
  crypto::SecretBytes<32> master_;
};

// The file-name form of a key id (see above); exposed for the tests of the rule.
std::string sanitize_tpm_blob_name(std::string_view key_id);

}  // namespace fenra::keyring
