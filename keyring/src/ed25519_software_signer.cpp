/*
 * Signs with an Ed25519 key that is imported as a 32-byte seed and held in process memory. Raw
 * bytes enter through from_bytes, which checks their length and passes them to new_with_seed,
 * where the key pair is derived. public_key and sign then reach the pair through key(), which
 * throws when no key is held.
 */
#include "fenra/keyring/ed25519_software_signer.hpp"

#include <fmt/format.h>

#include <utility>

#include "fenra/base/log.hpp"
#include "fenra/keyring/error.hpp"

namespace fenra::keyring {
namespace {

constexpr std::string_view kTarget = "fenra_keyring::software";

}  // namespace

Ed25519SoftwareSigner::Ed25519SoftwareSigner(crypto::Ed25519KeyPair key, std::string alias) noexcept
    : key_(std::move(key)), alias_(std::move(alias)) {}

Ed25519SoftwareSigner Ed25519SoftwareSigner::new_with_seed(std::span<const std::uint8_t, 32> seed,
                                                           std::string alias) {
  Ed25519SoftwareSigner signer(crypto::ed25519_keypair_from_seed(seed), std::move(alias));
  // The parameter has been moved from by now, so the alias is read back from the signer.
  base::log::info(kTarget, "Ed25519SoftwareSigner: key imported from bytes",
                  {{"alias", signer.alias_}});
  return signer;
}

Ed25519SoftwareSigner Ed25519SoftwareSigner::from_bytes(std::span<const std::uint8_t> bytes,
                                                        std::string alias) {
  // This check must precede first<32>() below, which has undefined behaviour on a shorter span.
  // The log and the exception carry the length only, never the key bytes.
  if (bytes.size() != crypto::kEd25519SeedBytes) {
    base::log::error(kTarget, "Ed25519SoftwareSigner: invalid key length (expected 32 bytes)",
                     {{"alias", alias}, {"key_len", bytes.size()}});
    throw KeyringError::invalid_key(
        fmt::format("Ed25519 key must be 32 bytes, got {} bytes", bytes.size()));
  }
  return new_with_seed(bytes.first<crypto::kEd25519SeedBytes>(), std::move(alias));
}

const crypto::Ed25519KeyPair& Ed25519SoftwareSigner::key() const {
  // key_ is optional, and this is where its absence turns into KeyNotFound with the signer's
  // alias. The returned reference is valid only as long as the signer holds the key.
  if (!key_) throw KeyringError::key_not_found(alias_);
  return *key_;
}

ClassicalAlgorithm Ed25519SoftwareSigner::algorithm() const { return ClassicalAlgorithm::Ed25519; }

HardwareType Ed25519SoftwareSigner::hardware_type() const { return HardwareType::SoftwareOnly; }

Bytes Ed25519SoftwareSigner::public_key() const {
  const auto& public_key = key().public_key();
  return Bytes(public_key.begin(), public_key.end());
}

Bytes Ed25519SoftwareSigner::sign(std::span<const std::uint8_t> message) const {
  const auto signature = key().sign(message);
  return Bytes(signature.begin(), signature.end());
}

PlatformAttestation Ed25519SoftwareSigner::attestation() const {
  return SoftwareAttestation{
      "ed25519-seed-import",
      "memory",
      "SOFTWARE_ONLY: No hardware binding available. The Ed25519 private key is held in process "
      "memory and can be extracted by an attacker with system access.",
  };
}

void Ed25519SoftwareSigner::generate_key(const KeyGenOptions& options) const {
  // Only a demand for hardware is an error. Otherwise the call logs a warning and returns normally
  // without creating a key, so a normal return does not mean that a new key exists.
  if (options.require_hardware) {
    throw KeyringError::hardware_error(
        "Hardware required but Ed25519SoftwareSigner has no hardware support");
  }
  base::log::warn(kTarget,
                  "Ed25519SoftwareSigner does not generate keys; it only takes imported keys. "
                  "Use import_key instead",
                  {{"alias", options.alias}});
}

bool Ed25519SoftwareSigner::has_key(std::string_view alias) const {
  // Both conditions count: a signer without a key answers false even for its own alias.
  return key_.has_value() && alias == alias_;
}

void Ed25519SoftwareSigner::delete_key(std::string_view alias) const {
  if (alias != alias_) throw KeyringError::key_not_found(std::string(alias));
  base::log::info(kTarget, "Ed25519 key deletion requested", {{"alias", alias_}});
}

StorageDescriptor Ed25519SoftwareSigner::storage_descriptor() const {
  return {StorageDescriptor::InMemory{}};
}

}  // namespace fenra::keyring
