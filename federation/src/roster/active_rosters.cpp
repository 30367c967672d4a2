/*
 * Works out who is on the roster of a family or community. The two functions that take a record
 * and an instant fold the record's own members with the revocations that count under the given
 * governance. The two that take a key id look the record up first and then run that fold for the
 * current time. community_active_roster goes another way: it asks the directory for the members
 * and falls back to the list in the record.
 */
#include "fenra/federation/roster/active_rosters.hpp"

#include <string>

#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/roster/node_bearing.hpp"
#include "fenra/federation/roster/roster_event_authority.hpp"
#include "fenra/federation/roster/roster_fold.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::roster {

std::vector<records::FamilyMember> active_family_roster(const FederationDirectory& directory,
                                                        const records::Family& family,
                                                        const base::Instant& at,
                                                        const RosterGovernance& governance) {
  // The same governance picks the revocations that count and then drives the fold, so both steps
  // apply one set of rules.
  const auto events = effective_family_revocations(directory, family, governance);
  const auto active =
      active_roster_at(roster_members_of(family), family_policy(family), events, at, governance);
  std::vector<records::FamilyMember> out;
  // The fold works on the member type shared by families and communities, so its result is
  // converted back here.
  out.reserve(active.size());
  for (const records::RosterMember& m : active) out.push_back(to_family_member(m));
  return out;
}

std::vector<records::CommunityMember> active_community_roster(const FederationDirectory& directory,
                                                              const records::Community& community,
                                                              const base::Instant& at,
                                                              const RosterGovernance& governance) {
  // Worked out once and passed to both the revocation selection and the policy, so the two agree
  // on who the founders are.
  const InfrastructureFounders founders = infrastructure_founders(directory, community);
  const auto events = effective_community_revocations(directory, community, founders, governance);
  const auto active = active_roster_at(
      roster_members_of(community), community_policy(community, founders), events, at, governance);
  std::vector<records::CommunityMember> out;
  out.reserve(active.size());
  for (const records::RosterMember& m : active) out.push_back(to_community_member(m));
  return out;
}

std::vector<records::RosterMember> community_active_roster(const FederationDirectory& directory,
                                                           const records::Community& community) {
  // Declared outside the try so that the conversion below runs without its errors being caught by
  // the fallback.
  std::vector<records::CommunityMember> members;
  try {
    members = directory.active_community_members(community.community_key_id);
  } catch (const records::FederationError& error) {
    // Only InvalidArgument leads to the fallback. Any other kind is rethrown unchanged, so a
    // failing directory is not mistaken for a plain roster.
    if (error.kind() != records::FederationError::Kind::InvalidArgument) throw;
    // This is the record's list as written: no revocation has been applied to it.
    return roster_members_of(community);
  }
  std::vector<records::RosterMember> out;
  out.reserve(members.size());
  for (const records::CommunityMember& m : members) out.push_back(to_roster_member(m));
  return out;
}

// An unknown id throws, while a dissolved family gives an empty list, so a caller can tell the two
// apart.
std::vector<records::FamilyMember> active_family_members(const FederationDirectory& directory,
                                                         std::string_view family_key_id,
                                                         const RosterGovernance& governance) {
  const auto family = directory.lookup_family(family_key_id);
  if (!family) {
    throw records::FederationError::invalid_argument(
        "active_family_members names unknown family_key_id " + std::string(family_key_id));
  }
  // Tested by presence alone, whatever instant it holds. active_family_roster has no such test, so
  // callers that pass a record directly get the fold even for a dissolved family.
  if (family->dissolved_at) return {};
  return active_family_roster(directory, *family, base::Instant::now(), governance);
}

std::vector<records::CommunityMember> active_community_members(const FederationDirectory& directory,
                                                               std::string_view community_key_id,
                                                               const RosterGovernance& governance) {
  const auto community = directory.lookup_community(community_key_id);
  if (!community) {
    throw records::FederationError::invalid_argument(
        "active_community_members names unknown community_key_id " + std::string(community_key_id));
  }
  // The time is read once per call, so all members are judged at the same instant.
  return active_community_roster(directory, *community, base::Instant::now(), governance);
}

}  // namespace fenra::federation::roster
