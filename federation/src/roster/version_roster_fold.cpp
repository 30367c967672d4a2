/*
 * Compares the roster a family or community version declares with the roster obtained by folding
 * its revocations up to an instant, and reports the keys on which the two differ. Effective
 * revocations are fetched, narrowed by the caller's filter, and applied to the version's own
 * members by active_roster_at. Both rosters are then reduced to key-to-role maps, so join times
 * play no part in the comparison. An empty result means that they agree.
 */
#include "fenra/federation/roster/version_roster_fold.hpp"

#include <set>

#include "fenra/federation/roster/node_bearing.hpp"
#include "fenra/federation/roster/roster_event_authority.hpp"
#include "fenra/federation/roster/roster_fold.hpp"

namespace fenra::federation::roster {

namespace {

// An absent role becomes "member", so a missing role and an explicit "member" compare as equal. If
// a key occurs twice, the later entry's role wins.
RosterRoles roles_of(const std::vector<records::RosterMember>& members) {
  RosterRoles roles;
  for (const records::RosterMember& m : members) {
    roles.insert_or_assign(m.key_id, m.role.value_or("member"));
  }
  return roles;
}

std::vector<RosterEventAuthority> kept(std::vector<RosterEventAuthority> rows,
                                       const RosterRowFilter& keep) {
  std::vector<RosterEventAuthority> out;
  out.reserve(rows.size());
  for (RosterEventAuthority& row : rows) {
    // The filter sees the row before it is moved from, and the surviving rows keep their order.
    if (keep(row)) out.push_back(std::move(row));
  }
  return out;
}

// The result is sorted and free of duplicates because it passes through a std::set. With declared
// {a: founder, b: member} and active {a: member, c: member}, the first loop adds a for its changed
// role and b for its absence, the second adds c, and the result is [a, b, c].
std::vector<std::string> disagreements(const RosterRoles& declared, const RosterRoles& active) {
  std::set<std::string> keys;
  for (const auto& [key, role] : declared) {
    const auto it = active.find(key);
    if (it == active.end() || it->second != role) keys.insert(key);
  }
  for (const auto& [key, role] : active) {
    // Roles need no second comparison here, since the first loop has already covered the keys
    // present in both maps.
    if (!declared.contains(key)) keys.insert(key);
  }
  return {keys.begin(), keys.end()};
}

}  // namespace

RosterRoles declared_roster(const records::Family& version) {
  return roles_of(roster_members_of(version));
}

RosterRoles declared_roster(const records::Community& version) {
  return roles_of(roster_members_of(version));
}

std::vector<std::string> roster_fold_disagreements(const FederationDirectory& directory,
                                                   const records::Family& version,
                                                   const RosterRowFilter& keep,
                                                   const base::Instant& at,
                                                   const RosterGovernance& governance) {
  const std::vector<RosterEventAuthority> rows =
      kept(effective_family_revocations(directory, version, governance), keep);
  const std::vector<records::RosterMember> members = roster_members_of(version);
  const std::vector<records::RosterMember> active =
      active_roster_at(members, family_policy(version), rows, at, governance);
  return disagreements(roles_of(members), roles_of(active));
}

std::vector<std::string> roster_fold_disagreements(const FederationDirectory& directory,
                                                   const records::Community& version,
                                                   const RosterRowFilter& keep,
                                                   const base::Instant& at,
                                                   const RosterGovernance& governance) {
  // Kept in a named local because the policy built below stores its address. The same founders
  // also feed the revocation lookup, so both steps judge by one set.
  const InfrastructureFounders founders = infrastructure_founders(directory, version);
  const std::vector<RosterEventAuthority> rows =
      kept(effective_community_revocations(directory, version, founders, governance), keep);
  const std::vector<records::RosterMember> members = roster_members_of(version);
  const std::vector<records::RosterMember> active =
      active_roster_at(members, community_policy(version, founders), rows, at, governance);
  return disagreements(roles_of(members), roles_of(active));
}

}  // namespace fenra::federation::roster
