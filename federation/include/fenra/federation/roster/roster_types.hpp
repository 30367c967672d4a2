#pragma once

// The values every roster procedure of the directory works on, whatever the group's kind: which
// keys bear a node and when, a recorded roster change with the evidence of who authorized it,
// the governance context of a group, and the state the roster fold builds. Families and
// communities keep their rosters in different record types; they meet here as `RosterMember`.
//
// Ordering: key ids compare as exact bytes (std::string's operator<, a proper prefix first), so
// every std::set / std::map of key ids here is in the ascending byte order the roster rules
// rely on. Instants compare at full precision (base::Instant's operator<=>).

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/family.hpp"
#include "fenra/records/membership.hpp"
#include "fenra/records/roster_change.hpp"
#include "fenra/records/rostered_cohort.hpp"

namespace fenra::federation::roster {

using KeySet = std::set<std::string, std::less<>>;

// The smallest instant the roster code uses, -262143-01-01T00:00:00 UTC: the start of a founder
// tenure that began before any recorded change.
base::Instant earliest_instant() noexcept;

// A half-open span [start, end) in which a key bears a node. Windows made by `founder_eligible`
// always have a start; an absent end means the window is still open.
struct BearingWindow {
  std::optional<base::Instant> start;
  std::optional<base::Instant> end;

  bool operator==(const BearingWindow&) const = default;
};

// One key's node bearing: `always` when its own key record declares "node" (then `windows` is
// empty), else the windows in the order the occurrence walk found them, never merged.
struct NodeBearing {
  bool always = false;
  std::vector<BearingWindow> windows;

  bool operator==(const NodeBearing&) const = default;
};

// The node-bearing keys of an infrastructure community. A key is in at most one collection, and
// every list in `windows` is non-empty. Both are empty for any other community and for a family.
struct InfrastructureFounders {
  KeySet always;
  std::map<std::string, std::vector<BearingWindow>, std::less<>> windows;

  bool operator==(const InfrastructureFounders&) const = default;
};

// The shared empty record a family's policy carries.
const InfrastructureFounders& no_infrastructure_founders() noexcept;

// A group's governance context as the roster rules read it. Borrows from the group record and
// from the caller's founders record for the length of one call.
struct RosterPolicy {
  std::string_view consensus_protocol;
  const InfrastructureFounders* infrastructure_founders = &no_infrastructure_founders();
  std::optional<std::string> cohort_subkind;
  const base::json::Value* policy_blob = nullptr;  // null when the group has none
};

// The policy of a family: its protocol, no node-bearing keys, no subkind, no blob.
RosterPolicy family_policy(const records::Family& family);
// The policy of a community, with the founders record the caller computed for it.
RosterPolicy community_policy(const records::Community& community,
                              const InfrastructureFounders& founders);

// The member "cohort_subkind" of a policy blob when the blob is a JSON object and that member
// is a JSON string; absent in every other case.
std::optional<std::string> cohort_subkind_of(const base::json::Value* policy_blob);

// One recorded roster change as the front ends build it from a widening or revocation row.
struct RosterEvent {
  records::RosterMember member;
  std::string row_hash;  // the row's persist_row_hash; used only by the reverse-quorum check
  base::Instant effective_at;
  bool is_widening = false;
};

// One roster change with the evidence of who authorized it.
struct RosterEventAuthority {
  records::RosterMember member;
  KeySet signer_key_ids;
  KeySet delegated_founder_key_ids;  // always empty for a family
  base::Instant effective_at;
  bool is_widening = false;
  bool reversed = false;  // a revocation that the reverse-quorum brake undid

  bool operator==(const RosterEventAuthority&) const = default;
};

// The folded state of one key.
struct RosterEntry {
  bool active = false;
  records::RosterMember member;

  bool operator==(const RosterEntry&) const = default;
};

// What the roster fold builds: every key that took part, and for each key that is a member at
// the end the instant at which a widening made it one (absent for a base member that never left).
struct FoldState {
  std::map<std::string, RosterEntry, std::less<>> entries;
  std::map<std::string, std::optional<base::Instant>, std::less<>> since;
};

// A founder's tenure periods, [from, until) with an absent until open-ended.
struct TenureInterval {
  base::Instant from;
  std::optional<base::Instant> until;

  bool operator==(const TenureInterval&) const = default;
};
using FounderWindows = std::map<std::string, std::vector<TenureInterval>, std::less<>>;

// Conversions between the group records' member types and the common roster entry; each copies
// key_id, role and joined_at.
records::RosterMember to_roster_member(const records::FamilyMember& member);
records::RosterMember to_roster_member(const records::CommunityMember& member);
records::FamilyMember to_family_member(const records::RosterMember& member);
records::CommunityMember to_community_member(const records::RosterMember& member);
std::vector<records::RosterMember> roster_members_of(const records::Family& family);
std::vector<records::RosterMember> roster_members_of(const records::Community& community);

// True when the key is in `always`, or one of its windows covers the instant (start absent or
// at or before it, end absent or after it). Reads in place, allocates nothing.
bool was_member_at(const InfrastructureFounders& founders, std::string_view key_id,
                   const base::Instant& at) noexcept;

// The founders of a community: every stored member and every widening whose role is exactly
// "founder", whatever the widening's time or a later revocation.
KeySet community_founder_keys(const records::Community& community,
                              const std::vector<records::CommunityMembershipWidening>& widenings);

}  // namespace fenra::federation::roster
