#pragma once

// Which key plane a signed document assigns to a blob it points to. A pointer is a member value
// of the document (or an element of an array member) that is an object carrying a 64-digit
// content_sha256 and a community_key_id, with an optional tier (plaintext when absent or null)
// and an optional epoch. Every pointer at one content must name the same plane, and a
// malformed pointer refuses the whole document, whatever content it points at. Pure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "fenra/base/json/value.hpp"
#include "fenra/federation/blob_storage_types.hpp"

namespace fenra::federation::blob {

struct KeyPlane {
  std::string content_sha256;  // lower-case hex, 64 digits
  std::string community_key_id;
  std::optional<std::uint64_t> epoch;
  CryptoTier tier = CryptoTier::Plaintext;

  // The same community, tier and epoch (both absent, or both present and equal).
  bool agrees_with(const KeyPlane& other) const noexcept;
};

// The member at fault and what is wrong with it.
struct KeyPlaneRefusal {
  std::string member;
  std::string message;

  bool operator==(const KeyPlaneRefusal&) const = default;
};

// Checks one value as a pointer against the wanted content (lower-case hex) and the plane found
// so far, which a first pointer at that content fills in. Values that are no pointer pass.
std::optional<KeyPlaneRefusal> check_key_plane_pointer(const base::json::Value& value,
                                                       std::string_view wanted,
                                                       std::optional<KeyPlane>& found);

// The plane every pointer at the content agrees on; none when no pointer names it (or the
// document is no object); the first refusal in the walk, which takes the members in the byte
// order of their names.
std::variant<std::monostate, KeyPlane, KeyPlaneRefusal> key_plane_of_blob(
    const base::json::Value& document, std::string_view content_sha256);

}  // namespace fenra::federation::blob
