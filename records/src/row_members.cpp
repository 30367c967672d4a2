/*
 * Reads optional members out of JSON rows and builds the object that binds a registration to its
 * subject. The two readers differ in strictness: string_member reports a member of the wrong type,
 * while evidence_refs_of passes over it.
 */
#include "fenra/records/row_members.hpp"

namespace fenra::records {

namespace json = base::json;

// Absence and a wrong type are separate outcomes: no such member, or a value that is not an
// object, gives an empty optional, while a number or a null gives the error. The view copies no
// text, so the member's string must outlive it.
std::variant<std::optional<std::string_view>, StringMemberError> string_member(
    const json::Value& object, std::string_view name) {
  const json::Value* member = object.is_object() ? object.find(name) : nullptr;
  if (member == nullptr) return std::optional<std::string_view>();
  if (member->is_string()) return std::optional<std::string_view>(member->as_string());
  return StringMemberError{std::string(name),
                           "must be a string, got " + std::string(json::kind_phrase(*member))};
}

std::vector<std::string> evidence_refs_of(const json::Value& value) {
  std::vector<std::string> refs;
  const json::Value* member = value.is_object() ? value.find("evidence_refs") : nullptr;
  if (member == nullptr || !member->is_array()) return refs;
  for (const json::Value& element : member->as_array()) {
    if (element.is_string()) refs.push_back(element.as_string());
  }
  return refs;
}

json::Object registration_subject_binding(std::string_view key_id, std::string_view identity_type,
                                          std::string_view pubkey_ed25519_base64,
                                          const std::optional<std::string>& pubkey_ml_dsa_65_base64,
                                          const std::optional<std::string>& valid_until) {
  // An absent optional becomes an explicit null, so the object has the same five members whatever
  // the caller supplies.
  const auto text_or_null = [](const std::optional<std::string>& text) {
    return text ? json::Value(*text) : json::Value(nullptr);
  };
  json::Object out;
  out.push_back("identity_type", json::Value(identity_type));
  out.push_back("key_id", json::Value(key_id));
  out.push_back("pubkey_ed25519_base64", json::Value(pubkey_ed25519_base64));
  out.push_back("pubkey_ml_dsa_65_base64", text_or_null(pubkey_ml_dsa_65_base64));
  out.push_back("valid_until", text_or_null(valid_until));
  return out;
}

}  // namespace fenra::records
