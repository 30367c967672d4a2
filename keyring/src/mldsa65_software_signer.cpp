/*
 * Keeps an ML-DSA-65 key pair in process memory and signs with it, without hardware protection.
 * Both ways in, raw seed bytes and a seed file, end in the array overload of from_bytes, which
 * derives the pair; the file route then also records where the seed came from. Signing and
 * public-key reads go through key_pair(), which refuses a missing pair, while the attestation and
 * storage descriptor depend on the recorded path. Temporary seed copies are wiped when their scope
 * ends, and CryptoError from derivation or signing is rethrown as KeyringError.
 */
#include "fenra/keyring/mldsa65_software_signer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "fenra/base/encoding.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/error.hpp"
#include "fenra/keyring/error.hpp"
#include "file_util.hpp"

namespace fenra::keyring {
namespace {

constexpr std::string_view kTarget = "fenra_keyring::pqc";

}  // namespace

MlDsa65SoftwareSigner::MlDsa65SoftwareSigner(std::unique_ptr<crypto::MlDsa65KeyPair> key_pair,
                                             std::string key_id) noexcept
    : key_id_(std::move(key_id)), key_pair_(std::move(key_pair)) {}

MlDsa65SoftwareSigner MlDsa65SoftwareSigner::from_bytes(std::span<const std::uint8_t> seed,
                                                        std::string key_id) {
  // The size test has to precede the copy, which writes into a fixed array: a 64-byte seed would
  // otherwise run past its end.
  if (seed.size() != crypto::kMlDsa65SeedBytes) {
    throw KeyringError::invalid_key(
        fmt::format("ML-DSA-65 seed must be 32 bytes, got {}", seed.size()));
  }
  std::array<std::uint8_t, crypto::kMlDsa65SeedBytes> local;
  detail::WipeOnExit wipe_local(local);
  std::copy(seed.begin(), seed.end(), local.begin());
  return from_bytes(local, std::move(key_id));
}

MlDsa65SoftwareSigner MlDsa65SoftwareSigner::from_bytes(const std::array<std::uint8_t, 32>& seed,
                                                        std::string key_id) {
  std::unique_ptr<crypto::MlDsa65KeyPair> key_pair;
  {
    // The derivation keeps its own copy of the seed inside the key pair; ours goes at once.
    std::array<std::uint8_t, crypto::kMlDsa65SeedBytes> local = seed;
    detail::WipeOnExit wipe_local(local);
    try {
      key_pair = std::make_unique<crypto::MlDsa65KeyPair>(crypto::mldsa65_keypair_from_seed(local));
    } catch (const crypto::CryptoError& e) {
      throw KeyringError::invalid_key(
          fmt::format("ML-DSA-65 seed rejected by fenra-crypto: {}", e.what()));
    }
  }
  MlDsa65SoftwareSigner signer(std::move(key_pair), std::move(key_id));
  base::log::info(kTarget, "MlDsa65SoftwareSigner: key imported from bytes",
                  {{"alias", signer.key_id_}});
  return signer;
}

MlDsa65SoftwareSigner MlDsa65SoftwareSigner::from_file(const std::filesystem::path& path,
                                                       std::string key_id) {
  detail::require_path("path", path);
  std::error_code error;
  detail::FileContent content =
      detail::read_regular_file(path, crypto::kMlDsa65SeedBytes, detail::Links::Follow, error);
  // Armed before the error test, so that bytes from a read that failed part way are wiped as well.
  detail::WipeOnExit wipe_content(content.bytes);
  if (error) {
    throw KeyringError::operation_failed(
        fmt::format("reading ML-DSA-65 seed from {}: {}", path.string(), error.message()));
  }
  // Too long to have been read whole: refused by its length, as from_bytes would.
  if (content.length != crypto::kMlDsa65SeedBytes) {
    throw KeyringError::invalid_key(
        fmt::format("ML-DSA-65 seed must be 32 bytes, got {}", content.length));
  }
  MlDsa65SoftwareSigner signer = from_bytes(content.bytes, std::move(key_id));
  // Set on this route alone; a signer built from bytes leaves it empty and reports its key as held
  // in memory.
  signer.seed_path_ = path;
  return signer;
}

const crypto::MlDsa65KeyPair& MlDsa65SoftwareSigner::key_pair() const {
  // Moving a signer's key pair out leaves this pointer null, and the exception then takes the
  // place of a null dereference.
  if (!key_pair_) throw KeyringError::key_not_found(key_id_);
  return *key_pair_;
}

PqcAlgorithm MlDsa65SoftwareSigner::algorithm() const { return PqcAlgorithm::MlDsa65; }

HardwareType MlDsa65SoftwareSigner::hardware_type() const { return HardwareType::SoftwareOnly; }

Bytes MlDsa65SoftwareSigner::public_key() const {
  const auto verifying_key = key_pair().verifying_key();
  return Bytes(verifying_key.begin(), verifying_key.end());
}

Bytes MlDsa65SoftwareSigner::sign(std::span<const std::uint8_t> message) const {
  const auto& keys = key_pair();
  try {
    // No randomness enters the signature, so the same key and message give the same bytes each
    // time.
    return crypto::mldsa65_sign_deterministic(keys.signing_key(), message);
  } catch (const crypto::CryptoError& e) {
    throw KeyringError::hardware_error(fmt::format("ML-DSA-65 sign: {}", e.what()));
  }
}

PlatformAttestation MlDsa65SoftwareSigner::attestation() const {
  return SoftwareAttestation{
      "seed-bytes-or-file",
      seed_path_ ? fmt::format("software-file:{}", seed_path_->string()) : "memory",
      "SOFTWARE_ONLY: the ML-DSA-65 signer has no hardware binding; its key is held in process "
      "memory. It is suited to cold-path post-quantum fill-in of the federation key, attestation "
      "and revocation records, while the classical Ed25519 half covers the synchronous critical "
      "path.",
  };
}

StorageDescriptor MlDsa65SoftwareSigner::storage_descriptor() const {
  if (seed_path_) return {StorageDescriptor::SoftwareFile{*seed_path_}};
  return {StorageDescriptor::InMemory{}};
}

// Builds a short-lived signer and copies out its public key before the signer is destroyed at the
// end of the statement. A seed that is not 32 bytes throws the KeyringError of from_bytes, and the
// import is logged under the alias derive-pqc.
std::string derive_ml_dsa_65_pubkey_base64(std::span<const std::uint8_t> pqc_seed) {
  const Bytes public_key = MlDsa65SoftwareSigner::from_bytes(pqc_seed, "derive-pqc").public_key();
  return base::base64_encode(public_key);
}

}  // namespace fenra::keyring
