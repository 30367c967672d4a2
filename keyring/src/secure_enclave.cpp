/*
 * Signs with a key that lives in the Secure Enclave, reached through the EnclaveKeychain
 * interface. SecureEnclaveSigner holds no key itself: its alias bytes serve as the tag, and
 * public_key and sign look the key up anew through find_key. The keychain reports results as
 * status values or null, which the signer turns into KeyringError exceptions. Outside Apple builds
 * the keychain defined here refuses each call with NoPlatformSupport, and the signer lets that
 * pass to its caller.
 */
#include "fenra/keyring/secure_enclave.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "fenra/crypto/error.hpp"
#include "fenra/crypto/rng.hpp"
#include "fenra/keyring/error.hpp"

namespace fenra::keyring {

// Both destructors stand outside the platform check below, so the Apple build takes them from here
// too.
EnclaveKeychain::~EnclaveKeychain() = default;
EnclaveKeychain::Key::~Key() = default;

#if !defined(__APPLE__)
namespace {

// No Secure Enclave outside Apple hardware: every call is refused, none is pretended.
class UnavailableEnclaveKeychain final : public EnclaveKeychain {
 public:
  std::unique_ptr<Key> find_private_key(std::span<const std::uint8_t>) const override {
    throw KeyringError::no_platform_support();
  }
  PublicKeyResult copy_public_key(const Key&) const override {
    throw KeyringError::no_platform_support();
  }
  SignResult create_signature(const Key&, std::span<const std::uint8_t>) const override {
    throw KeyringError::no_platform_support();
  }
  CreateResult create_enclave_key(std::span<const std::uint8_t>) const override {
    throw KeyringError::no_platform_support();
  }
  int delete_private_key(std::span<const std::uint8_t>) const override {
    throw KeyringError::no_platform_support();
  }
  void request_app_attest(std::span<const std::uint8_t>) const override {
    throw KeyringError::no_platform_support();
  }
  CreateResult create_keychain_key(std::span<const std::uint8_t>) const override {
    throw KeyringError::no_platform_support();
  }
  CryptResult ecies_encrypt(const Key&, std::span<const std::uint8_t>) const override {
    throw KeyringError::no_platform_support();
  }
  CryptResult ecies_decrypt(const Key&, std::span<const std::uint8_t>) const override {
    throw KeyringError::no_platform_support();
  }
};

}  // namespace

// A function-local static is built once even under concurrent first calls, and as the object has
// no state, callers can share it. The surrounding check leaves the definition out on Apple, where
// a second one would clash.
std::shared_ptr<const EnclaveKeychain> platform_enclave_keychain() {
  static const auto keychain = std::make_shared<const UnavailableEnclaveKeychain>();
  return keychain;
}
#endif  // the macOS keychain lives in macos/secure_enclave_macos.cpp

SecureEnclaveSigner::SecureEnclaveSigner(std::string alias,
                                         std::shared_ptr<const EnclaveKeychain> keychain)
    : alias_(std::move(alias)), keychain_(std::move(keychain)) {}

// A view into alias_, not a copy: it has no terminator and is valid only while the signer lives.
std::span<const std::uint8_t> SecureEnclaveSigner::tag() const noexcept {
  return {reinterpret_cast<const std::uint8_t*>(alias_.data()), alias_.size()};
}

std::unique_ptr<EnclaveKeychain::Key> SecureEnclaveSigner::find_key() const {
  auto key = keychain_->find_private_key(tag());
  if (!key) throw KeyringError::key_not_found(alias_);
  return key;
}

Bytes SecureEnclaveSigner::public_key() const {
  const auto key = find_key();
  auto result = keychain_->copy_public_key(*key);
  switch (result.status) {
    case EnclaveKeychain::PublicKeyResult::Status::Ok:
      // The explicit move is needed because a member of a local object is not moved by return on
      // its own.
      return std::move(result.external);
    case EnclaveKeychain::PublicKeyResult::Status::NoPublicKey:
      throw KeyringError::hardware_error("Failed to extract public key from Secure Enclave key");
    case EnclaveKeychain::PublicKeyResult::Status::NoExternalRepresentation:
      // Left to the throw below the switch, which also catches a status outside the listed ones.
      break;
  }
  throw KeyringError::hardware_error("Failed to get external representation of public key");
}

Bytes SecureEnclaveSigner::sign(std::span<const std::uint8_t> message) const {
  const auto key = find_key();
  auto result = keychain_->create_signature(*key, message);
  if (!result.signature) {
    throw KeyringError::signing_failed(
        fmt::format("Secure Enclave signing failed: {}", result.error));
  }
  return std::move(*result.signature);
}

// Each path that returns gives the same evidence, true with both optional parts empty, because
// request_app_attest yields no value to include.
PlatformAttestation SecureEnclaveSigner::attestation() const {
  std::array<std::uint8_t, 32> challenge{};
  try {
    crypto::fill_random(challenge);
    keychain_->request_app_attest(challenge);
  } catch (const crypto::CryptoError&) {
    // No challenge, no App Attest request; the enclave evidence below stands regardless.
  } catch (const KeyringError& e) {
    // Without an enclave at all there is nothing to vouch for: claiming one would be false
    // evidence.
    if (e.kind() == KeyringError::Kind::NoPlatformSupport) throw;
    // App Attest exists only on iOS and iPadOS; its refusal carries no evidence to report.
  }
  return IosAttestation{true, std::nullopt, std::nullopt};
}

void SecureEnclaveSigner::generate_key(const KeyGenOptions& /*options*/) const {
  auto result = keychain_->create_enclave_key(tag());
  switch (result.status) {
    case EnclaveKeychain::CreateResult::Status::Ok:
      return;
    case EnclaveKeychain::CreateResult::Status::AccessControlFailed:
      throw KeyringError::key_generation_failed(fmt::format(
          "Failed to create access control: {}", result.error.value_or("error code -50")));
    case EnclaveKeychain::CreateResult::Status::CreateFailed:
      break;
  }
  // Without platform text the general message is used, so the optional is not read while empty.
  if (result.error) {
    throw KeyringError::key_generation_failed(
        fmt::format("SecKeyCreateRandomKey failed: {}", *result.error));
  }
  throw KeyringError::key_generation_failed("SecKeyCreateRandomKey failed for Secure Enclave");
}

bool SecureEnclaveSigner::has_key(std::string_view /*alias*/) const {
  // Asks the keychain directly instead of find_key, so a missing key is false and not an
  // exception; a platform without an enclave still throws. The key asked about is the signer's
  // own, whatever alias is passed.
  return keychain_->find_private_key(tag()) != nullptr;
}

void SecureEnclaveSigner::delete_key(std::string_view /*alias*/) const {
  if (keychain_->delete_private_key(tag()) != 0) throw KeyringError::key_not_found(alias_);
}

StorageDescriptor SecureEnclaveSigner::storage_descriptor() const {
  return {StorageDescriptor::Hardware{HardwareType::MacOsSecureEnclave, std::nullopt}};
}

}  // namespace fenra::keyring
