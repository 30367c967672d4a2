#pragma once

// The evidence behind each recorded roster change of a group: who signed its row, which founders
// count as signing through a "moderate" delegate, and whether a reverse quorum reversed a
// revocation. It decides nothing about effect or time; the roster fold judges the changes.
//
// Written once over FederationDirectory. Reads are made one at a time in a fixed order; the
// first records::FederationError of a read or a governance walk ends the call unchanged and the
// partial list is dropped. The clock is read at most once per call, only when a reverse-quorum
// check exists.

#include <optional>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/federation/roster/roster_governance.hpp"
#include "fenra/federation/roster/roster_types.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/family.hpp"
#include "fenra/records/roster_signers.hpp"
#include "fenra/records/rostered_cohort.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::roster {

// One element per event, in event order. `founders` is given for a community (its founder key
// set, possibly empty) and absent for a family.
std::vector<RosterEventAuthority> roster_event_authority(
    std::vector<RosterEvent> events, const FederationDirectory& directory,
    std::string_view group_key_id, const std::vector<records::RosterMember>& roster,
    const RosterPolicy& policy, const records::RosterSigners& signers,
    const std::optional<KeySet>& founders, records::RosteredCohort kind,
    const RosterGovernance& governance);

// The founders, in ascending order, who did not sign themselves but are steward-bound, held
// founder tenure, and have a "moderate" duty holder within that tenure among the signers.
KeySet founders_through_delegates(const FederationDirectory& directory,
                                  std::string_view group_key_id, const KeySet& founders,
                                  const FounderWindows& founder_windows,
                                  const KeySet& signer_key_ids, const base::Instant& effective_at,
                                  const RosterGovernance& governance);

// A group's whole roster history with its evidence: roster signers, widenings, then revocations
// are read, widenings listed before revocations, and handed to roster_event_authority.
std::vector<RosterEventAuthority> effective_family_revocations(const FederationDirectory& directory,
                                                               const records::Family& family,
                                                               const RosterGovernance& governance);
std::vector<RosterEventAuthority> effective_community_revocations(
    const FederationDirectory& directory, const records::Community& community,
    const InfrastructureFounders& infrastructure_founders, const RosterGovernance& governance);

}  // namespace fenra::federation::roster
