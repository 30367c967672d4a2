/*
 * Opens, or on request creates, an Ed25519 seed in an alias's secure blob storage and wraps it as
 * a signer. The seed is loaded, checked for length, copied into a software signer and then wiped
 * from the local buffer. The wrapper signs through that software signer and asks the storage only
 * how the seed is held. Opening for use goes through the same path with creation switched off.
 */
#include "node/identity/sealed_user_key.hpp"

#include <span>
#include <utility>

#include "fenra/crypto/rng.hpp"
#include "fenra/crypto/secret.hpp"
#include "fenra/keyring/ed25519_software_signer.hpp"
#include "fenra/keyring/error.hpp"
#include "fenra/keyring/rng_gate.hpp"
#include "fenra/keyring/secure_blob_storage.hpp"

namespace fenra::server::routes::self::identity {

namespace fs = std::filesystem;

namespace {

// The storage is already opened per alias, so the blob name needs no alias in it.
constexpr std::string_view kSealedEd25519SeedName = "ed25519.seed";

// The platform-sealed rung's Ed25519 half: the seed lives only in the alias's secure blob
// storage and in the software signer built from it. Immutable; shared across threads.
class SealedEd25519Signer final : public keyring::HardwareSigner {
 public:
  SealedEd25519Signer(keyring::Ed25519SoftwareSigner inner,
                      std::shared_ptr<keyring::SecureBlobStorage> storage, std::string alias,
                      fs::path keys_dir)
      : inner_(std::move(inner)),
        storage_(std::move(storage)),
        alias_(std::move(alias)),
        keys_dir_(std::move(keys_dir)) {}

  keyring::ClassicalAlgorithm algorithm() const override { return inner_.algorithm(); }
  // Describes where the seed is kept, not where signing happens: sign() runs in the software
  // signer in either case.
  keyring::HardwareType hardware_type() const override {
    return storage_->is_hardware_backed() ? keyring::HardwareType::MacOsSecureEnclave
                                          : keyring::HardwareType::SoftwareOnly;
  }
  keyring::Bytes public_key() const override { return inner_.public_key(); }
  keyring::Bytes sign(std::span<const std::uint8_t> message) const override {
    return inner_.sign(message);
  }
  keyring::PlatformAttestation attestation() const override { return inner_.attestation(); }
  void generate_key(const keyring::KeyGenOptions& options) const override {
    inner_.generate_key(options);
  }
  bool has_key(std::string_view alias) const override { return inner_.has_key(alias); }
  void delete_key(std::string_view alias) const override { inner_.delete_key(alias); }
  std::string_view key_id() const noexcept override { return inner_.key_id(); }
  // Follows the same hardware test as hardware_type(), so the two agree. Otherwise it names a path
  // built from folder and alias, such as "alice.ed25519.seed" for alias "alice".
  keyring::StorageDescriptor storage_descriptor() const override {
    if (storage_->is_hardware_backed()) {
      return {keyring::StorageDescriptor::Hardware{keyring::HardwareType::MacOsSecureEnclave,
                                                   std::nullopt}};
    }
    return {keyring::StorageDescriptor::SoftwareFile{keys_dir_ / (alias_ + ".ed25519.seed")}};
  }

 private:
  keyring::Ed25519SoftwareSigner inner_;
  // Kept after loading because the custody answers above query it at each call.
  std::shared_ptr<keyring::SecureBlobStorage> storage_;
  std::string alias_;
  fs::path keys_dir_;
};

}  // namespace

std::shared_ptr<const keyring::HardwareSigner> sealed_ed25519(const std::string& alias,
                                                              const fs::path& keys_dir,
                                                              bool create) {
  std::shared_ptr<keyring::SecureBlobStorage> storage =
      keyring::create_secure_blob_storage(alias, keys_dir);
  keyring::Bytes seed;
  try {
    seed = storage->load_blob(kSealedEd25519SeedName);
  } catch (const keyring::KeyringError& error) {
    // Only a missing seed may lead to a new one. Any other failure is rethrown even with create
    // set, since sealing a fresh seed over one that merely failed to open would replace the user's
    // key.
    if (!create || error.kind() != keyring::KeyringError::Kind::KeyNotFound) throw;
    // Must come before the random bytes are drawn, so that no key is made from a generator that
    // fails its check.
    keyring::ensure_rng_healthy();
    crypto::SecretBytes<32> fresh;
    crypto::fill_random(fresh.mutable_bytes());
    storage->store_blob(kSealedEd25519SeedName, fresh.bytes());
    // The signer is built from what the storage gives back, not from the fresh bytes, so a seed
    // that cannot be read again fails now and not at the next start.
    seed = storage->load_blob(kSealedEd25519SeedName);
  }
  // A seed of the wrong length is wiped before the error is thrown; the message carries only its
  // size.
  if (seed.size() != 32) {
    const std::size_t size = seed.size();
    crypto::secure_wipe(seed.data(), seed.size());
    throw keyring::KeyringError::invalid_key("sealed Ed25519 seed is " + std::to_string(size) +
                                             " bytes, expected 32");
  }
  auto inner = keyring::Ed25519SoftwareSigner::from_bytes(seed, alias);
  // The software signer has been built by now, so this buffer is no longer needed and the seed
  // should not linger in freed memory.
  crypto::secure_wipe(seed.data(), seed.size());
  return std::make_shared<const SealedEd25519Signer>(std::move(inner), std::move(storage), alias,
                                                     keys_dir);
}

std::shared_ptr<const keyring::HardwareSigner> open_sealed_user_ed25519(const std::string& alias,
                                                                        const fs::path& keys_dir) {
  // With create false a missing seed stays an error, so merely opening an identity cannot mint a
  // different key.
  return sealed_ed25519(alias, keys_dir, false);
}

}  // namespace fenra::server::routes::self::identity
