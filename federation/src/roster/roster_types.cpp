/*
 * Turns family and community records into one member shape and one policy shape, and answers
 * membership and founder questions about them. A community policy borrows from its inputs: it
 * holds pointers to the founders and to the policy blob inside the record, so both must outlive
 * it. A family policy fills in just the consensus protocol and leaves the other fields at their
 * defaults.
 */
#include "fenra/federation/roster/roster_types.hpp"

#include <algorithm>
#include <cstdint>

#include "fenra/base/civil_date.hpp"

namespace fenra::federation::roster {
namespace {

// Days times 86400 gives Unix seconds because day 0 is 1970-01-01, which the assertion below pins.
constexpr std::int64_t kEarliestSeconds = base::days_from_civil(-262143, 1, 1) * 86400;
static_assert(base::days_from_civil(1970, 1, 1) == 0);

}  // namespace

base::Instant earliest_instant() noexcept { return base::Instant{kEarliestSeconds, 0}; }

// The object is a function-local static, so a policy that keeps its address stays valid after the
// call.
const InfrastructureFounders& no_infrastructure_founders() noexcept {
  static const InfrastructureFounders kEmpty;
  return kEmpty;
}

// A null blob, an absent member and a non-string member give the same nullopt, so a caller cannot
// tell them apart.
std::optional<std::string> cohort_subkind_of(const base::json::Value* policy_blob) {
  if (policy_blob == nullptr) return std::nullopt;
  const base::json::Value* subkind = policy_blob->find("cohort_subkind");
  if (subkind == nullptr || !subkind->is_string()) return std::nullopt;
  return subkind->as_string();
}

RosterPolicy family_policy(const records::Family& family) {
  RosterPolicy policy;
  policy.consensus_protocol = family.consensus_protocol;
  return policy;
}

RosterPolicy community_policy(const records::Community& community,
                              const InfrastructureFounders& founders) {
  RosterPolicy policy;
  policy.consensus_protocol = community.consensus_protocol;
  policy.infrastructure_founders = &founders;
  policy.policy_blob = community.policy_blob ? &*community.policy_blob : nullptr;
  policy.cohort_subkind = cohort_subkind_of(policy.policy_blob);
  return policy;
}

records::RosterMember to_roster_member(const records::FamilyMember& member) {
  return {member.key_id, member.joined_at, member.role};
}
records::RosterMember to_roster_member(const records::CommunityMember& member) {
  return {member.key_id, member.joined_at, member.role};
}
records::FamilyMember to_family_member(const records::RosterMember& member) {
  return {member.key_id, member.joined_at, member.role};
}
records::CommunityMember to_community_member(const records::RosterMember& member) {
  return {member.key_id, member.joined_at, member.role};
}

std::vector<records::RosterMember> roster_members_of(const records::Family& family) {
  std::vector<records::RosterMember> out;
  out.reserve(family.members.size());
  for (const records::FamilyMember& m : family.members) out.push_back(to_roster_member(m));
  return out;
}
std::vector<records::RosterMember> roster_members_of(const records::Community& community) {
  std::vector<records::RosterMember> out;
  out.reserve(community.members.size());
  for (const records::CommunityMember& m : community.members) out.push_back(to_roster_member(m));
  return out;
}

// A key in `always` passes at once, whatever windows it has. Otherwise one matching window is
// enough. Windows include their start and exclude their end, so a window from 10 to 20 covers 10
// but not 20, and a missing bound leaves that side open.
bool was_member_at(const InfrastructureFounders& founders, std::string_view key_id,
                   const base::Instant& at) noexcept {
  if (founders.always.find(key_id) != founders.always.end()) return true;
  const auto it = founders.windows.find(key_id);
  if (it == founders.windows.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(), [&](const BearingWindow& w) {
    return (!w.start || *w.start <= at) && (!w.end || at < *w.end);
  });
}

// Collects founders from both the record's own members and the later widenings. The role must be
// exactly "founder"; an absent role does not count.
KeySet community_founder_keys(const records::Community& community,
                              const std::vector<records::CommunityMembershipWidening>& widenings) {
  std::vector<std::string> keys;
  for (const records::CommunityMember& m : community.members) {
    if (m.role && *m.role == "founder") keys.push_back(m.key_id);
  }
  for (const records::CommunityMembershipWidening& w : widenings) {
    if (w.role && *w.role == "founder") keys.push_back(w.member_key_id);
  }
  std::stable_sort(keys.begin(), keys.end());
  return KeySet(keys.begin(), keys.end());
}

}  // namespace fenra::federation::roster
