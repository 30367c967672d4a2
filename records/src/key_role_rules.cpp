/*
 * Answers which identity types and roles a key record claims, and enforces the rules around the
 * "node" type. The identity_type text is a comma-separated list that is split again for each
 * question, and a role counts as claimed if it stands in that list or in record.roles. Merging the
 * envelope's roles extends record.roles, so role questions asked before the merge can miss roles
 * that only the envelope lists. The two checks throw on refusal and change nothing.
 */
#include "fenra/records/key_role_rules.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "fenra/base/json/value.hpp"
#include "fenra/base/text.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::records {

namespace {

constexpr std::array<std::string_view, 5> kInfrastructureRoles = {
    "canonical", "accord_holder", "infra:attest", "registry", "verify"};

}  // namespace

// The returned views point into the caller's text and must not outlive it. "node, ,agent" gives
// "node" and "agent"; an empty text gives no items.
std::vector<std::string_view> identity_type_items(std::string_view identity_type) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= identity_type.size()) {
    std::size_t end = identity_type.find(',', start);
    if (end == std::string_view::npos) end = identity_type.size();
    const std::string_view item =
        base::trim_unicode_white(identity_type.substr(start, end - start));
    if (!item.empty()) out.push_back(item);
    start = end + 1;
  }
  return out;
}

// Whole items are compared, case included, so "nodes" does not count as "node".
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
  // Only an array of strings is a roles list; one entry of another type makes the whole member
  // something else, and a partial merge of it would grant roles the envelope never listed as such.
  const auto& entries = roles->as_array();
  if (!std::all_of(entries.begin(), entries.end(),
                   [](const base::json::Value& entry) { return entry.is_string(); })) {
    return;
  }
  for (const base::json::Value& entry : entries) {
    const std::string& role = entry.as_string();
    // Roles already present are skipped, so merging twice adds nothing and the existing order
    // stays.
    if (std::find(record.roles.begin(), record.roles.end(), role) == record.roles.end()) {
      record.roles.push_back(role);
    }
  }
}

void check_identity_type_roles(const KeyRecord& record) {
  const std::string_view type = record.identity_type;
  // "node,agent" and "node,user" are refused, while "node" alone or "agent,user" passes.
  if (identity_type_set_has(type, "node") &&
      (identity_type_set_has(type, "agent") || identity_type_set_has(type, "user"))) {
    throw FederationError(FederationError::Payload(
        federation_error::NodeIdentityNotExclusive{record.key_id, record.identity_type}));
  }
}

// Only the presence of "node" is compared: "agent" to "user" passes, but gaining or losing "node"
// throws.
void check_node_identity_kept(const KeyRecord& stored, const KeyRecord& offered) {
  if (identity_type_set_has(stored.identity_type, "node") !=
      identity_type_set_has(offered.identity_type, "node")) {
    throw FederationError(FederationError::Payload(federation_error::NodeIdentityImmutable{
        offered.key_id, stored.identity_type, offered.identity_type}));
  }
}

}  // namespace fenra::records
