#include "fenra/federation/namespaces/delegation_envelopes.hpp"

namespace fenra::federation::namespaces {

namespace {

namespace json = base::json;

json::Value scope_array(const std::vector<std::string>& scopes) {
  json::Array out;
  out.reserve(scopes.size());
  for (const std::string& scope : scopes) out.emplace_back(scope);
  return json::Value(std::move(out));
}

}  // namespace

json::Object delegation_envelope(const std::string& delegate_key_id,
                                 const std::vector<std::string>& scopes, bool sub_delegation) {
  json::Object out;
  out.push_back("kind", json::Value("delegates_to"));
  out.push_back("dimension", json::Value("self:delegates_to:v1"));
  out.push_back("delegate_key_id", json::Value(delegate_key_id));
  out.push_back("scope", scope_array(scopes));
  out.push_back("sub_delegation", json::Value(sub_delegation));
  return out;
}

json::Object owner_binding_envelope(const std::string& delegate_key_id,
                                    const std::vector<std::string>& scopes) {
  json::Object out;
  out.push_back("kind", json::Value("delegates_to"));
  out.push_back("dimension", json::Value("ownership:responsible_party:node:v1"));
  out.push_back("delegation_purpose", json::Value("responsible_for"));
  out.push_back("delegate_key_id", json::Value(delegate_key_id));
  out.push_back("scope", scope_array(scopes));
  out.push_back("sub_delegation", json::Value(false));
  return out;
}

}  // namespace fenra::federation::namespaces
