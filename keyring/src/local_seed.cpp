/*
 * Builds local signing identities from seed files: an Ed25519 signer, plus an ML-DSA-65 signer
 * when a second seed is given. load_seed_dir_identity turns a directory into explicit paths,
 * naming the second seed only when its file is found, and passes them to load_local_seed, which
 * checks its arguments before it reads anything. A KeyringError raised on the way leaves the
 * directory form wrapped as SeedDirIdentityError, so the two entry points report failure through
 * different types.
 */
#include "fenra/keyring/local_seed.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <utility>

#include "fenra/base/log.hpp"
#include "fenra/crypto/rng.hpp"
#include "fenra/crypto/uuid.hpp"
#include "fenra/keyring/ed25519_software_signer.hpp"
#include "fenra/keyring/mldsa65_software_signer.hpp"
#include "file_util.hpp"

namespace fenra::keyring {
namespace {

constexpr std::string_view kTarget = "fenra_keyring::local_seed";

}  // namespace

LocalSeedSigners load_local_seed(const std::string& key_id, const std::filesystem::path& seed_path,
                                 const std::optional<std::string>& pqc_key_id,
                                 const std::optional<std::filesystem::path>& pqc_key_path) {
  if (pqc_key_id.has_value() != pqc_key_path.has_value()) {
    throw KeyringError::invalid_key("pqc_key_id and pqc_key_path must both be set or both omitted");
  }

  detail::require_path("seed_path", seed_path);
  if (pqc_key_path) detail::require_path("pqc_key_path", *pqc_key_path);

  LocalSeedSigners signers;
  {
    std::error_code error;
    // The limit is the one valid length, so a 40-byte file comes back with empty bytes and a
    // length above 32, and a 31-byte file comes back whole; the length check below refuses both.
    detail::FileContent content = detail::read_regular_file(seed_path, crypto::kEd25519SeedBytes,
                                                            detail::Links::Follow, error);
    Bytes& seed = content.bytes;
    // Set up before the checks, so the seed is wiped when they throw as well as when the block
    // ends. `content` is declared earlier and therefore outlives the guard.
    detail::WipeOnExit wipe_seed(seed);
    if (error) {
      throw KeyringError::operation_failed(fmt::format("reading Ed25519 local seed from {}: {}",
                                                       seed_path.string(), error.message()));
    }
    if (content.length != crypto::kEd25519SeedBytes) {
      base::log::error(kTarget, "Ed25519SoftwareSigner: invalid key length (expected 32 bytes)",
                       {{"alias", key_id}, {"key_len", content.length}});
      throw KeyringError::invalid_key(
          fmt::format("Ed25519 key must be 32 bytes, got {} bytes", content.length));
    }
    // first<32>() requires at least 32 bytes in the buffer, which the length check above has
    // established.
    signers.classical =
        std::make_shared<Ed25519SoftwareSigner>(Ed25519SoftwareSigner::new_with_seed(
            std::span<const std::uint8_t>(seed).first<crypto::kEd25519SeedBytes>(), key_id));
  }
  base::log::info(kTarget, "load_local_seed: classical Ed25519 local identity loaded",
                  {{"key_id", key_id}, {"seed_path", seed_path.string()}});

  if (pqc_key_id) {
    // On failure the classical signer goes with `signers`: the caller never sees half an
    // identity.
    signers.pqc = std::make_shared<MlDsa65SoftwareSigner>(
        MlDsa65SoftwareSigner::from_file(*pqc_key_path, *pqc_key_id));
    base::log::info(kTarget, "load_local_seed: PQC ML-DSA-65 local identity loaded",
                    {{"pqc_key_id", *pqc_key_id}, {"pqc_seed_path", pqc_key_path->string()}});
  }
  return signers;
}

// The base is initialised before cause_, so what() is read before `cause` is moved from.
SeedDirIdentityError::SeedDirIdentityError(KeyringError cause)
    : base::Error(fmt::format("load_local_seed: {}", cause.what())), cause_(std::move(cause)) {}

SeedDirIdentity load_seed_dir_identity(const std::string& key_id,
                                       const std::filesystem::path& seed_dir) {
  std::optional<std::filesystem::path> pqc_key_path;
  std::optional<std::string> pqc_key_id;
  try {
    detail::require_path("seed_dir", seed_dir);
  } catch (const KeyringError& e) {
    throw SeedDirIdentityError(e);
  }
  // Presence alone decides: once the file is found, a KeyringError from loading it fails the whole
  // call instead of falling back to a classical-only identity.
  if (std::filesystem::path pqc_path = seed_dir / "ml_dsa_65.seed";
      detail::has_metadata(pqc_path)) {
    pqc_key_path = std::move(pqc_path);
    pqc_key_id = fmt::format("{}-pqc", key_id);
  }
  LocalSeedSigners signers;
  try {
    signers = load_local_seed(key_id, seed_dir / "ed25519.seed", pqc_key_id, pqc_key_path);
  } catch (const KeyringError& e) {
    throw SeedDirIdentityError(e);
  }
  // The UUID and the time are taken anew on each successful call, so loading one directory twice
  // gives the same key_id with different UUIDs.
  return SeedDirIdentity{
      key_id,
      crypto::random_uuid_v4(),
      std::move(signers.classical),
      std::move(signers.pqc),
      base::Instant::now(),
  };
}

}  // namespace fenra::keyring
