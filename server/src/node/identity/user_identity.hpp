#pragma once

// The user identity kept under an alias of the user seed folder: the owner's pen when the alias
// is the active one. The folder holds "{alias}.backend" (the custody the identity was minted
// under; software when the marker is absent) and, for a software identity, "{alias}.ed25519.seed";
// the ML-DSA-65 half is either the seed file "{alias}.mldsa65.seed" beside it or the sealed seed
// of the alias in the "keys" folder next to the seed folder, where a platform-sealed identity
// also keeps its Ed25519 half.
//
// Reads files only, afresh at each call; no state; any thread.

#include <filesystem>
#include <memory>
#include <string>

namespace fenra::records {
class LocalSigner;
}

namespace fenra::server::routes::setup {

struct UserIdentity {
  // The key id the identity was minted under: the alias's key id for its Ed25519 key.
  std::string minted_key_id;
  // Labelled by the alias; its post-quantum half is named "{alias}-pqc".
  std::shared_ptr<const records::LocalSigner> signer;
};

// Whether an identity of any custody is kept at `alias` in `dir` (its seed or its custody marker).
bool user_identity_present(const std::filesystem::path& dir, const std::string& alias);

// Software and platform-sealed identities open here; a hardware token's does not.
// Throws std::runtime_error: "no user identity at alias {alias} under {dir}", a custody this
// host cannot sign with ("the user identity at alias {alias} is held under {backend} custody
// \u2014 only a software or platform-sealed identity signs here"), or the seed's own load error.
UserIdentity load_user_identity(const std::filesystem::path& dir, const std::string& alias);

}  // namespace fenra::server::routes::setup
