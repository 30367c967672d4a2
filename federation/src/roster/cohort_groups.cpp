/*
 * Lists the groups a member belongs to within a cohort, and reads the version history of one
 * group, either whole or at a single version number. Affiliations have no storage of their own
 * here: they use the community listing and the community history. The history read therefore maps
 * the cohort on the way in and puts the requested one back on the way out.
 */
#include "fenra/federation/roster/cohort_groups.hpp"

#include <utility>

#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/family.hpp"
#include "fenra/records/identity_occurrence.hpp"

namespace fenra::federation::roster {

namespace {

// The values are positional, so their order must follow the field order of GroupRef.
records::GroupRef family_ref(const records::Family& family) {
  return records::GroupRef{records::RosteredCohort::family, family.family_key_id,
                           family.family_name, family.consensus_protocol, family.founded_at};
}

// Also used for affiliations, so those references are marked as community too.
records::GroupRef community_ref(const records::Community& community) {
  return records::GroupRef{records::RosteredCohort::community, community.community_key_id,
                           community.community_name, community.consensus_protocol,
                           community.founded_at};
}

}  // namespace

// Maps affiliations to community and returns the other cohorts unchanged.
records::Cohort versioned_cohort(records::Cohort cohort) noexcept {
  return cohort == records::Cohort::affiliations ? records::Cohort::community : cohort;
}

std::vector<records::GroupRef> cohort_groups_of(const FederationDirectory& directory,
                                                records::Cohort cohort,
                                                std::string_view member_key_id) {
  std::vector<records::GroupRef> out;
  // There is no default branch: a value outside the listed cohorts ends in an empty list, just
  // like a member without groups.
  switch (cohort) {
    case records::Cohort::self:
      // At most one result. The member key is looked up as an occurrence, and the group returned
      // is the identity behind it, which has no name, protocol or founding time.
      if (const auto occurrence = directory.lookup_identity_for_occurrence(member_key_id)) {
        out.push_back(records::GroupRef{records::RosteredCohort::self,
                                        occurrence->identity_key_id, std::nullopt, std::nullopt,
                                        std::nullopt});
      }
      break;
    case records::Cohort::family:
      for (const records::Family& f : directory.list_families_for_member_active(member_key_id)) {
        out.push_back(family_ref(f));
      }
      break;
    case records::Cohort::community:
    case records::Cohort::affiliations:
      for (const records::Community& c :
           directory.list_communities_for_member_active(member_key_id)) {
        out.push_back(community_ref(c));
      }
      break;
  }
  return out;
}

std::vector<records::GroupVersion> cohort_group_history(const FederationDirectory& directory,
                                                        records::Cohort cohort,
                                                        std::string_view group_key_id) {
  std::vector<records::GroupVersion> chain =
      directory.list_group_versions(versioned_cohort(cohort), group_key_id);
  // Restores the cohort the caller asked for: a request for affiliations reads community entries
  // and returns them labelled affiliations.
  for (records::GroupVersion& entry : chain) entry.cohort = cohort;
  return chain;
}

std::optional<records::GroupVersion> cohort_group_at(const FederationDirectory& directory,
                                                     records::Cohort cohort,
                                                     std::string_view group_key_id,
                                                     std::uint32_t version) {
  // Reads the whole history and stops at the first match. The loop keeps the temporary vector
  // alive and its entries are not const, so the match can be moved out.
  for (records::GroupVersion& entry : cohort_group_history(directory, cohort, group_key_id)) {
    if (entry.version == version) return std::move(entry);
  }
  return std::nullopt;
}

}  // namespace fenra::federation::roster
