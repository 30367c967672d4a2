// The interface's own bodies of the cohort-neutral group reads and plain supersedes: every store
// runs them through its required listings and its one group-row supersede, so the three
// backends answer alike. The rules live in roster/cohort_groups and community/community_supersede;
// these only name the cohort.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "fenra/federation/community/community_supersede.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/roster/cohort_groups.hpp"

namespace fenra::federation {

std::vector<records::GroupRef> FederationDirectory::groups_of(
    const records::Cohort& cohort, std::string_view member_key_id) const {
  return roster::cohort_groups_of(*this, cohort, member_key_id);
}

// The plain supersedes check no quorum of their own: the signed-community procedure does all
// of it (the row's signatures, no member added, the founder and canonical-community rules, the
// roster head) with no founders' link standing in.
std::uint32_t FederationDirectory::supersede_community(
    const records::SignedCommunity& new_community,
    const std::optional<base::json::Value>& authorization) const {
  return community::supersede_signed_community(*this, records::Cohort::community, new_community,
                                               authorization, false);
}

std::uint32_t FederationDirectory::supersede_affiliations(
    const records::SignedCommunity& new_affiliations,
    const std::optional<base::json::Value>& authorization) const {
  return community::supersede_signed_community(*this, records::Cohort::affiliations,
                                               new_affiliations, authorization, false);
}

std::vector<records::GroupVersion> FederationDirectory::group_history(
    records::RosteredCohort cohort, std::string_view group_key_id) const {
  return roster::cohort_group_history(*this, cohort, group_key_id);
}

std::optional<records::GroupVersion> FederationDirectory::group_at(records::RosteredCohort cohort,
                                                                   std::string_view group_key_id,
                                                                   std::uint32_t version) const {
  return roster::cohort_group_at(*this, cohort, group_key_id, version);
}

}  // namespace fenra::federation
