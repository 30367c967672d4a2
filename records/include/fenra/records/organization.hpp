#pragma once

// Organizations and organization memberships: signed statements made elsewhere, which this
// node admits, stores, lists and replicates but never authors. Each keeps the envelope its
// attesting key signed and both halves of that hybrid signature; the other members repeat
// envelope values so the directory can index without reading the envelope, and the apply path
// requires them to agree with it. A version leaves force only through a later version with
// `withdrawn_at` set; nothing is deleted.

#include <optional>
#include <string>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"

namespace fenra::records {

// Fields in their wire order.
struct Organization {
  std::string attestation_id;  // this signed version; the stored row's key
  std::string org_id;          // stable across versions
  std::string name;
  std::string org_type;  // internal, partner, community, ...: free text here
  std::optional<std::string> parent_org_id;
  std::optional<std::string> partner_id;
  std::string status;  // active, suspended, deactivated, ...: free text here
  base::Instant asserted_at;
  std::optional<base::Instant> valid_until;
  std::string attesting_key_id;
  base::json::Value signed_envelope;  // as signed; any value as read, null included
  std::string ed25519_signature_base64;
  std::optional<std::string> mldsa65_signature_base64;
  std::optional<base::Instant> withdrawn_at;
  std::string persist_row_hash;  // empty when absent as read

  bool operator==(const Organization&) const = default;
};

// One user's role in one organization; (`user_id`, `org_id`) names the membership across its
// versions.
struct OrgMembership {
  std::string attestation_id;
  std::string user_id;
  std::string org_id;
  std::string role;    // org_admin, key_manager, operator, viewer, ...: free text here
  std::string status;  // active, deactivated, ...: free text here
  base::Instant asserted_at;
  std::optional<base::Instant> valid_until;
  std::string attesting_key_id;
  base::json::Value signed_envelope;
  std::string ed25519_signature_base64;
  std::optional<std::string> mldsa65_signature_base64;
  std::optional<base::Instant> withdrawn_at;
  std::string persist_row_hash;

  bool operator==(const OrgMembership&) const = default;
};

// One-member wrappers a peer may send in place of the bare rows. The signatures are the rows'
// own fields; the bare row is what is hashed, indexed and written.
struct SignedOrganization {
  Organization organization;
  bool operator==(const SignedOrganization&) const = default;
};
struct SignedOrgMembership {
  OrgMembership org_membership;
  bool operator==(const SignedOrgMembership&) const = default;
};

}  // namespace fenra::records
