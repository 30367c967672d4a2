#pragma once

// Signing seeds kept as blobs of the secure blob storage that create_secure_blob_storage picks
// for an (alias, directory): "ed25519.seed" and "mldsa65.seed", exactly 32 bytes each, and
// 64-byte transport identities under names of the caller's. The signers hold an in-memory
// software signer for the cryptography and ask the storage for everything about storage
// (has_key, hardware_type, storage_descriptor) afresh on each call; they never re-read the
// seed after construction.
//
// A sealed seed, once stored, is never replaced here: the store functions load an existing
// seed rather than overwrite it, and generate_key refuses. Only delete_key removes it; the
// running signer keeps signing with the key in memory.
//
// The signers are shared read-only between threads; the storage does its own locking.
// store_ed25519_seed is not atomic across processes (load, mint and store are separate calls):
// callers build one alias's storage from one place.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fenra/keyring/ed25519_software_signer.hpp"
#include "fenra/keyring/hardware_signer.hpp"
#include "fenra/keyring/mldsa65_software_signer.hpp"
#include "fenra/keyring/pqc_signer.hpp"
#include "fenra/keyring/secure_blob_storage.hpp"

namespace fenra::keyring {

inline constexpr std::string_view kSealedMlDsa65SeedBlob = "mldsa65.seed";
inline constexpr std::size_t kTransportIdentityBytes = 64;

class SealedEd25519Signer final : public HardwareSigner {
 public:
  SealedEd25519Signer(Ed25519SoftwareSigner inner, std::string alias,
                      std::filesystem::path storage_dir,
                      std::unique_ptr<SecureBlobStorage> storage);

  ClassicalAlgorithm algorithm() const override;
  // MacOsSecureEnclave while the storage reports itself hardware-backed, else SoftwareOnly.
  HardwareType hardware_type() const override;
  Bytes public_key() const override;
  Bytes sign(std::span<const std::uint8_t> message) const override;
  PlatformAttestation attestation() const override;
  // HardwareError "hardware sealing required but SecureBlobStorage tier is software-only";
  // KeyAlreadyExists (own alias) while the seed is sealed; else success, storing nothing.
  void generate_key(const KeyGenOptions& options) const override;
  bool has_key(std::string_view alias) const override;
  // KeyNotFound (given alias) for another alias; else deletes the sealed seed.
  void delete_key(std::string_view alias) const override;
  std::string_view key_id() const noexcept override { return alias_; }
  // Hardware (MacOsSecureEnclave, no path) when hardware-backed, else SoftwareFile
  // "<storage dir>/<alias>.ed25519.seed".
  StorageDescriptor storage_descriptor() const override;

  const SecureBlobStorage& storage() const noexcept { return *storage_; }

 private:
  Ed25519SoftwareSigner inner_;
  std::string alias_;
  std::filesystem::path storage_dir_;
  std::unique_ptr<SecureBlobStorage> storage_;
};

class SealedMlDsa65Signer final : public PqcSigner {
 public:
  SealedMlDsa65Signer(MlDsa65SoftwareSigner inner, std::string alias,
                      std::filesystem::path storage_dir,
                      std::unique_ptr<SecureBlobStorage> storage);

  PqcAlgorithm algorithm() const override;
  HardwareType hardware_type() const override;
  Bytes public_key() const override;
  Bytes sign(std::span<const std::uint8_t> message) const override;
  PlatformAttestation attestation() const override;
  std::string_view key_id() const noexcept override { return alias_; }
  // As for the Ed25519 signer, with "<alias>.mldsa65.seed".
  StorageDescriptor storage_descriptor() const override;

 private:
  MlDsa65SoftwareSigner inner_;
  std::string alias_;
  std::filesystem::path storage_dir_;
  std::unique_ptr<SecureBlobStorage> storage_;
};

// The selection's and the storage's errors unchanged (KeyNotFound when no seed was ever
// sealed); InvalidKey "sealed Ed25519 seed is {n} bytes, expected 32".
std::unique_ptr<SealedEd25519Signer> load_sealed_ed25519_seed(std::string_view alias,
                                                              const std::filesystem::path& dir);

// The sealed seed's signer when one exists (a given seed is then ignored); otherwise the given
// seed, or a freshly minted one, is stored first. Minting passes ensure_rng_healthy (its
// refusal unchanged); a failed draw is KeyGenerationFailed "RNG health check failed; refusing
// to mint a seed: {draw error}". Nothing is stored on a failure.
std::unique_ptr<SealedEd25519Signer> store_ed25519_seed(
    std::string_view alias, const std::filesystem::path& dir,
    std::optional<std::span<const std::uint8_t, 32>> seed);
std::unique_ptr<SealedEd25519Signer> import_sealed_ed25519_seed(
    std::string_view alias, const std::filesystem::path& dir,
    std::span<const std::uint8_t, 32> seed);

// As load_sealed_ed25519_seed with "mldsa65.seed" and InvalidKey "sealed ML-DSA-65 seed is {n}
// bytes, expected 32"; the ML-DSA-65 construction's errors unchanged. Never mints.
std::unique_ptr<SealedMlDsa65Signer> load_sealed_mldsa65_seed(std::string_view alias,
                                                              const std::filesystem::path& dir);

// Where a node's classical key lives.
struct KeyBackendConfig {
  enum class Kind : std::uint8_t { SealedSeed, Software };
  std::string alias;
  std::filesystem::path storage_dir;
  Kind kind = Kind::SealedSeed;
};

// SealedSeed: the sealed Ed25519 seed's signer, never minting (a missing seed is the storage's
// KeyNotFound). Software: create_software_signer for the alias (P-256 in the default key
// directory).
std::unique_ptr<HardwareSigner> open_classical_signer(const KeyBackendConfig& config);

using TransportIdentity = std::array<std::uint8_t, kTransportIdentityBytes>;

// 64-byte transport identities, opaque here, in one blob storage.
class TransportIdentityStore {
 public:
  explicit TransportIdentityStore(std::unique_ptr<SecureBlobStorage> storage);

  void store(std::string_view name,
             std::span<const std::uint8_t, kTransportIdentityBytes> identity);
  // InvalidKey "transport identity {name} is {n} bytes, expected 64"; storage errors unchanged.
  // The caller wipes the returned identity.
  TransportIdentity load(std::string_view name) const;
  // ensure_rng_healthy (refusal unchanged, nothing stored), 64 fresh bytes
  // (KeyGenerationFailed "RNG health check failed; refusing to mint: {draw error}"), stored;
  // the bytes are wiped once the store has returned, whatever its result.
  void generate(std::string_view name);
  void remove(std::string_view name);
  bool is_hardware_backed() const;

 private:
  std::unique_ptr<SecureBlobStorage> storage_;
};

}  // namespace fenra::keyring
