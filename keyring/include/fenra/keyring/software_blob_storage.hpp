#pragma once

// Secure blob storage without key-store hardware: each blob is an AES-256-GCM file in one
// directory, under a random 256-bit master key kept beside the blobs in a file of its own. It
// protects against the copying of single blob files only: whoever can read the directory can
// read the master key and so every blob. Reports itself as not hardware-backed.
//
// Files, all directly in the storage directory, prefixed by the instance's alias (several
// aliases may share one directory):
//   <alias>.master.key   32 raw bytes, mode 0600
//   <alias>.<name>.blob  nonce (12) || ciphertext || tag (16), mode 0600; <name> is the key id
//                        with each of / \ : * ? " < > | replaced by '_'
// A blob's key is HKDF-SHA256(salt "FENRA-blob-storage-v1", ikm master key, info key id as
// given, 32 bytes): a blob moved to another id's name does not decrypt.
//
// Thread-safe. The master key is read or created on the first store or load and then kept in
// memory (wiped on destruction); concurrent first uses, by threads or by processes sharing the
// directory, end with one key file that nobody replaces. A master key file that exists but is
// not a readable regular file of 32 bytes fails every store and load and is never replaced.
// Blob writes go through a temporary file private to the writer, so no reader ever sees a
// partly written blob and a failed write leaves nothing behind. A key id holding a NUL byte is
// refused (InvalidConfiguration): the name would be cut short at it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/keyring/secure_blob_storage.hpp"

namespace fenra::keyring {

class SoftwareSecureBlobStorage final : public SecureBlobStorage {
 public:
  // Creates `storage_dir` and its missing parents; does not touch the master key. Throws
  // InvalidConfiguration (the path rule's text, nothing touched) when the alias does not pass
  // base::check_path_component or `storage_dir` base::check_path; StorageFailed "Failed to
  // create storage directory: <os error>".
  SoftwareSecureBlobStorage(std::string alias, std::filesystem::path storage_dir);
  ~SoftwareSecureBlobStorage() override;
  SoftwareSecureBlobStorage(const SoftwareSecureBlobStorage&) = delete;
  SoftwareSecureBlobStorage& operator=(const SoftwareSecureBlobStorage&) = delete;

  void store_blob(std::string_view key_id, std::span<const std::uint8_t> plaintext) override;
  Bytes load_blob(std::string_view key_id) const override;
  bool blob_exists(std::string_view key_id) const override;
  void delete_blob(std::string_view key_id) override;
  // The sanitized names of this alias's blobs, in directory order. Names of an alias that
  // extends this one with a dot ("a.b" for "a") are included: the file names cannot tell.
  std::vector<std::string> list_blobs() const override;
  bool is_hardware_backed() const override { return false; }
  std::string describe() const override;

  const std::string& alias() const noexcept { return alias_; }
  const std::filesystem::path& storage_dir() const noexcept { return storage_dir_; }

 private:
  struct MasterKey;

  std::filesystem::path blob_path(std::string_view key_id) const;

  std::string alias_;
  std::filesystem::path storage_dir_;
  std::unique_ptr<MasterKey> master_key_;
};

}  // namespace fenra::keyring
