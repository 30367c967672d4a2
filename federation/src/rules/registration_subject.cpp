#include "fenra/federation/rules/registration_subject.hpp"

#include "fenra/records/federation_error.hpp"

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
  object.set("identity_type", json::Value(identity_type));
  object.set("key_id", json::Value(key_id));
  object.set("pubkey_ed25519_base64", json::Value(ed25519_b64));
  object.set("pubkey_ml_dsa_65_base64",
             ml_dsa_65_b64 ? json::Value(*ml_dsa_65_b64) : json::Value(nullptr));
  if (valid_until) object.set("valid_until", json::Value(*valid_until));
}

}  // namespace fenra::federation::rules
