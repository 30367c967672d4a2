// The interface's own body of `listed_members`: which members of a community's active roster
// have opted in to public listing at an instant. Written once over FederationDirectory and
// shared by every implementor; reads one at a time, no lock, nothing written, the first
// records::FederationError of a read propagates unchanged and no partial list is returned.
//
// A listing belongs to one stretch of membership: a member brought in by an addition counts only
// the listings dated at or after that addition's effective_at, so a listing made before a
// removal does not carry over a re-addition. A member present since the stored record has no
// lower bound.

#include <optional>
#include <string>
#include <vector>

#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/roster/node_bearing.hpp"
#include "fenra/federation/roster/roster_event_authority.hpp"
#include "fenra/federation/roster/roster_fold.hpp"
#include "fenra/federation/roster/roster_types.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/membership.hpp"
#include "governance/standard_governance.hpp"

namespace fenra::federation {

namespace {

// The listing that decides `member_key_id` at `at`: among its listings dated at or before `at`
// and, with `added_at`, at or after it (both bounds inclusive), the one with the greatest
// effective_at; of equal ones the later in `listings`. None when none qualifies.
const records::CommunityMembershipListing* listing_in_effect(
    const std::vector<records::CommunityMembershipListing>& listings,
    std::string_view member_key_id, const std::optional<base::Instant>& added_at,
    const base::Instant& at) {
  const records::CommunityMembershipListing* deciding = nullptr;
  for (const records::CommunityMembershipListing& listing : listings) {
    if (listing.member_key_id != member_key_id) continue;
    if (listing.effective_at > at) continue;
    if (added_at && listing.effective_at < *added_at) continue;
    if (deciding == nullptr || listing.effective_at >= deciding->effective_at) deciding = &listing;
  }
  return deciding;
}

}  // namespace

std::vector<records::CommunityMember> FederationDirectory::listed_members(
    std::string_view community_key_id, const base::Instant& at) const {
  const std::optional<records::Community> community = lookup_community(community_key_id);
  if (!community) {
    throw records::FederationError::invalid_argument(
        "listed_members names unknown community_key_id " + std::string(community_key_id));
  }
  const roster::RosterGovernance& governance = governance::standard_roster_governance();
  const roster::InfrastructureFounders founders = roster::infrastructure_founders(*this, *community);
  const auto events = roster::effective_community_revocations(*this, *community, founders, governance);
  const roster::RosterPolicy policy = roster::community_policy(*community, founders);
  const std::vector<records::RosterMember> members = roster::roster_members_of(*community);
  const roster::FoldState fold = roster::fold_roster(members, policy, events, at, governance);
  const std::vector<records::RosterMember> active =
      roster::active_roster_at(members, policy, events, at, governance);

  const std::vector<records::CommunityMembershipListing> listings =
      list_community_membership_listings_for(community_key_id);

  std::vector<records::CommunityMember> listed;
  for (const records::RosterMember& member : active) {
    std::optional<base::Instant> added_at;
    if (const auto since = fold.since.find(member.key_id); since != fold.since.end()) {
      added_at = since->second;
    }
    const records::CommunityMembershipListing* deciding =
        listing_in_effect(listings, member.key_id, added_at, at);
    if (deciding != nullptr && deciding->listed && *deciding->listed == "public") {
      listed.push_back(roster::to_community_member(member));
    }
  }
  return listed;
}

}  // namespace fenra::federation
