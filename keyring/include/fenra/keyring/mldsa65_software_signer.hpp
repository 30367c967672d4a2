#pragma once

// The post-quantum half of a hybrid identity when no post-quantum key store exists: an
// ML-DSA-65 (FIPS 204) key pair held in process memory, derived from a 32-byte seed given as
// bytes or as a file. The key pair is a pure function of the seed; the key id only names the
// signer.
//
// Immutable after construction and shared read-only: every operation may run concurrently from
// any thread. Nothing is locked.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fenra/crypto/mldsa65.hpp"
#include "fenra/keyring/pqc_signer.hpp"

namespace fenra::keyring {

class MlDsa65SoftwareSigner final : public PqcSigner {
 public:
  // Refuses a seed of any length but 32 with InvalidKey "ML-DSA-65 seed must be 32 bytes, got
  // N", a seed the derivation rejects with InvalidKey "ML-DSA-65 seed rejected by fenra-crypto:
  // <error>". Logs INFO "MlDsa65SoftwareSigner: key imported from bytes" (alias = key_id).
  static MlDsa65SoftwareSigner from_bytes(std::span<const std::uint8_t> seed, std::string key_id);
  static MlDsa65SoftwareSigner from_bytes(const std::array<std::uint8_t, 32>& seed,
                                          std::string key_id);
  // Reads the file (OperationFailed "reading ML-DSA-65 seed from <path>: <os error>"), then as
  // from_bytes; records `path` as the seed path. Only a regular file is read ("not a regular
  // file" otherwise, without blocking), and at most 33 bytes of it: a longer file gets the
  // length error with its size. A path holding a NUL byte is InvalidConfiguration. The read
  // buffer is wiped on every path.
  static MlDsa65SoftwareSigner from_file(const std::filesystem::path& path, std::string key_id);

  MlDsa65SoftwareSigner(MlDsa65SoftwareSigner&&) noexcept = default;
  MlDsa65SoftwareSigner& operator=(MlDsa65SoftwareSigner&&) noexcept = default;

  PqcAlgorithm algorithm() const override;
  HardwareType hardware_type() const override;
  // The 1952-byte encoded verifying key, encoded afresh on each call; KeyNotFound (key id)
  // without key material.
  Bytes public_key() const override;
  // The 3309-byte deterministic signature (empty context, no pre-hash): the same message
  // always gives the same signature. HardwareError "ML-DSA-65 sign: <error>" when the primitive
  // fails; KeyNotFound (key id) without key material.
  Bytes sign(std::span<const std::uint8_t> message) const override;
  // Storage "memory" without a seed path, else "software-file:<path>".
  PlatformAttestation attestation() const override;
  std::string_view key_id() const noexcept override { return key_id_; }
  // InMemory without a seed path, else SoftwareFile with it.
  StorageDescriptor storage_descriptor() const override;

  const std::optional<std::filesystem::path>& seed_path() const noexcept { return seed_path_; }

 private:
  MlDsa65SoftwareSigner(std::unique_ptr<crypto::MlDsa65KeyPair> key_pair,
                        std::string key_id) noexcept;
  const crypto::MlDsa65KeyPair& key_pair() const;

  std::string key_id_;
  std::optional<std::filesystem::path> seed_path_;
  // The signer's one heap allocation of key material.
  std::unique_ptr<crypto::MlDsa65KeyPair> key_pair_;
};

// The standard base64 (padded) of the ML-DSA-65 public key that `pqc_seed` yields: the key a
// signer built from the same seed signs with, whatever its key id. Builds a temporary signer
// under the key id "derive-pqc"; throws what from_bytes throws.
std::string derive_ml_dsa_65_pubkey_base64(std::span<const std::uint8_t> pqc_seed);

}  // namespace fenra::keyring
