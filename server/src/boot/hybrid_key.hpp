#pragma once

// The node's own hybrid keys at boot: an Ed25519 half sealed in the secure blob storage of
// (alias, identity directory) under "ed25519.seed", an ML-DSA-65 half in a plain 0600 seed file
// of the identity directory, and the idempotent registration of such a key's self-signed record.
// The same procedure serves the configured federation key, the separate node key and the
// substrate identity; they differ only in their alias, seed file and identity type.
//
// A stored seed is never overwritten: one is minted only after the storage or the file reported
// none, and a seed of the wrong size is refused and left in place. A boot stopped after minting
// and before registering finds both halves on the next boot and registers them then. Blocking
// (key store and file access, signing); the callers run it once per boot on the serve thread.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace fenra::keyring {
class HardwareSigner;
class MlDsa65SoftwareSigner;
}  // namespace fenra::keyring
namespace fenra::federation {
class FederationDirectory;
}
namespace fenra::verify {
class FederationSigner;
}

namespace fenra::server::boot {

inline constexpr std::string_view kSealedEd25519SeedName = "ed25519.seed";

// The sealed Ed25519 seed of (alias, directory) as a signer; never mints. Throws the storage's
// KeyringError unchanged (KeyNotFound when none is stored), or NodeError "sealed Ed25519 seed
// must be 32 bytes, got {n}".
std::shared_ptr<const keyring::HardwareSigner> load_sealed_ed25519_seed(
    const std::string& alias, const std::filesystem::path& directory);

// As above, but when none is stored 32 fresh random bytes are stored first.
std::shared_ptr<const keyring::HardwareSigner> store_ed25519_seed(
    const std::string& alias, const std::filesystem::path& directory);

// The ML-DSA-65 signer (under `pqc_alias`) of the seed file `path`: read when it exists ("adopt
// {what} ML-DSA-65 seed: {error}" when unreadable or not 32 bytes, the file left as it is), else
// minted into a new 0600 file ("mint ...", "write {path}", "load minted ...").
std::shared_ptr<const keyring::MlDsa65SoftwareSigner> open_or_mint_ml_dsa_seed(
    const std::filesystem::path& path, const std::string& pqc_alias, std::string_view what);

enum class Registration { kRegistered, kAlreadyRegistered };

struct RegisteredKey {
  std::string key_id;
  std::string record_json;  // the SignedKeyRecord JSON text
  Registration outcome = Registration::kRegistered;
};

// Builds the signer's self key record (identity type `identity_type`, valid from now, in
// RFC 3339 with "+00:00"), checks its registration proof and stores it. A directory that already
// holds the key's row answers with its conflict, which counts as kAlreadyRegistered. Throws
// NodeError "produce {what} self key record: {}", "register {what} key {key_id}: {}".
RegisteredKey register_self_key_record(const federation::FederationDirectory& directory,
                                       const verify::FederationSigner& identity,
                                       const std::string& identity_type, std::string_view what);

}  // namespace fenra::server::boot
