#pragma once

// Keys in the Apple Secure Enclave: a P-256 private key created inside the enclave, never
// leaving it, found in the keychain by its application tag (the alias's UTF-8 bytes).
//
// Two layers. EnclaveKeychain is the platform: the few keychain and key calls the signer makes,
// each reporting the platform's outcome as it stands. On macOS it is the Security framework; on
// every other build target platform_enclave_keychain() refuses every call with
// KeyringError::NoPlatformSupport. SecureEnclaveSigner holds the rules on top of it (which
// outcome is which error, what attestation says), the same on every target.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fenra/keyring/hardware_signer.hpp"

namespace fenra::keyring {

class EnclaveKeychain {
 public:
  virtual ~EnclaveKeychain();

  // A reference to a private key found in the keychain; released when destroyed.
  class Key {
   public:
    virtual ~Key();
  };

  struct PublicKeyResult {
    enum class Status : std::uint8_t {
      Ok,
      NoPublicKey,               // the private key gave no public key
      NoExternalRepresentation,  // the public key gave no external representation
    };
    Status status = Status::Ok;
    Bytes external;  // with Ok: the 65-byte uncompressed point 0x04 || X || Y
  };

  struct SignResult {
    std::optional<Bytes> signature;  // DER X9.62 ECDSA over SHA-256 of the message
    std::string error;               // without a signature: the platform's description
  };

  struct CreateResult {
    enum class Status : std::uint8_t { Ok, AccessControlFailed, CreateFailed };
    Status status = Status::Ok;
    // The platform's description of the failure, when it has one. AccessControlFailed carries
    // the platform's message for errSecParam (-50); CreateFailed that of the error object.
    std::optional<std::string> error;
  };

  // The lookup query: class key, type EC P-256, class private, application tag `tag`, one
  // reference. Names no token, so a key with the tag outside the enclave matches too. Null when
  // the lookup does not succeed or gives no key.
  virtual std::unique_ptr<Key> find_private_key(std::span<const std::uint8_t> tag) const = 0;
  virtual PublicKeyResult copy_public_key(const Key& key) const = 0;
  virtual SignResult create_signature(const Key& key,
                                      std::span<const std::uint8_t> message) const = 0;
  // Creates a permanent P-256 key in the enclave under `tag`, usable while the device is
  // unlocked and without user presence. Looks for no existing key: a second call adds another.
  virtual CreateResult create_enclave_key(std::span<const std::uint8_t> tag) const = 0;
  // Deletes the keys the lookup query (without its last two entries) matches; the platform
  // status, 0 on success.
  virtual int delete_private_key(std::span<const std::uint8_t> tag) const = 0;
  // Asks App Attest for an attestation over `challenge`. Throws KeyringError; on macOS always
  // NotSupported "App Attest is only available on iOS/iPadOS".
  virtual void request_app_attest(std::span<const std::uint8_t> challenge) const = 0;

  struct CryptResult {
    enum class Status : std::uint8_t {
      Ok,
      NoPublicKey,  // encryption only: the private key gave no public key
      Failed,
    };
    Status status = Status::Ok;
    Bytes data;                        // with Ok: the ciphertext or the plaintext
    std::optional<std::string> error;  // with Failed: the platform's description, when it has one
  };

  // Creates a permanent P-256 key under `tag` in the ordinary keychain (no token, no access
  // control): the wrapper key of a process without the Secure Enclave entitlement.
  virtual CreateResult create_keychain_key(std::span<const std::uint8_t> tag) const = 0;
  // ECIES, standard variant, X9.63 KDF with SHA-256 and AES-GCM, to the public half of `key`:
  // ephemeral uncompressed P-256 point (65) || ciphertext || GCM tag (16).
  virtual CryptResult ecies_encrypt(const Key& key,
                                    std::span<const std::uint8_t> plaintext) const = 0;
  // The inverse, with the private key.
  virtual CryptResult ecies_decrypt(const Key& key,
                                    std::span<const std::uint8_t> ciphertext) const = 0;
};

// The build target's keychain: the Security framework on macOS, else one that throws
// KeyringError::NoPlatformSupport from every call. Shared, stateless, thread-safe.
std::shared_ptr<const EnclaveKeychain> platform_enclave_keychain();

// The HardwareSigner over the enclave key tagged with the alias. Construction records the alias
// and cannot fail; the enclave is first touched when an operation needs the key. Stateless
// beyond that, so operations may run on several threads at once; each makes and releases its
// own platform objects.
class SecureEnclaveSigner final : public HardwareSigner {
 public:
  explicit SecureEnclaveSigner(std::string alias, std::shared_ptr<const EnclaveKeychain> keychain =
                                                      platform_enclave_keychain());

  ClassicalAlgorithm algorithm() const override { return ClassicalAlgorithm::EcdsaP256; }
  HardwareType hardware_type() const override { return HardwareType::IosSecureEnclave; }
  // The 65-byte uncompressed point. Throws KeyNotFound (alias) without a key, HardwareError
  // "Failed to extract public key from Secure Enclave key" or "Failed to get external
  // representation of public key".
  Bytes public_key() const override;
  // DER X9.62 ECDSA over SHA-256 of the message. Throws KeyNotFound (alias) without a key,
  // SigningFailed "Secure Enclave signing failed: {platform error}".
  Bytes sign(std::span<const std::uint8_t> message) const override;
  // Ios with secure_enclave true and nothing else, after a fresh 32-byte challenge went to App
  // Attest (which fails on macOS; the failure is dropped). Never fails where there is an
  // enclave; where the platform has none its NoPlatformSupport refusal is passed on.
  PlatformAttestation attestation() const override;
  // Creates the key; the options are not read. Throws KeyGenerationFailed "Failed to create
  // access control: {error}", "SecKeyCreateRandomKey failed: {error}" or "SecKeyCreateRandomKey
  // failed for Secure Enclave".
  void generate_key(const KeyGenOptions& options) const override;
  // Whether the lookup finds the signer's own key; `alias` is not read.
  bool has_key(std::string_view alias) const override;
  // Deletes the signer's own key; `alias` is not read. Throws KeyNotFound (the signer's alias)
  // on any status but success, a missing key included.
  void delete_key(std::string_view alias) const override;
  std::string_view key_id() const noexcept override { return alias_; }
  // Hardware, MacOsSecureEnclave, no blob path (while hardware_type() says IosSecureEnclave).
  StorageDescriptor storage_descriptor() const override;

 private:
  std::span<const std::uint8_t> tag() const noexcept;
  std::unique_ptr<EnclaveKeychain::Key> find_key() const;

  std::string alias_;
  std::shared_ptr<const EnclaveKeychain> keychain_;
};

}  // namespace fenra::keyring
