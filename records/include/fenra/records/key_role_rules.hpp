#pragma once

// The rules a key record's role surfaces obey before any store writes it. A record names roles
// on two surfaces: the comma-separated `identity_type` set and the `roles` list. These rules
// read only the record (or the stored and the offered record); none touches a directory.
//
// Pure; any thread.

#include <string_view>
#include <vector>

#include "fenra/records/key_record.hpp"

namespace fenra::records {

// Whether the identity-type set of `identity_type` has a member equal to `member`, byte for byte.
// The set is `identity_type` split at every comma, each item trimmed of leading and trailing
// Unicode White_Space, empty items dropped; case matters.
bool identity_type_set_has(std::string_view identity_type, std::string_view member);
// The members of that set in their order in `identity_type`, each trimmed, empty ones dropped.
std::vector<std::string_view> identity_type_items(std::string_view identity_type);

// Whether `record` claims `role`: a member of its identity-type set, or an entry of `roles`
// (entries are compared whole, untrimmed).
bool key_claims_role(const KeyRecord& record, std::string_view role);

// Whether `record` claims one of the infrastructure roles: canonical, accord_holder,
// infra:attest, registry or verify.
bool holds_infrastructure_role(const KeyRecord& record);

// Completes `record.roles` from its registration envelope: when the envelope is an object whose
// `roles` member is an array of strings, each string of it that `roles` does not already hold is
// appended, in envelope order. Any other shape (an array with one entry of another type among
// them) changes nothing.
void merge_envelope_roles(KeyRecord& record);

// A node identity is exclusive: throws FederationError (NodeIdentityNotExclusive, carrying the
// key id and identity type) when the identity-type set has "node" and also "agent" or "user".
void check_identity_type_roles(const KeyRecord& record);

// "node" is fixed when a key is minted: throws FederationError (NodeIdentityImmutable, carrying
// the offered key id and both identity types) when exactly one of `stored` and `offered` has
// "node" in its identity-type set. Every other change of the set passes.
void check_node_identity_kept(const KeyRecord& stored, const KeyRecord& offered);

}  // namespace fenra::records
