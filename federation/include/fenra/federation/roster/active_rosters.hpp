#pragma once

// Who is on a family's or community's roster: the stored members folded with the group's whole
// recorded history at an instant. The member reads the directory offers for every backend
// (`active_family_members`, `active_community_members`) look the group up and fold at the
// moment of the call; the interface forwards to them.
//
// Written once over FederationDirectory: reads one at a time, no lock, no snapshot across reads,
// nothing written; the first records::FederationError of a read propagates unchanged.

#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/federation/roster/roster_governance.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/family.hpp"
#include "fenra/records/roster_change.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::roster {

std::vector<records::FamilyMember> active_family_roster(const FederationDirectory& directory,
                                                        const records::Family& family,
                                                        const base::Instant& at,
                                                        const RosterGovernance& governance);

std::vector<records::CommunityMember> active_community_roster(const FederationDirectory& directory,
                                                              const records::Community& community,
                                                              const base::Instant& at,
                                                              const RosterGovernance& governance);

// The directory's `active_community_members` for the community; when the directory answers the
// invalid-argument error (it does not hold the community), the record's own members, unfolded.
std::vector<records::RosterMember> community_active_roster(const FederationDirectory& directory,
                                                           const records::Community& community);

// The family's active roster now; empty for a dissolved family (whenever dissolved_at lies),
// the invalid-argument error "active_family_members names unknown family_key_id {}" when the
// directory holds no such family.
std::vector<records::FamilyMember> active_family_members(const FederationDirectory& directory,
                                                         std::string_view family_key_id,
                                                         const RosterGovernance& governance);

// The community's active roster now; the invalid-argument error
// "active_community_members names unknown community_key_id {}" for an unknown community.
std::vector<records::CommunityMember> active_community_members(const FederationDirectory& directory,
                                                               std::string_view community_key_id,
                                                               const RosterGovernance& governance);

}  // namespace fenra::federation::roster
