/*
 * Compares the roster written in a group version with the roster that the membership rows fold to,
 * and throws when they disagree. Groups that are not lineage roots pass without a directory read.
 * The check_group_version_authority overloads find the head instant themselves, while
 * check_version_roster_fold takes it from the caller; both end in the same fold check.
 */
#include "fenra/federation/roster/group_version_authority.hpp"

#include <string>
#include <vector>

#include "fenra/federation/founders/community_versions.hpp"
#include "fenra/federation/roster/membership_admissions.hpp"
#include "fenra/federation/roster/version_roster_fold.hpp"
#include "fenra/records/federation_error.hpp"
#include "governance/standard_governance.hpp"

namespace fenra::federation::roster {

namespace {

// A dissolved family passes even when it is a lineage root. Communities have no such exemption in
// the overload below.
bool passes_unread(const records::Family& version) {
  return !is_lineage_root_group(version) || version.dissolved_at.has_value();
}
bool passes_unread(const records::Community& version) { return !is_lineage_root_group(version); }

// These overloads let the templates name the group without knowing which kind it is.
const std::string& group_key_id(const records::Family& version) { return version.family_key_id; }
const std::string& group_key_id(const records::Community& version) {
  return version.community_key_id;
}

// Gathers the admission times, builds the row filter from them and asks the fold which keys
// disagree. The error carries the group id and all those keys.
template <typename Version>
void check_fold(const Version& version, const FederationDirectory& directory,
                const base::Instant& at, const std::optional<base::Instant>& head_at,
                const RosterGovernance& governance) {
  // Repeated from check_authority because check_version_roster_fold comes straight here.
  if (passes_unread(version)) return;
  const MembershipAdmissions admissions = membership_change_admissions(directory, version);
  // The filter refers to admissions instead of copying it, so admissions must stay alive until the
  // fold has finished.
  const RosterRowFilter keep = version_fold_filter(head_at, admissions);
  std::vector<std::string> keys =
      roster_fold_disagreements(directory, version, keep, at, governance);
  // No disagreeing key means the version matches its fold.
  if (keys.empty()) return;
  throw records::FederationError(records::federation_error::LineageVersionDisagreesWithFold{
      group_key_id(version), std::move(keys)});
}

template <typename Version>
void check_authority(const Version& version, const FederationDirectory& directory,
                     const base::Instant& at, const RosterGovernance& governance) {
  // Tested before the head lookup, so that a group which passes anyway costs no read.
  if (passes_unread(version)) return;
  // For a family this is always empty, and the filter then keeps every row. For a community it is
  // the effective instant of the stored head, or empty if there is none.
  const std::optional<base::Instant> head_at = community_head_effective_at(version, directory);
  check_fold(version, directory, at, head_at, governance);
}

}  // namespace

// Either condition is enough: the accord family counts even with an empty charter digest, and
// another family counts as soon as it has one.
bool is_lineage_root_group(const records::Family& version) {
  return version.family_key_id == kAccordFamilyKeyId || !version.charter_digest.empty();
}

bool is_lineage_root_group(const records::Community& version) {
  return founders::is_infrastructure_community(version);
}

// Uses the standard governance. The overloads with a governance parameter run the same check under
// the caller's rules.
void check_group_version_authority(const records::Family& version,
                                   const FederationDirectory& directory, const base::Instant& at) {
  check_authority(version, directory, at, governance::standard_roster_governance());
}
void check_group_version_authority(const records::Community& version,
                                   const FederationDirectory& directory, const base::Instant& at) {
  check_authority(version, directory, at, governance::standard_roster_governance());
}
void check_group_version_authority(const records::Family& version,
                                   const FederationDirectory& directory, const base::Instant& at,
                                   const RosterGovernance& governance) {
  check_authority(version, directory, at, governance);
}
void check_group_version_authority(const records::Community& version,
                                   const FederationDirectory& directory, const base::Instant& at,
                                   const RosterGovernance& governance) {
  check_authority(version, directory, at, governance);
}

// For callers that already hold the head instant. Passing no instant makes the fold consider every
// row.
void check_version_roster_fold(const records::Family& version, const FederationDirectory& directory,
                               const base::Instant& at, const std::optional<base::Instant>& head_at,
                               const RosterGovernance& governance) {
  check_fold(version, directory, at, head_at, governance);
}
void check_version_roster_fold(const records::Community& version,
                               const FederationDirectory& directory, const base::Instant& at,
                               const std::optional<base::Instant>& head_at,
                               const RosterGovernance& governance) {
  check_fold(version, directory, at, head_at, governance);
}

}  // namespace fenra::federation::roster
