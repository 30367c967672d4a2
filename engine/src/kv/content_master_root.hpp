#pragma once

// The read-only key store over the persisted software content master: one key under one fixed
// name, handed to the named-key derivation. Reads of that name answer a fresh copy; every change
// is refused. Immutable after construction, so safe to read from any thread; the master's bytes
// are wiped when the root is dropped.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/keyring/secure_blob_storage.hpp"

namespace fenra::engine::kv {

class ContentMasterRoot final : public keyring::SecureBlobStorage {
 public:
  static constexpr std::string_view kName = "spquxwgxtu-emlloum-fxxeww-tthgajsc";

  explicit ContentMasterRoot(keyring::Bytes master) : master_(std::move(master)) {}
  ~ContentMasterRoot() override;
  ContentMasterRoot(const ContentMasterRoot&) = delete;
  ContentMasterRoot& operator=(const ContentMasterRoot&) = delete;

  // KeyringError StorageFailed "read-only software root: refusing to store {name}".
  void store_blob(std::string_view key_id, std::span<const std::uint8_t> plaintext) override;
  // The master for kName; KeyringError KeyNotFound for any other name.
  keyring::Bytes load_blob(std::string_view key_id) const override;
  bool blob_exists(std::string_view key_id) const override { return key_id == kName; }
  // KeyringError StorageFailed "read-only software root: refusing to delete {name}".
  void delete_blob(std::string_view key_id) override;
  std::vector<std::string> list_blobs() const override { return {std::string(kName)}; }
  bool is_hardware_backed() const override { return false; }
  std::string describe() const override {
    return "persisted software content master (in-process, read-only)";
  }

 private:
  keyring::Bytes master_;
};

}  // namespace fenra::engine::kv
