#pragma once

// The federation identity: the hybrid key pair with which a user or a node signs what it authors
// in the federation. The Ed25519 half is held by a hardware-rooted signer; the ML-DSA-65 half is
// derived from a 32-byte seed sealed as the blob "mldsa65.seed" in the platform's secure blob
// storage for (storage alias, seed directory).
//
// The sealed seed is the only state. The first creation for a storage slot mints and stores it;
// every later creation for the same slot loads it, so the ML-DSA-65 key and the code's commitment
// stay the same. A stored seed is never overwritten: one is stored only after the storage reported
// none, and a seed of the wrong size is refused and left as it is. Within one process, creations
// for the same slot are serialized, so two first uses mint one seed.
//
// Blocking (the hardware signer may wait on its token): async callers run it on the blocking
// pool. Every refusal is a VerifyCoreError IntegrityError.

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/verify/error.hpp"
#include "fenra/verify/federation_self_record.hpp"

namespace fenra::keyring {
class HardwareSigner;
class MlDsa65SoftwareSigner;
class PqcSigner;
class SecureBlobStorage;
}  // namespace fenra::keyring

namespace fenra::verify {

class FedcodeError;
class HardwareRootedSigner;

inline constexpr std::string_view kSealedMlDsa65SeedName = "mldsa65.seed";

struct FederationIdentityConfig {
  std::shared_ptr<const keyring::HardwareSigner> hardware;  // the classical half
  // "node" and "agent" give codes of those kinds; every other value counts as a user.
  std::string identity_type;
  std::optional<std::string> fed_key_id;  // derived from the label (or "id") when absent
  std::optional<std::string> label;
  std::optional<std::string> seal_alias;  // the key id when absent
  std::filesystem::path seed_dir;
  std::string valid_from;  // RFC 3339; also the object's created_at
  std::optional<std::string> valid_until;
  std::vector<TransportHint> transport_hints;
};

struct FederationIdentity {
  std::string key_id;
  SignedMrgObject object;  // kind federation_key_record, unsigned at object level
  std::string fedcode;     // display form, always "FENRA-V3-..."
};

FederationIdentity create_federation_identity(const FederationIdentityConfig& config);

struct SealedMlDsa65Seed {
  std::shared_ptr<const keyring::MlDsa65SoftwareSigner> signer;
  std::string alias;
  std::filesystem::path directory;
  std::shared_ptr<keyring::SecureBlobStorage> storage;
};

// Loads the sealed seed of (alias, directory); never creates one. Throws KeyringError as the
// storage reports it (KeyNotFound for a missing seed), or InvalidKey "sealed ML-DSA-65 seed is
// {length} bytes, expected 32".
SealedMlDsa65Seed load_sealed_mldsa65_seed(std::string_view alias,
                                           const std::filesystem::path& directory);

// The hardware-rooted signer of `key_id`, or IntegrityError "hardware-rooted federation key must
// be Ed25519, got {EcdsaP256|EcdsaP384}". The key id is taken by value: owned and borrowed texts
// are both accepted.
std::shared_ptr<const HardwareRootedSigner> require_ed25519_hardware_key(
    std::string key_id, std::shared_ptr<const keyring::HardwareSigner> hardware,
    std::shared_ptr<const keyring::PqcSigner> ml_dsa_65);

// IntegrityError "serialize key record: {error}".
VerifyCoreError key_record_serialize_error(const std::exception& error);
// IntegrityError "encode fedcode: {code error}".
VerifyCoreError fedcode_encode_error(const FedcodeError& error);

}  // namespace fenra::verify
