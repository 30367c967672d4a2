#pragma once

// The owner's own facts about one federation peer, kept beside the signed records and never
// inside one: a trust word, how the peer is drawn, and whether the owner compared the peer's
// short authentication string. One configuration entry per peer, keyed
// "federation.peer_sideband." + key id; a peer without an entry has no sideband.
//
// Reads and writes go through the node's configuration plane, which owns their consistency;
// nothing here holds a lock. Blocking (directory and signer); any thread.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "fenra/server/http/message.hpp"

namespace fenra::base::json {
class Value;
}
namespace fenra::server::node::config_plane {
struct ConfigPlane;
}

namespace fenra::server::routes::federation::peers {

inline constexpr std::string_view kSidebandPrefix = "federation.peer_sideband.";

// Every member is text stored exactly as the owner sent it; no format is imposed.
struct PeerAppearance {
  std::optional<std::string> icon;
  std::optional<std::string> fg_color;
  std::optional<std::string> bg_color;

  bool operator==(const PeerAppearance&) const = default;
};

struct PeerSideband {
  // Any text reads; the write route admits only its four words.
  std::optional<std::string> trust;
  std::optional<PeerAppearance> appearance;
  std::optional<bool> sas_verified;
  // RFC 3339 in UTC; present exactly while sas_verified is true when written by the route.
  std::optional<std::string> sas_verified_at;

  bool operator==(const PeerSideband&) const = default;
};

// "federation.peer_sideband." + key_id, the key id appended unchanged.
std::string sideband_key(std::string_view key_id);

// The JSON objects: only present members, names in ascending byte order at every level.
base::json::Value appearance_value(const PeerAppearance& appearance);
base::json::Value sideband_value(const PeerSideband& sideband);

// Decodes a stored value (object, or array in declaration order of exact length). Null reads as
// absent for each member and unknown members of the sideband are ignored, but an appearance
// member other than its three is refused "unknown field `x`, expected one of ...". Throws
// with the reader's text.
PeerAppearance read_appearance(const base::json::Value& value);
PeerSideband read_sideband(const base::json::Value& value);

// The sideband of `key_id` in the current snapshot; none when there is no entry or its value
// does not decode (silently). A snapshot that cannot be read answers 503 "sideband: " + error.
std::variant<std::optional<PeerSideband>, http::Response> read_peer_sideband(
    const node::config_plane::ConfigPlane& plane, std::string_view key_id);

// Replaces the whole stored sideband of `key_id`, recording `updated_by` with the entry. The
// refusal: 500 "sideband serialization failed" or 500 "sideband: " + the write's error.
std::optional<http::Response> write_peer_sideband(const node::config_plane::ConfigPlane& plane,
                                                  std::string_view key_id,
                                                  const PeerSideband& sideband,
                                                  const std::string& updated_by);

}  // namespace fenra::server::routes::federation::peers
