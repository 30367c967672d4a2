/*
 * Builds the JSON objects for delegations and partnership consents. Each public function fixes the
 * `kind` and `dimension` texts and copies in the caller's ids and scopes, appending members in the
 * order written. Nothing is validated here: empty ids and empty scope lists go into the envelope
 * as given. The three delegations share the kind `delegates_to`, so it is the dimension that tells
 * them apart.
 */
#include "fenra/federation/namespaces/delegation_envelopes.hpp"

namespace fenra::federation::namespaces {

namespace {

namespace json = base::json;

// Keeps the order and any duplicates of the scopes; an empty list becomes an empty array, so
// `scope` is still present.
json::Value scope_array(const std::vector<std::string>& scopes) {
  json::Array out;
  out.reserve(scopes.size());
  for (const std::string& scope : scopes) out.emplace_back(scope);
  return json::Value(std::move(out));
}

// Shared by grant and accept so that their members and order stay the same; only `kind` and
// `dimension` differ.
json::Object partnership_envelope(const char* kind, const char* dimension,
                                  const std::string& partner_occurrence_key_id,
                                  const std::string& bilateral_pair_id) {
  json::Object out;
  out.push_back("kind", json::Value(kind));
  out.push_back("dimension", json::Value(dimension));
  out.push_back("partner_occurrence_key_id", json::Value(partner_occurrence_key_id));
  out.push_back("bilateral_pair_id", json::Value(bilateral_pair_id));
  return out;
}

}  // namespace

json::Object self_delegation_envelope(const std::string& delegate_key_id,
                                      const std::vector<std::string>& scopes,
                                      bool sub_delegation) {
  json::Object out;
  out.push_back("kind", json::Value("delegates_to"));
  out.push_back("dimension", json::Value("self:delegates_to:v1"));
  out.push_back("delegate_key_id", json::Value(delegate_key_id));
  out.push_back("scope", scope_array(scopes));
  out.push_back("sub_delegation", json::Value(sub_delegation));
  return out;
}

// Unlike self_delegation_envelope, it gives the caller no choice on `sub_delegation`, which is
// written as false, and it adds a `delegation_purpose`.
json::Object responsible_party_envelope(const std::string& delegate_key_id,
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

// Names the delegate under `agent_occurrence_key_id` rather than `delegate_key_id`, and writes no
// `sub_delegation` member at all, so a reader of these envelopes cannot count on either being
// there.
json::Object agent_occurrence_delegation_envelope(const std::string& agent_occurrence_key_id,
                                                  const std::string& bilateral_pair_id,
                                                  const std::vector<std::string>& scopes) {
  json::Object out;
  out.push_back("kind", json::Value("delegates_to"));
  out.push_back("dimension", json::Value("self:delegates_to:agent_occurrence:v1"));
  out.push_back("agent_occurrence_key_id", json::Value(agent_occurrence_key_id));
  out.push_back("bilateral_pair_id", json::Value(bilateral_pair_id));
  out.push_back("scope", scope_array(scopes));
  return out;
}

json::Object partnership_grant_envelope(const std::string& partner_occurrence_key_id,
                                        const std::string& bilateral_pair_id) {
  return partnership_envelope("partnership_grant", "consent:partnership_grant:v1",
                              partner_occurrence_key_id, bilateral_pair_id);
}

json::Object partnership_accept_envelope(const std::string& partner_occurrence_key_id,
                                         const std::string& bilateral_pair_id) {
  return partnership_envelope("partnership_accept", "consent:partnership_accept:v1",
                              partner_occurrence_key_id, bilateral_pair_id);
}

}  // namespace fenra::federation::namespaces
