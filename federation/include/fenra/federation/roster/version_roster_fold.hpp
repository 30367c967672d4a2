#pragma once

// Whether a group version declares the roster its effective roster rows produce. The group's
// rows that the caller's filter keeps are folded onto the version's own members at an instant,
// and every key on which the declared roster and the fold differ (a member the fold does not
// hold active, an active key the version does not list, or another role) is reported once.
// A member without a role counts as "member"; a key listed twice is judged by its last entry;
// joined_at plays no part.
//
// Written once over FederationDirectory. A family reads its effective revocations; a community
// its infrastructure founders, then its effective revocations. Reads run one at a time; the
// first failure propagates unchanged and no partial list is returned. The filter is called once
// per row, in row order, on the caller's thread.

#include <map>
#include <string>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/federation/roster/membership_admissions.hpp"
#include "fenra/federation/roster/roster_governance.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/family.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::roster {

// Key id -> role text, "member" for a member without a role, the last duplicate standing.
using RosterRoles = std::map<std::string, std::string, std::less<>>;

RosterRoles declared_roster(const records::Family& version);
RosterRoles declared_roster(const records::Community& version);

// The disagreeing key ids, ascending bytewise, each once; empty when the version agrees.
std::vector<std::string> roster_fold_disagreements(const FederationDirectory& directory,
                                                   const records::Family& version,
                                                   const RosterRowFilter& keep,
                                                   const base::Instant& at,
                                                   const RosterGovernance& governance);
std::vector<std::string> roster_fold_disagreements(const FederationDirectory& directory,
                                                   const records::Community& version,
                                                   const RosterRowFilter& keep,
                                                   const base::Instant& at,
                                                   const RosterGovernance& governance);

}  // namespace fenra::federation::roster
