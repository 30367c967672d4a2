/*
 * Converts a peer's sideband between its struct form and the JSON kept in the peer's configuration
 * entry. Reading looks over the appearance for unknown members, then decodes with the codec
 * tables; writing encodes through the same tables and puts the names in order. The last two
 * functions join this to the configuration plane and turn its exceptions into HTTP refusals. A
 * write replaces the whole entry, so a caller that means to change one member must read first and
 * pass the merged sideband back.
 */
#include "routes/federation/peers/sideband.hpp"

#include <array>
#include <exception>

#include "node/sign_in/refusal.hpp"
#include "node/config_plane/config_plane.hpp"
#include "routes/federation/peers/codec_tables.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "fenra/server/error.hpp"

namespace fenra::server::routes::federation::peers {

namespace {

namespace json = base::json;

constexpr std::array<std::string_view, 3> kAppearanceMembers = {"icon", "fg_color", "bg_color"};

// The codec walk skips members a table does not list; an appearance refuses them instead, so
// its object is looked over first.
void refuse_unknown_appearance_members(const json::Value& value) {
  // Null, arrays and other kinds pass through here; the table walk that follows decides whether
  // they decode.
  if (!value.is_object()) return;
  for (const auto& member : value.as_object()) {
    bool known = false;
    for (std::string_view name : kAppearanceMembers) known = known || member.first == name;
    if (!known) {
      throw codecs::ValueReadError(
          json::ParseError::Kind::Custom,
          "unknown field `" + member.first + "`, expected one of `icon`, `fg_color`, `bg_color`");
    }
  }
}

// An appearance with all its members set comes out as bg_color, fg_color, icon, whatever order the
// table declares.
json::Value ordered(json::Value value) {
  codecs::detail::order_keys(value);
  return value;
}

}  // namespace

std::string sideband_key(std::string_view key_id) {
  return std::string(kSidebandPrefix) + std::string(key_id);
}

json::Value appearance_value(const PeerAppearance& appearance) {
  return ordered(codecs::detail::record_value(codecs::fields<PeerAppearance>, appearance));
}

json::Value sideband_value(const PeerSideband& sideband) {
  return ordered(codecs::detail::record_value(codecs::fields<PeerSideband>, sideband));
}

PeerAppearance read_appearance(const json::Value& value) {
  refuse_unknown_appearance_members(value);
  return codecs::detail::read_tree(value, codecs::fields<PeerAppearance>);
}

PeerSideband read_sideband(const json::Value& value) {
  // The appearance stands under its name in the object form and second in the array form.
  const json::Value* appearance = nullptr;
  if (value.is_object()) {
    appearance = value.find("appearance");
  } else if (value.is_array() && value.as_array().size() > 1) {
    appearance = &value.as_array()[1];
  }
  if (appearance != nullptr) refuse_unknown_appearance_members(*appearance);
  return codecs::detail::read_tree(value, codecs::fields<PeerSideband>);
}

std::variant<std::optional<PeerSideband>, http::Response> read_peer_sideband(
    const node::config_plane::ConfigPlane& plane, std::string_view key_id) {
  std::optional<node::config_plane::ConfigEntry> entry;
  try {
    // Failure here must stay apart from a missing entry: a writer that took it for none would
    // merge into a blank sideband and lose the stored members.
    entry = node::config_plane::read_config_value(plane, sideband_key(key_id));
  } catch (const std::exception& e) {
    return node::sign_in::json_error(503, "sideband: " + failure_text(e));
  }
  if (!entry) return std::optional<PeerSideband>();
  try {
    return std::optional<PeerSideband>(read_sideband(entry->value.to_json()));
  } catch (const std::exception&) {
    // A value of another shape is no sideband: it is neither logged nor repaired here, and the
    // next write replaces it.
    return std::optional<PeerSideband>();
  }
}

std::optional<http::Response> write_peer_sideband(const node::config_plane::ConfigPlane& plane,
                                                  std::string_view key_id,
                                                  const PeerSideband& sideband,
                                                  const std::string& updated_by) {
  // Checked before the plane is touched; an encoding that is no object never replaces the stored
  // entry.
  const json::Value encoded = sideband_value(sideband);
  if (!encoded.is_object()) return node::sign_in::json_error(500, "sideband serialization failed");
  try {
    // Converting the JSON to a configuration value happens inside the try as well, so a refused
    // conversion gives the same 500 as a failed write.
    node::config_plane::write_config_entry(plane, sideband_key(key_id),
                                     node::config_plane::ConfigValue::read(encoded), updated_by,
                                     node::config_plane::ConfigScope::Local);
  } catch (const std::exception& e) {
    return node::sign_in::json_error(500, "sideband: " + failure_text(e));
  }
  return std::nullopt;
}

}  // namespace fenra::server::routes::federation::peers
