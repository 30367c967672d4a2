#include "fenra/federation/rules/registration_subject.hpp"

#include "fenra/records/federation_error.hpp"
#include "fenra/records/row_members.hpp"

#include <utility>

namespace fenra::federation::rules {

namespace json = base::json;

void bind_registration_subject(json::Value& envelope, const std::string& key_id,
                               std::string_view identity_type, const std::string& ed25519_b64,
                               const std::optional<std::string>& ml_dsa_65_b64,
                               const std::optional<std::string>& valid_until) {
  if (!envelope.is_object()) {
    throw records::FederationError::invalid_argument(
        "registration_envelope for " + key_id + " is " + std::string(json::kind_phrase(envelope)) +
        ", not a JSON object \u2014 the #659 subject binding has nowhere to live");
  }
  json::Object& object = envelope.as_object();
  for (auto& [name, value] :
       records::registration_subject_binding(key_id, identity_type, ed25519_b64, ml_dsa_65_b64,
                                             valid_until)) {
    // A key with no expiry leaves valid_until out, as every envelope signed so far (the baked
    // genesis rows among them) does; the check reads an absent member as the binding's null.
    if (name == "valid_until" && value.is_null()) continue;
    object.set(name, std::move(value));
  }
}

}  // namespace fenra::federation::rules
