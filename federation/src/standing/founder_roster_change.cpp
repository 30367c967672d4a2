/*
 * Refuses a roster change that would alter the founder set of an infrastructure community with a
 * quorum protocol, because the declared N would stop matching the number of founders.
 * check_founder_roster_change first lets through the communities and removals that the rule does
 * not cover. It then compares the member's role on the roster active at effective_at with the role
 * the change would leave. A permitted change returns silently and a refused one throws.
 */
#include "fenra/federation/standing/founder_roster_change.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "fenra/base/json/value.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/roster/active_rosters.hpp"
#include "fenra/federation/rules/consensus_protocol_shape.hpp"
#include "fenra/records/federation_error.hpp"
#include "governance/standard_governance.hpp"

namespace fenra::federation::standing {

namespace {

constexpr std::string_view kFounder = "founder";
// The built-in canonical community: its founders move only through its own record.
constexpr std::string_view kCanonicalCommunity = "fenra-canonical";

// The pointer leads into the community's own policy_blob, so it must not outlive that object. Null
// stands for a missing blob, a blob that is not an object and a missing member alike.
const base::json::Value* policy_member(const records::Community& community,
                                       std::string_view name) {
  const auto& policy = community.policy_blob;
  if (!policy || !policy->is_object()) return nullptr;
  return policy->find(name);
}

bool is_infrastructure(const records::Community& community) {
  const base::json::Value* subkind = policy_member(community, "cohort_subkind");
  return subkind != nullptr && subkind->is_string() && subkind->as_string() == "infrastructure";
}

// A payload naming an infrastructure constraint, whatever its value (null included).
bool names_infrastructure_constraint(const records::Community& community) {
  const base::json::Value* payload = policy_member(community, "cohort_subkind_payload");
  return payload != nullptr && payload->is_object() &&
         payload->find("infrastructure_constraint") != nullptr;
}

// The verb is spliced into the middle of the message, so it has to read as "adds" or "removes"
// does.
[[noreturn]] void refuse(const records::Community& community, std::string_view member_key_id,
                         std::string_view verb) {
  throw records::FederationError(records::federation_error::CommunityConsensusProtocolViolation{
      community.community_key_id, "quorum_n_not_founder_count",
      std::string(member_key_id) + ": this roster change " + std::string(verb) +
          " a founder, which would leave the declared " + community.consensus_protocol +
          " stale \u2014 the founder set changes by a supersede that re-declares N"});
}

}  // namespace

void check_founder_roster_change(const FederationDirectory& directory,
                                 const records::Community& community,
                                 std::string_view member_key_id,
                                 const std::optional<std::string>& role,
                                 const base::Instant& effective_at, bool is_removal,
                                 bool removed_key_signed) {
  if (!is_infrastructure(community)) return;
  if (!rules::parse_quorum_protocol(community.consensus_protocol)) return;
  if (community.community_key_id == kCanonicalCommunity) return;
  if (names_infrastructure_constraint(community)) return;
  // A member that signs or co-signs its own removal may always leave.
  if (is_removal && removed_key_signed) return;

  const std::vector<records::CommunityMember> roster = roster::active_community_roster(
      directory, community, effective_at, governance::standard_roster_governance());
  const auto entry = std::find_if(roster.begin(), roster.end(), [&](const auto& m) {
    return m.key_id == member_key_id;
  });
  // A key that is off the active roster, or on it without a role, is not a founder now.
  const bool founder_now = entry != roster.end() && entry->role && *entry->role == kFounder;

  // Each of these cases leaves the member without the founder role. Re-entering a founder under
  // another role is therefore refused as a removal, while the same change for a non-founder
  // passes.
  if (is_removal || !role || *role != kFounder) {
    if (founder_now) refuse(community, member_key_id, "removes");
    return;
  }
  // Re-entering a founder as founder keeps the count and passes. With three founders, a fourth key
  // given that role would make four against a declared three.
  if (!founder_now) refuse(community, member_key_id, "adds");
}

}  // namespace fenra::federation::standing
