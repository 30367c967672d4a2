/*
 * Keeps 32-byte signing seeds and transport identities sealed in blob storage and turns the seeds
 * into software signers. Opening goes through open_sealed_seed, which picks a storage, unseals the
 * blob, checks its length and lets a callback build the signer; that signer takes over the storage
 * for later queries about tier and location. Signing uses the key held in memory, so the sealed
 * blob is read when a signer is opened, not at each signature. Minting tries to load first and
 * writes a new Ed25519 seed only when none is found. Local buffers that hold seeds are wiped on
 * scope exit.
 */
#include "fenra/keyring/sealed_seed.hpp"

#include <fmt/format.h>

#include <utility>

#include "fenra/crypto/error.hpp"
#include "fenra/crypto/rng.hpp"
#include "fenra/keyring/error.hpp"
#include "fenra/keyring/rng_gate.hpp"
#include "fenra/keyring/self_enc_custody.hpp"
#include "fenra/keyring/signer_factory.hpp"
#include "file_util.hpp"

namespace fenra::keyring {
namespace {

HardwareType tier_of(const SecureBlobStorage& storage) {
  return storage.is_hardware_backed() ? HardwareType::MacOsSecureEnclave
                                      : HardwareType::SoftwareOnly;
}

StorageDescriptor descriptor_of(const SecureBlobStorage& storage, const std::filesystem::path& dir,
                                const std::string& alias, std::string_view blob) {
  if (storage.is_hardware_backed()) {
    return {StorageDescriptor::Hardware{HardwareType::MacOsSecureEnclave, std::nullopt}};
  }
  return {StorageDescriptor::SoftwareFile{dir / fmt::format("{}.{}", alias, blob)}};
}

// Opens `alias`'s blob storage under `dir`, reads its sealed seed `blob` and checks that it is
// 32 bytes (the length error names `what`), then answers make(seed, storage). The seed is wiped
// on every way out, a refused one included; `make` copies what it keeps.
template <class Make>
auto open_sealed_seed(std::string_view alias, const std::filesystem::path& dir,
                      std::string_view blob, std::string_view what, Make make) {
  std::unique_ptr<SecureBlobStorage> storage = create_secure_blob_storage(alias, dir);
  Bytes loaded = storage->load_blob(blob);
  detail::WipeOnExit wipe(loaded);
  if (loaded.size() != 32) {
    throw KeyringError::invalid_key(
        fmt::format("sealed {} seed is {} bytes, expected {}", what, loaded.size(), 32));
  }
  // The span has a fixed extent of 32, so building it from a buffer of another size would be
  // undefined; the check above has to come first.
  return make(std::span<const std::uint8_t, 32>(loaded.data(), 32), std::move(storage));
}

std::unique_ptr<SealedEd25519Signer> ed25519_signer(std::span<const std::uint8_t, 32> seed,
                                                    std::string_view alias,
                                                    const std::filesystem::path& dir,
                                                    std::unique_ptr<SecureBlobStorage> storage) {
  // Both the opening and the minting path end here, so the signer is built alike from an unsealed
  // and from a fresh seed.
  Ed25519SoftwareSigner inner = Ed25519SoftwareSigner::new_with_seed(seed, std::string(alias));
  return std::make_unique<SealedEd25519Signer>(std::move(inner), std::string(alias), dir,
                                               std::move(storage));
}

std::unique_ptr<SealedEd25519Signer> open_sealed_ed25519(std::string_view alias,
                                                         const std::filesystem::path& dir) {
  // The callback may capture by reference because it runs before open_sealed_seed returns.
  return open_sealed_seed(
      alias, dir, kSealedEd25519SeedBlob, "Ed25519",
      [&](std::span<const std::uint8_t, 32> seed, std::unique_ptr<SecureBlobStorage> storage) {
        return ed25519_signer(seed, alias, dir, std::move(storage));
      });
}

}  // namespace

// ---- SealedEd25519Signer --------------------------------------------------------------------

SealedEd25519Signer::SealedEd25519Signer(Ed25519SoftwareSigner inner, std::string alias,
                                         std::filesystem::path storage_dir,
                                         std::unique_ptr<SecureBlobStorage> storage)
    : inner_(std::move(inner)),
      alias_(std::move(alias)),
      storage_dir_(std::move(storage_dir)),
      storage_(std::move(storage)) {}

ClassicalAlgorithm SealedEd25519Signer::algorithm() const { return ClassicalAlgorithm::Ed25519; }

HardwareType SealedEd25519Signer::hardware_type() const { return tier_of(*storage_); }

Bytes SealedEd25519Signer::public_key() const { return inner_.public_key(); }

Bytes SealedEd25519Signer::sign(std::span<const std::uint8_t> message) const {
  return inner_.sign(message);
}

PlatformAttestation SealedEd25519Signer::attestation() const { return inner_.attestation(); }

void SealedEd25519Signer::generate_key(const KeyGenOptions& options) const {
  // The tier is checked before the seed, so a software storage with an existing seed and
  // require_hardware set yields the hardware error, not the one for an existing key.
  if (options.require_hardware && !storage_->is_hardware_backed()) {
    throw KeyringError::hardware_error(
        "hardware sealing required but SecureBlobStorage tier is software-only");
  }
  if (storage_->blob_exists(kSealedEd25519SeedBlob)) {
    throw KeyringError::key_already_exists(alias_);
  }
  // Minting belongs to store_ed25519_seed; nothing is generated here.
}

bool SealedEd25519Signer::has_key(std::string_view alias) const {
  return alias == alias_ && storage_->blob_exists(kSealedEd25519SeedBlob);
}

// Removes the sealed blob alone: inner_ keeps its key, so this object can still sign afterwards,
// while a later load has no blob to open. A foreign alias is an error here, although has_key just
// answers false for it.
void SealedEd25519Signer::delete_key(std::string_view alias) const {
  if (alias != alias_) throw KeyringError::key_not_found(std::string(alias));
  storage_->delete_blob(kSealedEd25519SeedBlob);
}

StorageDescriptor SealedEd25519Signer::storage_descriptor() const {
  return descriptor_of(*storage_, storage_dir_, alias_, kSealedEd25519SeedBlob);
}

// ---- SealedMlDsa65Signer --------------------------------------------------------------------

SealedMlDsa65Signer::SealedMlDsa65Signer(MlDsa65SoftwareSigner inner, std::string alias,
                                         std::filesystem::path storage_dir,
                                         std::unique_ptr<SecureBlobStorage> storage)
    : inner_(std::move(inner)),
      alias_(std::move(alias)),
      storage_dir_(std::move(storage_dir)),
      storage_(std::move(storage)) {}

PqcAlgorithm SealedMlDsa65Signer::algorithm() const { return PqcAlgorithm::MlDsa65; }

HardwareType SealedMlDsa65Signer::hardware_type() const { return tier_of(*storage_); }

Bytes SealedMlDsa65Signer::public_key() const { return inner_.public_key(); }

Bytes SealedMlDsa65Signer::sign(std::span<const std::uint8_t> message) const {
  return inner_.sign(message);
}

PlatformAttestation SealedMlDsa65Signer::attestation() const { return inner_.attestation(); }

StorageDescriptor SealedMlDsa65Signer::storage_descriptor() const {
  return descriptor_of(*storage_, storage_dir_, alias_, kSealedMlDsa65SeedBlob);
}

// ---- loading, minting, importing ------------------------------------------------------------

std::unique_ptr<SealedEd25519Signer> load_sealed_ed25519_seed(std::string_view alias,
                                                              const std::filesystem::path& dir) {
  return open_sealed_ed25519(alias, dir);
}

// Returns the signer for the seed already sealed under alias or else seals a new one, given or
// random. The first storage object lives and dies within the load attempt, so a second one is
// created for the write.
std::unique_ptr<SealedEd25519Signer> store_ed25519_seed(
    std::string_view alias, const std::filesystem::path& dir,
    std::optional<std::span<const std::uint8_t, 32>> seed) {
  try {
    // An existing sealed seed always wins over a given one.
    return load_sealed_ed25519_seed(alias, dir);
  } catch (const KeyringError& e) {
    // Only a missing seed leads on to minting. A seed that exists but has the wrong length, or a
    // storage that fails, is passed to the caller, since writing here could replace a key that is
    // still in use.
    if (e.kind() != KeyringError::Kind::KeyNotFound) throw;
  }
  std::unique_ptr<SecureBlobStorage> storage = create_secure_blob_storage(alias, dir);
  std::array<std::uint8_t, 32> fresh{};
  detail::WipeOnExit wipe(fresh);
  if (seed) {
    std::copy(seed->begin(), seed->end(), fresh.begin());
  } else {
    // A given seed needs no randomness, so the health gate stands only on the minting branch; it
    // comes before fill_random so that no seed is drawn from a failed generator.
    ensure_rng_healthy();
    try {
      crypto::fill_random(fresh);
    } catch (const crypto::CryptoError& e) {
      throw KeyringError::key_generation_failed(
          std::string("RNG health check failed; refusing to mint a seed: ") + e.what());
    }
  }
  // Sealing comes before the signer is built: if it throws, the caller gets no signer whose key
  // would vanish with the process.
  storage->store_blob(kSealedEd25519SeedBlob, fresh);
  return ed25519_signer(fresh, alias, dir, std::move(storage));
}

std::unique_ptr<SealedEd25519Signer> import_sealed_ed25519_seed(
    std::string_view alias, const std::filesystem::path& dir,
    std::span<const std::uint8_t, 32> seed) {
  // An alias that already has a sealed seed keeps it, so the returned signer can have another
  // public key than the passed seed would give.
  return store_ed25519_seed(alias, dir, seed);
}

std::unique_ptr<SealedMlDsa65Signer> load_sealed_mldsa65_seed(std::string_view alias,
                                                              const std::filesystem::path& dir) {
  return open_sealed_seed(
      alias, dir, kSealedMlDsa65SeedBlob, "ML-DSA-65",
      [&](std::span<const std::uint8_t, 32> seed, std::unique_ptr<SecureBlobStorage> storage) {
        MlDsa65SoftwareSigner inner = MlDsa65SoftwareSigner::from_bytes(
            std::span<const std::uint8_t>(seed), std::string(alias));
        return std::make_unique<SealedMlDsa65Signer>(std::move(inner), std::string(alias), dir,
                                                     std::move(storage));
      });
}

// A sealed seed is only opened here, not minted; a missing one surfaces as the storage's error.
// The software branch uses the alias alone and ignores storage_dir.
std::unique_ptr<HardwareSigner> open_classical_signer(const KeyBackendConfig& config) {
  switch (config.kind) {
    case KeyBackendConfig::Kind::SealedSeed:
      return open_sealed_ed25519(config.alias, config.storage_dir);
    case KeyBackendConfig::Kind::Software:
      return create_software_signer(config.alias);
  }
  throw KeyringError::invalid_configuration("unknown key backend");
}

// ---- TransportIdentityStore -----------------------------------------------------------------

TransportIdentityStore::TransportIdentityStore(std::unique_ptr<SecureBlobStorage> storage)
    : storage_(std::move(storage)) {}

void TransportIdentityStore::store(
    std::string_view name, std::span<const std::uint8_t, kTransportIdentityBytes> identity) {
  storage_->store_blob(name, identity);
}

TransportIdentity TransportIdentityStore::load(std::string_view name) const {
  Bytes loaded = storage_->load_blob(name);
  detail::WipeOnExit wipe(loaded);
  // store takes a span whose type fixes the length, but a blob read back can have any size, so it
  // is checked again before the copy into the fixed array.
  if (loaded.size() != kTransportIdentityBytes) {
    throw KeyringError::invalid_key(fmt::format("transport identity {} is {} bytes, expected {}",
                                                name, loaded.size(), kTransportIdentityBytes));
  }
  // This copy outlives the wipe guard: only loaded is cleared, and the returned identity is the
  // caller's to clear.
  TransportIdentity identity;
  std::copy(loaded.begin(), loaded.end(), identity.begin());
  return identity;
}

// Nothing is returned: the new identity is read back through load. No existing entry is looked for
// first, so a caller that wants to keep one has to load it before.
void TransportIdentityStore::generate(std::string_view name) {
  ensure_rng_healthy();
  TransportIdentity fresh{};
  detail::WipeOnExit wipe(fresh);
  try {
    crypto::fill_random(fresh);
  } catch (const crypto::CryptoError& e) {
    throw KeyringError::key_generation_failed(
        std::string("RNG health check failed; refusing to mint: ") + e.what());
  }
  storage_->store_blob(name, fresh);
}

void TransportIdentityStore::remove(std::string_view name) { storage_->delete_blob(name); }

bool TransportIdentityStore::is_hardware_backed() const { return storage_->is_hardware_backed(); }

}  // namespace fenra::keyring
