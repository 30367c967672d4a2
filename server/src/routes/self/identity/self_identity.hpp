#pragma once

// The owner's own federation identity (identity type "user"), minted on the node: POST
// /v1/self/identity behind the loopback guard, and mint_fed_id, which places the Ed25519 half in
// one custody rung and seals the ML-DSA-65 half in the alias's key store beside the seed
// directory. Nothing here is kept between requests; concurrent mints of one alias are serialized
// by the identity build's own slot lock only for the sealed ML-DSA-65 seed.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "routes/self/identity/token_signer.hpp"
#include "fenra/server/http/router.hpp"

namespace fenra::keyring {
class HardwareSigner;
}
namespace fenra::server::node {
struct NodeRouterParts;
}
namespace fenra::server::node::sign_in {
class WaCertStore;
}  // namespace fenra::server::node::sign_in

namespace fenra::server::routes::self::identity {

enum class CustodyRung { HardwareToken, PlatformSealed, Software };

// "pkcs11-yubikey", "platform-sealed", "software".
std::string_view rung_name(CustodyRung rung) noexcept;

struct SelfIdentityRequest {
  std::optional<std::string> backend;
  std::optional<std::string> label;
  std::optional<std::string> key_id;
  bool provision = false;
  std::optional<std::string> piv_slot;
};

// An object (unknown members ignored, a repeated member refused) or an array of up to five
// elements in member order; an empty or all-white-space body is the empty request. Throws
// base::json::ParseError.
SelfIdentityRequest read_self_identity_request(std::string_view body);

// The rungs tried for `backend`, first first; none for an unknown name.
std::optional<std::vector<CustodyRung>> custody_ladder(const std::optional<std::string>& backend);

// ASCII letters lower-cased, digits kept, every other run one '-', no leading or trailing '-'.
std::string label_slug(std::string_view label);
std::string choose_alias(const SelfIdentityRequest& request, std::string_view node_key_id);

// The sealed-storage directory of an alias: "keys" beside the seed directory.
std::filesystem::path resolve_user_keys_dir(const std::filesystem::path& seed_dir);
struct MintedUserIdentity {
  std::string key_id;
  std::string fedcode;
  std::string identity_type;
  std::string pubkey_ed25519_base64;
  std::string pubkey_ml_dsa_65_base64;
  std::string hardware_type;
};

// Creates (or reopens) the user identity `alias` with its Ed25519 half in `rung`, writes the
// genesis object to the MRG outbox, the backend marker and (unless skip_active_alias) the active
// alias. The error is the text of the failing step. Blocking.
std::variant<MintedUserIdentity, std::string> mint_fed_id(
    const std::filesystem::path& seed_dir, CustodyRung rung, const std::string& alias,
    const std::optional<std::string>& label, bool skip_active_alias, const PivSettings& token);

struct SelfIdentityState {
  std::string node_key_id;
  std::filesystem::path seed_dir;
  std::shared_ptr<const node::sign_in::WaCertStore> store;
  // The hardware-token rung's starting settings; the request's slot and provisioning flag
  // replace theirs.
  PivSettings token = default_piv_settings();
};

http::Response handle_self_identity(const SelfIdentityState& state, const http::Request& request);

// POST /v1/self/identity behind the loopback guard.
http::Router self_identity_router(SelfIdentityState state);
http::Router self_identity_router(const node::NodeRouterParts& parts);

}  // namespace fenra::server::routes::self::identity
