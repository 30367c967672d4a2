/*
 * Answers whether a pipeline key may act for infra attestation and on what ground. A grant that
 * reaches a trusted root is looked for first, and the role in the key's own record is consulted
 * only when there is none. The result keeps the root and statement only for the delegation and
 * family planes.
 */
#include "fenra/federation/trust_root/pipeline_standing.hpp"

#include <algorithm>

#include "fenra/federation/trust_root/conferral.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/withdrawal.hpp"

namespace fenra::federation::trust_root {

std::string_view PipelineStanding::standing() const noexcept {
  // An empty rooted covers two routes: a grant on the accord plane and a role found in the key's
  // own record.
  if (!rooted) return "accord_role";
  return rooted->family_quorum ? "family_quorum" : "delegation";
}

// The key needs a record that lists the role, and no effective withdrawal of it.
bool holds_infra_attest_role(const FederationDirectory& directory, std::string_view key_id) {
  const std::optional<records::KeyRecord> record = directory.lookup_public_key(key_id);
  if (!record) return false;
  if (std::find(record->roles.begin(), record->roles.end(), kInfraAttest) == record->roles.end())
    return false;
  const std::optional<records::RoleWithdrawal> tombstone =
      directory.lookup_role_withdrawal(kInfraAttest, key_id);
  // A withdrawal that names this same key as its successor does not take the role away; one that
  // names another key does.
  return !tombstone || tombstone->superseded_by == key_id;
}

std::optional<PipelineStanding> resolve_pipeline_standing(const FederationDirectory& directory,
                                                          std::string_view node_key_id,
                                                          std::string_view pipeline_key_id) {
  if (const std::optional<records::TrustedGrant> grant = capability_roots_to_trusted_root(
          directory, node_key_id, pipeline_key_id, kInfraAttest)) {
    PipelineStanding standing{std::string(pipeline_key_id), std::nullopt};
    // For example, a FamilyQuorum grant stores the family as root with family_quorum true, while
    // an AccordCoScrub grant leaves rooted empty.
    if (grant->conferral_plane != records::ConferralPlane::AccordCoScrub) {
      standing.rooted = PipelineStanding::Rooted{
          grant->root_key_id, grant->grant_attestation_id,
          grant->conferral_plane == records::ConferralPlane::FamilyQuorum};
    }
    return standing;
  }
  if (holds_infra_attest_role(directory, pipeline_key_id))
    return PipelineStanding{std::string(pipeline_key_id), std::nullopt};
  return std::nullopt;
}

}  // namespace fenra::federation::trust_root
