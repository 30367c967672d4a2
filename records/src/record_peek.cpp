/*
 * Recognises an owner-binding envelope by either of two marker strings; a value that is not an
 * object answers false.
 */
#include "fenra/records/record_peek.hpp"

namespace fenra::records {

namespace {
bool member_is(const base::json::Value& object, std::string_view key, std::string_view text) {
  const base::json::Value* member = object.find(key);
  // A missing member or one of another type counts as no match.
  return member != nullptr && member->is_string() && member->as_string() == text;
}
}  // namespace

bool is_owner_binding_envelope(const base::json::Value& envelope) noexcept {
  if (!envelope.is_object()) return false;
  return member_is(envelope, "dimension", "ownership:responsible_party:node:v1") ||
         member_is(envelope, "delegation_purpose", "owner_binding");
}

}  // namespace fenra::records
