#pragma once

// The keystore of a node's mesh transport identity: its 64 private bytes kept as a named secret
// blob instead of a plain file. Every fallible operation throws KeyringError.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "fenra/crypto/secret.hpp"

namespace fenra::keyring {

class SecureBlobStorage;

inline constexpr std::size_t kTransportIdentityBytes = 64;

class TransportKeystore {
 public:
  virtual ~TransportKeystore() = default;
  // Keeps the identity under the name, replacing an earlier one.
  virtual void store(std::string_view name,
                     std::span<const std::uint8_t, kTransportIdentityBytes> identity) = 0;
  // The identity kept under the name; none when nothing is kept there. An entry of any other
  // length than 64 bytes throws InvalidKey and stays as it is.
  virtual std::optional<crypto::SecretBytes<kTransportIdentityBytes>> load(
      std::string_view name) = 0;
  // Mints a fresh identity behind the random-source health gate and keeps it under the name;
  // nothing is kept when the gate or the draw refuses.
  virtual void generate_and_store(std::string_view name) = 0;
  // Forgets the identity kept under the name.
  virtual void delete_identity(std::string_view name) = 0;
  virtual bool is_hardware_backed() const = 0;
};

// A transport keystore over one secret-blob storage, which it owns. Names go to the storage
// unchanged; the keystore holds no state of its own, so it is as thread-safe as its storage.
class BlobTransportKeystore final : public TransportKeystore {
 public:
  explicit BlobTransportKeystore(std::unique_ptr<SecureBlobStorage> storage);
  ~BlobTransportKeystore() override;

  // Over the platform's secret-blob storage for `alias` in `directory` (the TPM plug-in store,
  // the Secure Enclave store or the software store, the first that opens).
  static std::shared_ptr<TransportKeystore> platform(std::string_view alias,
                                                     const std::filesystem::path& directory);

  void store(std::string_view name,
             std::span<const std::uint8_t, kTransportIdentityBytes> identity) override;
  std::optional<crypto::SecretBytes<kTransportIdentityBytes>> load(std::string_view name) override;
  void generate_and_store(std::string_view name) override;
  void delete_identity(std::string_view name) override;
  bool is_hardware_backed() const override;

 private:
  std::unique_ptr<SecureBlobStorage> storage_;
};

}  // namespace fenra::keyring
