#pragma once

// Whether an actor holds a role in an organization through a chain of signed grants that ends
// at a root steward. The grants are organization memberships read through their signed
// envelopes only (`role`, `status`, `user_id`, `org_id`, `attesting_key_id`); the typed columns of
// a membership row are never consulted, so a row whose signature does not verify cannot count.
//
// A grant anchors when its granter's hybrid signature (Ed25519 and ML-DSA-65, both required) over
// the RFC 8785 bytes of its envelope verifies against the granter's entry in the key directory,
// and the granter is a root steward or itself holds an anchored, active org_admin grant in the
// same organization. Cycles among granters end the chain without anchoring.
//
// Pure: no state, no clock, no lock; any thread.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fenra/base/json/value.hpp"
#include "fenra/records/threshold_member.hpp"

namespace fenra::federation::operational {

// In their fixed order; an organization administrator satisfies any required role.
enum class OrgRole { org_admin, key_manager, operator_role, viewer };

// "org_admin", "key_manager", "operator", "viewer".
std::string_view as_str(OrgRole role) noexcept;

enum class AuthorityReason { Authorized, NoQualifyingGrant, ChainNotAnchored };

// The variant's name ("Authorized", "NoQualifyingGrant", "ChainNotAnchored"), as refusals quote it.
std::string_view reason_name(AuthorityReason reason) noexcept;

// One signed grant of a role: the membership's envelope and its granter's signature halves.
struct MembershipGrant {
  base::json::Value signed_envelope;
  std::string ed25519_signature_base64;
  std::optional<std::string> mldsa65_signature_base64;
};

struct RoleAuthorityOutcome {
  bool authorized = false;
  std::optional<std::string> established_by;  // the granter of the accepted grant
  bool root_anchored = false;                 // equal to `authorized`
  AuthorityReason reason = AuthorityReason::NoQualifyingGrant;

  bool operator==(const RoleAuthorityOutcome&) const = default;
};

// Never fails: unreadable grants are dropped, and a missing directory key, a bad or half
// signature, an envelope without canonical bytes or a cycle only make a chain fail.
RoleAuthorityOutcome resolve_role_authority(std::string_view actor_key_id, std::string_view org_id,
                                            OrgRole required_role,
                                            std::span<const MembershipGrant> memberships,
                                            std::span<const records::ThresholdMember> key_directory,
                                            std::span<const std::string> root_stewards);

}  // namespace fenra::federation::operational
