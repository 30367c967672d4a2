#include "fenra/records/key_role_rules.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "fenra/base/json/value.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::records {

namespace {

constexpr std::array<std::string_view, 5> kInfrastructureRoles = {
    "canonical", "accord_holder", "infra:attest", "registry", "verify"};

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point that starts at `at` and its length in bytes; a malformed sequence reads as one
// byte that is not white space.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (length == 0 || at + length > text.size()) return {0xFFFD, 1};
  if (length == 1) return {lead, 1};
  char32_t cp = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (byte(at + i) & 0x3F);
  }
  return {cp, length};
}

// The length of the code point that ends at `end` (exclusive), or 0 when the bytes before it do
// not end a well-formed sequence.
std::size_t trailing_length(std::string_view text, std::size_t end) {
  for (std::size_t length = 1; length <= 4 && length <= end; ++length) {
    const unsigned char b = static_cast<unsigned char>(text[end - length]);
    if ((b & 0xC0) != 0x80) {
      return decode_at(text, end - length).second == length ? length : 0;
    }
  }
  return 0;
}

std::string_view trim_white_space(std::string_view item) {
  while (!item.empty()) {
    const auto [cp, length] = decode_at(item, 0);
    if (!is_white_space(cp)) break;
    item.remove_prefix(length);
  }
  while (!item.empty()) {
    const std::size_t length = trailing_length(item, item.size());
    if (length == 0 || !is_white_space(decode_at(item, item.size() - length).first)) break;
    item.remove_suffix(length);
  }
  return item;
}

}  // namespace

std::vector<std::string_view> identity_type_items(std::string_view identity_type) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= identity_type.size()) {
    std::size_t end = identity_type.find(',', start);
    if (end == std::string_view::npos) end = identity_type.size();
    const std::string_view item = trim_white_space(identity_type.substr(start, end - start));
    if (!item.empty()) out.push_back(item);
    start = end + 1;
  }
  return out;
}

bool identity_type_set_has(std::string_view identity_type, std::string_view member) {
  const std::vector<std::string_view> items = identity_type_items(identity_type);
  return std::find(items.begin(), items.end(), member) != items.end();
}

bool key_claims_role(const KeyRecord& record, std::string_view role) {
  if (identity_type_set_has(record.identity_type, role)) return true;
  return std::find(record.roles.begin(), record.roles.end(), role) != record.roles.end();
}

bool holds_infrastructure_role(const KeyRecord& record) {
  return std::any_of(kInfrastructureRoles.begin(), kInfrastructureRoles.end(),
                     [&](std::string_view role) { return key_claims_role(record, role); });
}

void merge_envelope_roles(KeyRecord& record) {
  const base::json::Value& envelope = record.registration_envelope;
  if (!envelope.is_object()) return;
  const base::json::Value* roles = envelope.as_object().find("roles");
  if (roles == nullptr || !roles->is_array()) return;
  for (const base::json::Value& entry : roles->as_array()) {
    if (!entry.is_string()) continue;
    const std::string& role = entry.as_string();
    if (std::find(record.roles.begin(), record.roles.end(), role) == record.roles.end()) {
      record.roles.push_back(role);
    }
  }
}

void check_identity_type_roles(const KeyRecord& record) {
  const std::string_view type = record.identity_type;
  if (identity_type_set_has(type, "node") &&
      (identity_type_set_has(type, "agent") || identity_type_set_has(type, "user"))) {
    throw FederationError(FederationError::Payload(
        federation_error::NodeIdentityNotExclusive{record.key_id, record.identity_type}));
  }
}

void check_node_identity_kept(const KeyRecord& stored, const KeyRecord& offered) {
  if (identity_type_set_has(stored.identity_type, "node") !=
      identity_type_set_has(offered.identity_type, "node")) {
    throw FederationError(FederationError::Payload(federation_error::NodeIdentityImmutable{
        offered.key_id, stored.identity_type, offered.identity_type}));
  }
}

}  // namespace fenra::records
