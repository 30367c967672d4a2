/*
 * Answers who holds a duty in a community by starting at its authority roots and following scoped
 * delegations down from them. A root that is not steward bound is skipped together with whatever
 * it delegated. One function tests a single key and stops at the first match, another collects the
 * full set, and a third lists that set as a vector.
 */
#include "fenra/federation/admission/named_moderators.hpp"

#include "admission/duty_holders.hpp"
#include "admission/steward_binding.hpp"

namespace fenra::federation::admission {

// A root that is itself the key needs no walk; otherwise the walk from that root has the key as
// its target. A community without roots gives false.
bool is_named_moderator(const FederationDirectory& directory, std::string_view key_id,
                        std::string_view community_id, std::string_view duty) {
  for (const std::string& root : community_authority_roots(directory, community_id)) {
    if (!is_steward_bound(directory, root)) continue;  // no moderator, not even of itself
    if (root == key_id) return true;
    DelegationWalkContext live_now;
    live_now.at = base::Instant::now();
    const ScopeWalkOutcome reach = walk_scoped_delegation(directory, root, duty, kDutyWalkDepth,
                                                          {std::string(key_id)}, true, live_now);
    if (reach.target_reached) return true;
  }
  return false;
}

std::set<std::string> appointed_moderators_of(const FederationDirectory& directory,
                                              std::string_view community_key_id,
                                              std::string_view duty) {
  std::set<std::string> moderators;
  for (const std::string& root : community_authority_roots(directory, community_key_id)) {
    if (!is_steward_bound(directory, root)) continue;
    // Liveness is judged now: an expired or not yet asserted grant passes no duty on.
    DelegationWalkContext live_now;
    live_now.at = base::Instant::now();
    // Merging into a set keeps a delegate reached from two roots once. The root is inserted
    // separately, so a bound root counts even if it has delegated to nobody.
    moderators.merge(delegates_under_scope(directory, root, duty, kDutyWalkDepth, true, live_now));
    moderators.insert(root);
  }
  return moderators;
}

std::vector<std::string> moderators_of(const FederationDirectory& directory,
                                       std::string_view community_key_id, std::string_view duty) {
  const std::set<std::string> moderators =
      appointed_moderators_of(directory, community_key_id, duty);
  return {moderators.begin(), moderators.end()};  // std::set<std::string>: bytewise order
}

}  // namespace fenra::federation::admission
