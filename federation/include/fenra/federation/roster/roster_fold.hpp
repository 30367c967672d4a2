#pragma once

// The roster fold: a group's base members with its recorded widenings and revocations replayed
// up to an instant, each change admitted or refused by the group's roster check against the
// roster folded so far. The one place where "members minus effective revocations" is decided.
//
// Pure computations over borrowed values: no store, no clock, no failure of their own. The
// roster check is the caller's RosterGovernance.

#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/federation/roster/roster_governance.hpp"
#include "fenra/federation/roster/roster_types.hpp"

namespace fenra::federation::roster {

// Replay order: effective_at ascending, then revocations before widenings, then the member's key
// id ascending; a stable sort keeps events equal in all three in their given order.
void sort_for_replay(std::vector<RosterEventAuthority>& events);

// The fold state at `at`: events at or before `at` are replayed, reversed ones skipped, refused
// ones dropped.
FoldState fold_roster(const std::vector<records::RosterMember>& members, const RosterPolicy& policy,
                      const std::vector<RosterEventAuthority>& events, const base::Instant& at,
                      const RosterGovernance& governance);

// The entries of `fold_roster` alone.
std::map<std::string, RosterEntry, std::less<>> fold_roster_at(
    const std::vector<records::RosterMember>& members, const RosterPolicy& policy,
    const std::vector<RosterEventAuthority>& events, const base::Instant& at,
    const RosterGovernance& governance);

// The members active at `at`: active base members in base order (carrying the member data of
// their last admitted change), then members added by widenings in key order.
std::vector<records::RosterMember> active_roster_at(
    const std::vector<records::RosterMember>& members, const RosterPolicy& policy,
    const std::vector<RosterEventAuthority>& events, const base::Instant& at,
    const RosterGovernance& governance);

// For each of `founders`, the periods in which it held the role "founder" on the roster over the
// group's whole history (no instant cut), with the periods in which it bore a node cut out. A
// founder that is a node key always is present with no periods.
FounderWindows founder_windows(const std::vector<records::RosterMember>& members,
                               const RosterPolicy& policy,
                               const std::vector<RosterEventAuthority>& events,
                               const KeySet& founders, const RosterGovernance& governance);

}  // namespace fenra::federation::roster
