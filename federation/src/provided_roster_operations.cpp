// The interface's own bodies of the roster reads and member additions: written once over
// FederationDirectory, shared by every backend; the capsule proxy overrides the two additions.

#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/roster/active_rosters.hpp"
#include "fenra/federation/roster/member_additions.hpp"
#include "governance/standard_governance.hpp"

namespace fenra::federation {

// The caller cannot choose the governance: this read and the three bodies below pass the same
// standard_roster_governance(), so changing it in one alone would judge reads and additions by
// different rules.
std::vector<records::FamilyMember> FederationDirectory::active_family_members(
    std::string_view family_key_id) const {
  return roster::active_family_members(*this, family_key_id,
                                       governance::standard_roster_governance());
}

std::vector<records::CommunityMember> FederationDirectory::active_community_members(
    std::string_view community_key_id) const {
  // The roster:: qualifier is needed, since inside this body the bare name finds the one-argument
  // member and the call would not compile.
  return roster::active_community_members(*this, community_key_id,
                                          governance::standard_roster_governance());
}

// Const although it adds a member: the roster function receives *this as a const directory.
bool FederationDirectory::add_family_member(std::string_view family_key_id,
                                            const records::FamilyMember& member,
                                            const records::AdmitSpec& admit) const {
  return roster::add_family_member(*this, family_key_id, member, admit,
                                   governance::standard_roster_governance());
}

// Both key ids are plain string views, so the compiler catches a mixed-up member type but not a
// family key passed here.
bool FederationDirectory::add_community_member(std::string_view community_key_id,
                                               const records::CommunityMember& member,
                                               const records::AdmitSpec& admit) const {
  return roster::add_community_member(*this, community_key_id, member, admit,
                                      governance::standard_roster_governance());
}

}  // namespace fenra::federation
