#pragma once

// The Ed25519 half of a platform-sealed user identity: its seed lives only in the alias's
// secure blob storage in the keys folder, and in the software signer built from it. Blocking
// (the secure storage); no state of its own; any thread.

#include <filesystem>
#include <memory>
#include <string>

namespace fenra::keyring {
class HardwareSigner;
}

namespace fenra::server::routes::self::identity {

// The signer over the sealed Ed25519 seed of `alias`; with `create`, a fresh seed is sealed when
// the storage holds none, otherwise its absence is the storage's key-not-found error.
std::shared_ptr<const keyring::HardwareSigner> sealed_ed25519(const std::string& alias,
                                                              const std::filesystem::path& keys_dir,
                                                              bool create);

// The Ed25519 half the platform-sealed rung keeps for `alias` in `keys_dir`, opened for signing;
// never seals a new one. Throws keyring::KeyringError (key-not-found when none is sealed).
std::shared_ptr<const keyring::HardwareSigner> open_sealed_user_ed25519(
    const std::string& alias, const std::filesystem::path& keys_dir);

}  // namespace fenra::server::routes::self::identity
