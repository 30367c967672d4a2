/*
 * Implements the roster governance interface by forwarding each question to a free function:
 * roster changes to the check in this namespace, steward and delegate questions to admission,
 * reverse-quorum questions to their fold. The object keeps no state, and the directory comes with
 * each call that needs one, so a single instance serves every caller.
 */
#include "governance/standard_governance.hpp"

#include "admission/duty_holders.hpp"
#include "admission/steward_binding.hpp"
#include "fenra/federation/governance/reverse_quorum_fold.hpp"
#include "governance/roster_event_check.hpp"

namespace fenra::federation::governance {
namespace {

class StandardRosterGovernance final : public roster::RosterGovernance {
 public:
  std::optional<roster::RosterRefusal> check_roster_event(
      const roster::RosterPolicy& policy, const roster::FoldState& state,
      const roster::RosterEventAuthority& event) const override {
    // The qualified name is needed: unqualified, the call would find this member function and
    // recurse without end. The three-argument form carries no prior authorization.
    return governance::check_roster_event(policy, state, event);
  }

  bool is_steward_bound(const FederationDirectory& directory,
                        std::string_view key_id) const override {
    return admission::is_steward_bound(directory, key_id);
  }

  std::vector<std::string> duty_holders_through(const FederationDirectory& directory,
                                                std::string_view key_id,
                                                std::string_view group_key_id,
                                                const base::Instant& at) const override {
    return admission::moderate_delegates_at(directory, key_id, group_key_id, at);
  }

  std::vector<std::string> duty_holders_through_within(
      const FederationDirectory& directory, std::string_view key_id,
      std::string_view group_key_id, const std::vector<roster::TenureInterval>& windows,
      const base::Instant& at) const override {
    return admission::moderate_delegates_in_windows(directory, key_id, group_key_id, windows,
                                                    at);
  }

  roster::ReverseQuorumStanding fold_reverse_quorum(
      const FederationDirectory& directory,
      const roster::ReverseQuorumQuestion& question) const override {
    // Only the standing is passed on from the fold's result.
    return governance::fold_reverse_quorum(directory, question).standing;
  }
};

}  // namespace

const roster::RosterGovernance& standard_roster_governance() noexcept {
  // Built on the first call and shared by all later ones, so callers may keep the reference.
  static const StandardRosterGovernance governance;
  return governance;
}

}  // namespace fenra::federation::governance
