// The interface's own bodies of the uniform group reads: one directory read chosen by the
// cohort, mapped to the cohort-neutral shapes. Every backend and the capsule proxy run them.

#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/roster/roster_types.hpp"
#include "fenra/records/family.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/group_ref.hpp"
#include "fenra/records/identity_occurrence.hpp"
#include "fenra/records/key_record.hpp"

namespace fenra::federation {

// Each cohort has its own roster read, and its rows are mapped in the order that read delivers
// them. For `self` the group key id is taken as the identity whose active occurrences are the
// members. An empty read gives an empty vector, not an error.
std::vector<records::RosterMember> FederationDirectory::active_members(
    records::RosteredCohort cohort, std::string_view group_key_id) const {
  std::vector<records::RosterMember> out;
  switch (cohort) {
    case records::RosteredCohort::self:
      for (const records::IdentityOccurrence& o : active_identity_occurrences_for(group_key_id)) {
        // The occurrence's own key id becomes the member key id, so active_member_keys looks up
        // the device occurrences' keys and not the identity's.
        out.push_back(records::RosterMember{o.occurrence_key_id, o.asserted_at, o.device_class});
      }
      break;
    case records::RosteredCohort::family:
      for (const records::FamilyMember& m : active_family_members(group_key_id)) {
        out.push_back(roster::to_roster_member(m));
      }
      break;
    case records::RosteredCohort::community:
    // Affiliations share the community roster read, so for one key id both cohorts take the same
    // path.
    case records::RosteredCohort::affiliations:
      for (const records::CommunityMember& m : active_community_members(group_key_id)) {
        out.push_back(roster::to_roster_member(m));
      }
      break;
  }
  return out;
}

// Looks up one key record per active member, so the result has the roster's length and order: with
// three members and one key row missing, the call throws and never returns two. An empty roster
// returns an empty vector without throwing.
std::vector<records::KeyRecord> FederationDirectory::active_member_keys(
    records::RosteredCohort cohort, std::string_view group_key_id) const {
  const std::vector<records::RosterMember> roster = active_members(cohort, group_key_id);
  std::vector<records::KeyRecord> out;
  out.reserve(roster.size());
  for (const records::RosterMember& member : roster) {
    auto row = lookup_public_key(member.key_id);
    if (!row) {
      // A quorum counted over fewer keys than members would pass on a broken roster.
      throw records::FederationError::invalid_argument(
          "active_member_keys: roster member " + member.key_id + " of " +
          std::string(records::cohort_word(cohort)) + " " + std::string(group_key_id) +
          " has no federation_keys row (broken roster \u2014 refusing to undercount a quorum)");
    }
    out.push_back(std::move(*row));
  }
  return out;
}

// An unknown group is answered with nullopt, not an exception.
std::optional<records::GroupRef> FederationDirectory::lookup_group(
    const records::Cohort& cohort, std::string_view group_key_id) const {
  switch (cohort) {
    case records::Cohort::self:
      // A `self` group has no record of its own to read: a key row for the id is enough, and name,
      // protocol and founding instant stay empty.
      if (!lookup_public_key(group_key_id)) return std::nullopt;
      return records::GroupRef{records::RosteredCohort::self, std::string(group_key_id),
                               std::nullopt, std::nullopt, std::nullopt};
    case records::Cohort::family: {
      auto family = lookup_family(group_key_id);
      if (!family) return std::nullopt;
      return records::GroupRef{records::RosteredCohort::family, family->family_key_id,
                               family->family_name, family->consensus_protocol,
                               family->founded_at};
    }
    case records::Cohort::community:
    case records::Cohort::affiliations: {
      auto community = lookup_community(group_key_id);
      if (!community) return std::nullopt;
      // The answer carries `community` even when the caller asked for `affiliations`, so the
      // returned cohort can differ from the argument.
      return records::GroupRef{records::RosteredCohort::community, community->community_key_id,
                               community->community_name, community->consensus_protocol,
                               community->founded_at};
    }
  }
  // A cohort value with no case above ends here and looks the same to the caller as an unknown
  // group.
  return std::nullopt;
}

}  // namespace fenra::federation
