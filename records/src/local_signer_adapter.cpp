/*
 * Presents a shared LocalSigner through the keyring's signer types. The key id, public key and
 * signing requests are forwarded to it, while attestation and key management throw a not-supported
 * KeyringError. The shared pointer keeps the signer alive as long as the adapter and is
 * dereferenced without a check, so it must not be null.
 */
#include "fenra/records/local_signer_adapter.hpp"

#include <string>
#include <utility>

#include "fenra/keyring/error.hpp"
#include "fenra/records/local_signer.hpp"

namespace fenra::records {

namespace {

// Marked noreturn so that callers with a non-void result can end on this call without a return
// statement.
[[noreturn]] void refuse(std::string_view operation) {
  throw keyring::KeyringError::not_supported(std::string(operation) +
                                             " (not supported by the local-signer adapter)");
}

}  // namespace

LocalSignerHardwareAdapter::LocalSignerHardwareAdapter(std::shared_ptr<const LocalSigner> signer)
    : signer_(std::move(signer)) {}

keyring::ClassicalAlgorithm LocalSignerHardwareAdapter::algorithm() const {
  return keyring::ClassicalAlgorithm::Ed25519;
}

keyring::HardwareType LocalSignerHardwareAdapter::hardware_type() const {
  return keyring::HardwareType::SoftwareOnly;
}

keyring::Bytes LocalSignerHardwareAdapter::public_key() const {
  const crypto::Ed25519PublicKey& key = signer_->public_key();
  return keyring::Bytes(key.begin(), key.end());
}

keyring::Bytes LocalSignerHardwareAdapter::sign(std::span<const std::uint8_t> message) const {
  try {
    const crypto::Ed25519Signature signature = signer_->sign_classical(message);
    return keyring::Bytes(signature.begin(), signature.end());
  } catch (const LocalSignerError& error) {
    // Callers of the keyring handle KeyringError, so the signer's own error type is translated
    // here. Other exceptions pass through unchanged.
    throw keyring::KeyringError::signing_failed("local-signer adapter: " +
                                                std::string(error.what()));
  }
}

keyring::PlatformAttestation LocalSignerHardwareAdapter::attestation() const {
  refuse("attestation");
}

void LocalSignerHardwareAdapter::generate_key(const keyring::KeyGenOptions&) const {
  refuse("generate_key");
}

// Throws instead of returning false, so that being unable to answer is not taken for the key being
// absent.
bool LocalSignerHardwareAdapter::has_key(std::string_view) const { refuse("key_exists"); }

void LocalSignerHardwareAdapter::delete_key(std::string_view) const { refuse("delete_key"); }

std::string_view LocalSignerHardwareAdapter::key_id() const noexcept { return signer_->key_id(); }

keyring::StorageDescriptor LocalSignerHardwareAdapter::storage_descriptor() const {
  return {keyring::StorageDescriptor::InMemory{}};
}

}  // namespace fenra::records
