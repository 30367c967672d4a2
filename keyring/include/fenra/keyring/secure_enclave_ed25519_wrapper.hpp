#pragma once

// An Ed25519 key under Secure Enclave protection, although the enclave holds only P-256 keys:
// the 32-byte seed lies in "{alias}.ed25519.enc" (0600) as exactly the platform's ECIES output
// to a P-256 wrapper key tagged "{alias}_ed25519_wrapper" (65-byte ephemeral point, 32
// encrypted bytes, 16-byte tag: 113 bytes), and is decrypted into memory when needed.
//
// The decrypted key is cached after the first load or import and never refreshed from disk: a
// key file replaced or removed behind the wrapper's back is noticed by `exists` and
// `is_accessible` only. Shared between the signer's threads; the cache lock is never held
// across a keychain call or file access, so two threads that both find the cache empty both
// decrypt and fill it with the same key.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>

#include "fenra/crypto/ed25519.hpp"
#include "fenra/crypto/secret.hpp"
#include "fenra/keyring/secure_enclave.hpp"
#include "fenra/keyring/types.hpp"

namespace fenra::keyring {

// What the mutable signer needs of a hardware-wrapped Ed25519 key store. Thread-safe.
class WrappedEd25519Store {
 public:
  virtual ~WrappedEd25519Store();
  virtual bool exists() const = 0;
  virtual bool is_accessible() const = 0;
  virtual void import_key(std::span<const std::uint8_t> seed) = 0;
  virtual crypto::Ed25519KeyPair load_signing_key() const = 0;
  virtual crypto::Ed25519PublicKey get_public_key() const = 0;
  virtual crypto::Ed25519Signature sign(std::span<const std::uint8_t> message) const = 0;
  virtual void delete_key() = 0;
};

class SecureEnclaveEd25519Wrapper final : public WrappedEd25519Store {
 public:
  // Ensures the wrapper key; does not create the directory. Throws KeyGenerationFailed or the
  // platform's refusal (NoPlatformSupport off Apple platforms).
  SecureEnclaveEd25519Wrapper(
      std::string alias, std::filesystem::path storage_dir,
      std::shared_ptr<const EnclaveKeychain> keychain = platform_enclave_keychain());
  ~SecureEnclaveEd25519Wrapper() override;
  SecureEnclaveEd25519Wrapper(const SecureEnclaveEd25519Wrapper&) = delete;
  SecureEnclaveEd25519Wrapper& operator=(const SecureEnclaveEd25519Wrapper&) = delete;

  // Whether the key file exists (a path that cannot be inspected counts as absent).
  bool exists() const override;
  // Whether the key file exists and the key loads now (from the cache when it is full).
  bool is_accessible() const override;
  // InvalidKey "Ed25519 key must be 32 bytes, got N" before anything is touched; KeyNotFound
  // (tag), HardwareError, StorageFailed. Written through a temporary file renamed over the key
  // file (0600), so a crash leaves the old file or the new.
  void import_key(std::span<const std::uint8_t> seed) override;
  // The cached key, else the key file decrypted: StorageFailed "Failed to read encrypted key
  // file: ...", KeyNotFound (tag), HardwareError "ECIES decryption failed...", InvalidKey
  // "Decrypted key has invalid length: N (expected 32)".
  crypto::Ed25519KeyPair load_signing_key() const override;
  crypto::Ed25519PublicKey get_public_key() const override;
  crypto::Ed25519Signature sign(std::span<const std::uint8_t> message) const override;
  // Drops the cache and removes the key file; the wrapper key stays in the keychain.
  void delete_key() override;

  const std::filesystem::path& key_file() const noexcept { return key_file_; }

 private:
  void cache(std::span<const std::uint8_t, 32> seed) const;

  std::string alias_;
  std::filesystem::path storage_dir_;
  std::filesystem::path key_file_;
  std::string wrapper_key_tag_;
  std::shared_ptr<const EnclaveKeychain> keychain_;
  mutable std::shared_mutex cache_mutex_;
  mutable std::optional<crypto::SecretBytes<32>> cached_seed_;  // guarded by cache_mutex_
};

}  // namespace fenra::keyring
