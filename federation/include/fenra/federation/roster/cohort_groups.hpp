#pragma once

// The cohort-neutral group reads the directory's interface leaves to its implementors: the
// groups a member sits in now and the version chain of a group read back whole or by number.
//
// An affiliations group is a community row: it shares the community's live version counter,
// so its superseded versions are filed, and read back, as the community's. A chain asked for
// under "affiliations" is the community's chain with each entry carrying the word of the call.
//
// Written once over FederationDirectory: every read is a directory operation
// run one after another, no lock, no snapshot across them. Directory errors propagate unchanged.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "fenra/base/json/value.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/group_ref.hpp"
#include "fenra/records/group_version.hpp"
#include "fenra/records/rostered_cohort.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::roster {

// The cohort whose words the group-version history files a group's versions under.
records::Cohort versioned_cohort(records::Cohort cohort) noexcept;

// The groups `member_key_id` is an active member of now, in the directory's listing order:
// families (cohort family), or communities for "community" and "affiliations" (cohort
// community); for "self" the identity whose occurrence key it is, or none.
std::vector<records::GroupRef> cohort_groups_of(const FederationDirectory& directory,
                                                records::Cohort cohort,
                                                std::string_view member_key_id);

// The version chain of a group, ascending by version; the self cohort is refused
// ("list_group_versions: the `self` cohort is not versioned"); an unknown group has none.
std::vector<records::GroupVersion> cohort_group_history(const FederationDirectory& directory,
                                                        records::Cohort cohort,
                                                        std::string_view group_key_id);

// The first entry of that chain whose version is `version`, or none.
std::optional<records::GroupVersion> cohort_group_at(const FederationDirectory& directory,
                                                     records::Cohort cohort,
                                                     std::string_view group_key_id,
                                                     std::uint32_t version);

}  // namespace fenra::federation::roster
