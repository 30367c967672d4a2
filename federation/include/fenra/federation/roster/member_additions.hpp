#pragma once

// Growing a group's roster by one member without rewriting the group record: an addition is one
// membership widening, written through the directory's own put with the caller's authority
// signature for the grown group. The answer is true for a genuine addition and false when the
// member is already on the roster (same key id and same role at the member's joined_at) or the
// same widening (member, effective_at) is already stored, so a repeated addition is harmless.
//
// Written once over FederationDirectory. The put is the only write and always the last step;
// the decision reads no clock (the roster instant is the member's joined_at). The steps are not
// one transaction: two racing additions of one member may both answer true while the store keeps
// one row for the (group, member, effective_at) key.

#include <string_view>

#include "fenra/federation/roster/roster_governance.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/family.hpp"
#include "fenra/records/roster_change.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::roster {

bool add_family_member(const FederationDirectory& directory, std::string_view family_key_id,
                       const records::FamilyMember& member, const records::AdmitSpec& admit,
                       const RosterGovernance& governance);

bool add_community_member(const FederationDirectory& directory, std::string_view community_key_id,
                          const records::CommunityMember& member, const records::AdmitSpec& admit,
                          const RosterGovernance& governance);

}  // namespace fenra::federation::roster
