#pragma once

// A new version of a lineage root may not declare a roster of its own invention: its members
// and their roles must be what the group's signed membership changes produce when folded onto
// it. Lineage roots are the accord family "duduzavo-dizivo", every family naming a charter,
// "fenra-canonical" and every community whose policy_blob holds a cohort_subkind_payload object
// with an infrastructure_constraint member (any value). Every other group, and a dissolved
// family, passes with nothing read.
//
// When the node stores a signed head of the community, only the rows that took effect or were
// admitted after the head's effective instant are folded; otherwise (and always for a family)
// every effective row is. A disagreement is refused with LineageVersionDisagreesWithFold naming
// the group and every disagreeing key, ascending.
//
// Written once over FederationDirectory: the head, the admissions, then the fold's reads, one at
// a time; the first failed read propagates unchanged. Nothing is written or logged.

#include <optional>

#include "fenra/base/instant.hpp"
#include "fenra/federation/founders/trust_root_refusal.hpp"
#include "fenra/federation/roster/roster_governance.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/family.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::roster {

using founders::kAccordFamilyKeyId;

bool is_lineage_root_group(const records::Family& version);
bool is_lineage_root_group(const records::Community& version);

// Folds at `at` (callers pass the instant they judge the version at). The overloads without a
// governance use the standard roster governance.
void check_group_version_authority(const records::Family& version,
                                   const FederationDirectory& directory, const base::Instant& at);
void check_group_version_authority(const records::Community& version,
                                   const FederationDirectory& directory, const base::Instant& at);
void check_group_version_authority(const records::Family& version,
                                   const FederationDirectory& directory, const base::Instant& at,
                                   const RosterGovernance& governance);
void check_group_version_authority(const records::Community& version,
                                   const FederationDirectory& directory, const base::Instant& at,
                                   const RosterGovernance& governance);

// The second half, with the head instant the caller chose.
void check_version_roster_fold(const records::Family& version, const FederationDirectory& directory,
                               const base::Instant& at, const std::optional<base::Instant>& head_at,
                               const RosterGovernance& governance);
void check_version_roster_fold(const records::Community& version,
                               const FederationDirectory& directory, const base::Instant& at,
                               const std::optional<base::Instant>& head_at,
                               const RosterGovernance& governance);

}  // namespace fenra::federation::roster
