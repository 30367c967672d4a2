/*
 * Finds the key plane (community key id, tier and epoch) that a JSON document records for one
 * blob. key_plane_of_blob lowercases the wanted digest, walks the top-level members in name order
 * and hands each value, and each element of an array value, to check_key_plane_pointer. That call
 * works on one shared optional: the first pointer to the blob fills it, later ones must agree with
 * it, and the first refusal ends the walk. If nothing points at the blob, the result is monostate.
 */
#include "fenra/federation/blob/key_plane.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

namespace fenra::federation::blob {

namespace {

namespace json = base::json;

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_hex_64(const json::Value* value) {
  if (value == nullptr || !value->is_string()) return false;
  const std::string& text = value->as_string();
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::string plane_text(const KeyPlane& plane) {
  return std::string(crypto_tier_name(plane.tier)) + "/\"" + plane.community_key_id + "\"/" +
         (plane.epoch ? "Some(" + std::to_string(*plane.epoch) + ")" : std::string("None"));
}

}  // namespace

bool KeyPlane::agrees_with(const KeyPlane& other) const noexcept {
  return community_key_id == other.community_key_id && tier == other.tier && epoch == other.epoch;
}

// A nullopt result means only that nothing was refused: the value may be no pointer at all, point
// at another blob, or have been accepted into `found`. `wanted` must already be lowercase, because
// it is compared with a lowercased digest.
std::optional<KeyPlaneRefusal> check_key_plane_pointer(const json::Value& value,
                                                       std::string_view wanted,
                                                       std::optional<KeyPlane>& found) {
  if (!value.is_object()) return std::nullopt;
  const json::Value* sha = value.find("content_sha256");
  const json::Value* community = value.find("community_key_id");
  // Both members are needed before a value counts as a pointer, so unrelated objects pass
  // silently. A community_key_id that is present but null still counts and is refused by the
  // string check below.
  if (!is_hex_64(sha) || community == nullptr) return std::nullopt;
  KeyPlane plane;
  if (!community->is_string()) {
    return KeyPlaneRefusal{"community_key_id", "a pointer's community is a string"};
  }
  plane.community_key_id = community->as_string();
  if (const json::Value* tier = value.find("tier"); tier != nullptr && !tier->is_null()) {
    if (!tier->is_string()) return KeyPlaneRefusal{"tier", "a pointer's tier is a string"};
    const auto parsed = parse_crypto_tier(tier->as_string());
    if (!parsed) {
      return KeyPlaneRefusal{"tier", "\"" + tier->as_string() +
                                         "\" is not a tier persist knows (plaintext | "
                                         "invisible_encrypted | community_dek)"};
    }
    plane.tier = *parsed;
  }
  if (const json::Value* epoch = value.find("epoch"); epoch != nullptr && !epoch->is_null()) {
    std::uint64_t number = 0;
    bool ok = epoch->is_number();
    if (ok) {
      const std::string& text = epoch->as_number().text;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
      // from_chars stops at the first character it cannot use, so the end test turns away 1.5 and
      // 1e3, while -1 and 18446744073709551616 fail through the error code.
      ok = error == std::errc() && end == text.data() + text.size();
    }
    if (!ok) return KeyPlaneRefusal{"epoch", "a pointer's epoch is a non-negative integer"};
    plane.epoch = number;
  }
  plane.content_sha256 = ascii_lower(sha->as_string());
  // The digest is compared last, so a pointer with a malformed tier or epoch is refused even when
  // it names another blob.
  if (plane.content_sha256 != wanted) return std::nullopt;
  if (!found) {
    found = std::move(plane);
  } else if (!found->agrees_with(plane)) {
    return KeyPlaneRefusal{"content_sha256",
                           "two pointers at " + std::string(wanted) +
                               " disagree on the key plane (" + plane_text(*found) + " vs " +
                               plane_text(plane) + "); a blob is under one key"};
  }
  return std::nullopt;
}

std::variant<std::monostate, KeyPlane, KeyPlaneRefusal> key_plane_of_blob(
    const json::Value& document, std::string_view content_sha256) {
  if (!document.is_object()) return std::monostate{};
  const std::string wanted = ascii_lower(content_sha256);
  std::vector<const json::Object::Member*> members;
  members.reserve(document.as_object().size());
  for (const auto& member : document.as_object()) members.push_back(&member);
  // Sorting by name makes the refusal that is reported independent of the order in which the
  // document holds its members.
  std::sort(members.begin(), members.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  std::optional<KeyPlane> found;
  for (const auto* member : members) {
    const json::Value& value = member->second;
    if (auto refusal = check_key_plane_pointer(value, wanted, found)) return *std::move(refusal);
    if (!value.is_array()) continue;
    for (const json::Value& element : value.as_array()) {
      if (auto refusal = check_key_plane_pointer(element, wanted, found)) {
        return *std::move(refusal);
      }
    }
  }
  if (found) return *std::move(found);
  return std::monostate{};
}

}  // namespace fenra::federation::blob
