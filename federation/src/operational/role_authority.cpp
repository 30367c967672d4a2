/*
 * Decides whether an actor holds a role in an organisation by following signed membership grants
 * back to a root steward. Grants are first read into claims taken from the signed envelopes; the
 * actor's active claims in the organisation that carry the required role or org_admin become
 * candidates. Each candidate's granter must be a root steward or itself hold an active org_admin
 * claim in the same organisation that passes the same test. The first candidate that anchors gives
 * the answer.
 */
#include "fenra/federation/operational/role_authority.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "fenra/base/json/canonical.hpp"
#include "fenra/federation/membership/quorum_signatures.hpp"

namespace fenra::federation::operational {

namespace {

namespace json = base::json;

constexpr std::string_view kActive = "active";

// What a grant claims, read from its envelope, with the grant it came from.
struct Claim {
  std::string role;
  std::string status;
  std::string user_id;
  std::string org_id;
  std::string granter;
  const MembershipGrant* grant = nullptr;
};

std::optional<std::string> text_member(const json::Object& envelope, std::string_view name) {
  const json::Value* value = envelope.find(name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->as_string();
}

bool is_role_word(std::string_view word) {
  for (OrgRole role :
       {OrgRole::org_admin, OrgRole::key_manager, OrgRole::operator_role, OrgRole::viewer}) {
    if (as_str(role) == word) return true;
  }
  return false;
}

// A grant that is not an object, lacks one of the five text members or names an unknown role is
// dropped, so one malformed grant does not stop the others from counting. Status is kept as
// written and compared later.
std::vector<Claim> read_claims(std::span<const MembershipGrant> memberships) {
  std::vector<Claim> claims;
  for (const MembershipGrant& grant : memberships) {
    if (!grant.signed_envelope.is_object()) continue;
    const json::Object& envelope = grant.signed_envelope.as_object();
    std::optional<std::string> role = text_member(envelope, "role");
    std::optional<std::string> status = text_member(envelope, "status");
    std::optional<std::string> user = text_member(envelope, "user_id");
    std::optional<std::string> org = text_member(envelope, "org_id");
    std::optional<std::string> granter = text_member(envelope, "attesting_key_id");
    if (!role || !status || !user || !org || !granter || !is_role_word(*role)) continue;
    claims.push_back({std::move(*role), std::move(*status), std::move(*user), std::move(*org),
                      std::move(*granter), &grant});
  }
  return claims;
}

class ChainWalk {
 public:
  ChainWalk(const std::vector<Claim>& claims, std::string_view org_id,
            std::span<const records::ThresholdMember> key_directory,
            std::span<const std::string> root_stewards)
      : claims_(claims), org_id_(org_id), directory_(key_directory), roots_(root_stewards) {}

  // Follows one claim upwards, depth-first. If root R made B an org_admin and B made A a viewer,
  // A's claim verifies with B's key, B is not a root, so B's own claim is tried; it verifies with
  // R's key and R ends the walk.
  bool holds(const Claim& claim, std::vector<std::string>& visited) const {
    // The signature comes before the root test, since the granter's name is just text in the
    // envelope until its key has verified it.
    if (!signature_verifies(claim)) return false;
    if (std::find(roots_.begin(), roots_.end(), claim.granter) != roots_.end()) return true;
    // Stops cycles and repeated work. If A and B granted each other, the walk marks B, then A,
    // then meets B again and returns false. A granter whose links have already failed is not tried
    // a second time.
    if (std::find(visited.begin(), visited.end(), claim.granter) != visited.end()) return false;
    visited.push_back(claim.granter);
    for (const Claim& link : claims_) {
      if (link.user_id == claim.granter && link.org_id == org_id_ && link.status == kActive &&
          link.role == as_str(OrgRole::org_admin) && holds(link, visited)) {
        return true;
      }
    }
    return false;
  }

 private:
  // Checks the grant's signature with the key the directory lists for its granter. A root steward
  // therefore needs a directory entry too, or the grants it signed do not verify.
  bool signature_verifies(const Claim& claim) const {
    std::string canonical;
    try {
      canonical = json::jcs_canonical_bytes(claim.grant->signed_envelope);
    } catch (const json::JcsError&) {
      return false;
    }
    const auto entry = std::find_if(
        directory_.begin(), directory_.end(),
        [&](const records::ThresholdMember& m) { return m.member_id == claim.granter; });
    if (entry == directory_.end()) return false;
    // Both halves are required: a grant or a granter without its post-quantum part never
    // anchors, whatever its Ed25519 half says.
    if (!claim.grant->mldsa65_signature_base64 || !entry->mldsa65_public_key_base64) return false;
    const records::ThresholdMember member = *entry;
    const records::ThresholdSignature signature{claim.granter,
                                                claim.grant->ed25519_signature_base64,
                                                claim.grant->mldsa65_signature_base64};
    // Reuses the quorum verifier as a single-signature check: one member, one signature, threshold
    // 1. A thrown base::Error means this claim does not hold, and the walk goes on to other links.
    try {
      membership::verify_quorum_signatures(
          std::span(reinterpret_cast<const std::uint8_t*>(canonical.data()), canonical.size()),
          std::span(&member, 1), std::span(&signature, 1), 1);
      return true;
    } catch (const base::Error&) {
      return false;
    }
  }

  const std::vector<Claim>& claims_;
  std::string_view org_id_;
  std::span<const records::ThresholdMember> directory_;
  std::span<const std::string> roots_;
};

}  // namespace

// These words are compared with the role text inside signed envelopes, so changing one stops
// existing grants from matching.
std::string_view as_str(OrgRole role) noexcept {
  switch (role) {
    case OrgRole::org_admin:
      return "org_admin";
    case OrgRole::key_manager:
      return "key_manager";
    case OrgRole::operator_role:
      return "operator";
    case OrgRole::viewer:
      return "viewer";
  }
  return "viewer";
}

std::string_view reason_name(AuthorityReason reason) noexcept {
  switch (reason) {
    case AuthorityReason::Authorized:
      return "Authorized";
    case AuthorityReason::NoQualifyingGrant:
      return "NoQualifyingGrant";
    case AuthorityReason::ChainNotAnchored:
      return "ChainNotAnchored";
  }
  return "ChainNotAnchored";
}

RoleAuthorityOutcome resolve_role_authority(std::string_view actor_key_id, std::string_view org_id,
                                            OrgRole required_role,
                                            std::span<const MembershipGrant> memberships,
                                            std::span<const records::ThresholdMember> key_directory,
                                            std::span<const std::string> root_stewards) {
  const std::vector<Claim> claims = read_claims(memberships);
  std::vector<const Claim*> candidates;
  for (const Claim& claim : claims) {
    // An org_admin claim satisfies a request for whatever role is required, but other roles do not
    // stand in for each other: a key_manager claim does not answer a request for viewer.
    if (claim.user_id == actor_key_id && claim.org_id == org_id && claim.status == kActive &&
        (claim.role == as_str(OrgRole::org_admin) || claim.role == as_str(required_role))) {
      candidates.push_back(&claim);
    }
  }
  // With no candidate the default-constructed outcome is the answer, so its default members matter
  // here. ChainNotAnchored at the end means that candidates existed but none reached a root.
  if (candidates.empty()) return {};
  const ChainWalk walk(claims, org_id, key_directory, root_stewards);
  for (const Claim* candidate : candidates) {
    std::vector<std::string> visited;
    if (walk.holds(*candidate, visited)) {
      return {true, candidate->granter, true, AuthorityReason::Authorized};
    }
  }
  return {false, std::nullopt, false, AuthorityReason::ChainNotAnchored};
}

}  // namespace fenra::federation::operational
