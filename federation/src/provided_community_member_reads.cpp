// The interface's own body of the communities a member is active in now: every backend runs it
// through its required listing and the shared roster fold, so no store folds revocations itself.
// Reads are awaited one at a time with no lock or snapshot across them; a failing read ends the
// call with its error unchanged and nothing partial is returned.

#include <algorithm>
#include <string>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/roster/active_rosters.hpp"
#include "fenra/records/community.hpp"
#include "governance/standard_governance.hpp"

namespace fenra::federation {

std::vector<records::Community> FederationDirectory::list_communities_for_member_active(
    std::string_view member_key_id) const {
  // One instant for every roster, taken before any read.
  const base::Instant now = base::Instant::now();
  std::vector<records::Community> communities = list_communities_for_member(member_key_id);
  std::vector<records::Community> active;
  for (records::Community& community : communities) {
    const std::vector<records::CommunityMember> roster = roster::active_community_roster(
        *this, community, now, governance::standard_roster_governance());
    if (std::any_of(roster.begin(), roster.end(),
                    [&](const records::CommunityMember& m) { return m.key_id == member_key_id; })) {
      active.push_back(std::move(community));
    }
  }
  return active;
}

}  // namespace fenra::federation
