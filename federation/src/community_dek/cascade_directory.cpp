// community_cascade_directory (see cascade_directory.hpp).

#include "fenra/federation/community_dek/cascade_directory.hpp"

#include "admission/steward_binding.hpp"
#include "fenra/federation/audience/replication_grants.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/roster/active_rosters.hpp"
#include "fenra/records/membership.hpp"
#include "governance/standard_governance.hpp"

namespace fenra::federation::community_dek {

// Keeps only the message of the directory error, behind a fixed prefix. The entitlement and
// minting code wrap their own community lookups with it too, so a directory failure reads the same
// wherever it happens.
BlobError community_dek_directory_error(const records::FederationError& error) {
  return BlobError::backend(std::string("community DEK cascade directory: ") + error.what());
}

CascadeDirectory community_cascade_directory(const FederationDirectory& directory,
                                             const records::Community& community) {
  return community_cascade_directory(directory, community, base::Instant::now());
}

CascadeDirectory community_cascade_directory(const FederationDirectory& directory,
                                             const records::Community& community,
                                             const base::Instant& now) {
  const std::string& community_key_id = community.community_key_id;
  try {
    // One instant for the roster and the removal; the occurrence and audience reads take
    // their own.
    const std::vector<records::CommunityMembershipRevocation> revocations =
        directory.list_community_membership_revocations_for(community_key_id);
    const std::vector<records::CommunityMember> roster = roster::active_community_roster(
        directory, community, now, governance::standard_roster_governance());

    CascadeDirectory out;
    for (const records::CommunityMembershipRevocation& revocation : revocations) {
      // A revocation dated after now is not in effect yet, while one dated exactly now counts.
      // With now at 12:00 and revocations at 11:00, 11:30 and 12:05, the latest removal is 11:30.
      // If none is in effect the field stays empty, and ensure_epoch_dek then skips its removal
      // steps.
      if (revocation.effective_at > now) continue;
      if (!out.latest_removal_at || revocation.effective_at > *out.latest_removal_at) {
        out.latest_removal_at = revocation.effective_at;
      }
    }

    out.cascade_members.reserve(roster.size());
    for (const records::CommunityMember& member : roster) {
      CascadeMember entry{member.key_id, {}};
      for (records::IdentityOccurrence& occurrence :
           admission::list_identity_occurrences_active(directory, member.key_id)) {
        // A device refused here is left out without a trace, unlike one with missing keys, which
        // partition_grant_recipients reports as excluded. If it already holds a grant on the
        // current epoch, ensure_epoch_dek sees a departed holder and rotates.
        if (!audience::occurrence_may_receive_group(directory, member.key_id, occurrence,
                                                    community_key_id)) {
          continue;
        }
        entry.active_occurrences.push_back(CascadeOccurrence{
            std::move(occurrence.occurrence_key_id), std::move(occurrence.encryption_pubkeys)});
      }
      // A member with no remaining device is still added, with an empty list, because
      // partition_grant_recipients reports such members as absent.
      out.cascade_members.push_back(std::move(entry));
    }
    return out;
  } catch (const records::FederationError& error) {
    throw community_dek_directory_error(error);
  }
}

}  // namespace fenra::federation::community_dek
