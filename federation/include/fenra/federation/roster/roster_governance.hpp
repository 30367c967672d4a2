#pragma once

// The group-governance rules the roster procedures consult but do not define: the per-event
// roster check under a group's consensus protocol, the steward binding and the "moderate" duty
// walks of the admission layer, and the reverse-quorum fold of the accord layer. The roster
// procedures are written once against this interface, so the rules' owners supply one
// implementation and every directory backend shares it.
//
// Threads: implementations are called from whatever thread runs the roster procedure, possibly
// several at once; they keep no per-call state.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/federation/roster/reverse_quorum_form.hpp"
#include "fenra/federation/roster/roster_types.hpp"
#include "fenra/records/rostered_cohort.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::roster {

// Why the roster check refused one event ("roster_last_founder", ...) and its message.
struct RosterRefusal {
  std::string code;
  std::string message;
};

// The standing of one objected-to revocation under a reverse quorum.
enum class ReverseQuorumStanding { not_governed, window_open, stood, reversed };

// One reverse-quorum evaluation: the revocation's signer objected to, its row hash as the action,
// and the roster the quorum is counted over.
struct ReverseQuorumQuestion {
  const std::optional<ReverseQuorumPolicy>* policy = nullptr;  // absent when malformed
  std::vector<std::string> roster_key_ids;                     // active at `now`, ascending
  std::optional<std::vector<std::string>> duty_holders;
  std::string_view group_key_id;
  std::string_view actor_key_id;
  std::string_view action_id;
  base::Instant action_at;
  base::Instant now;
  records::RosteredCohort cohort = records::RosteredCohort::family;
};

class RosterGovernance {
 public:
  virtual ~RosterGovernance() = default;

  // Admits the event (nullopt) or refuses it, against the roster folded so far. Pure.
  virtual std::optional<RosterRefusal> check_roster_event(
      const RosterPolicy& policy, const FoldState& state,
      const RosterEventAuthority& event) const = 0;

  // Whether the key resolves to a human `user`-role identity. Throws records::FederationError.
  virtual bool is_steward_bound(const FederationDirectory& directory,
                                std::string_view key_id) const = 0;

  // Keys holding the duty "moderate" through the key in the group, at the instant.
  virtual std::vector<std::string> duty_holders_through(const FederationDirectory& directory,
                                                        std::string_view key_id,
                                                        std::string_view group_key_id,
                                                        const base::Instant& at) const = 0;

  // The same walk, bounded by the key's founder tenure windows, at the event's instant.
  virtual std::vector<std::string> duty_holders_through_within(
      const FederationDirectory& directory, std::string_view key_id, std::string_view group_key_id,
      const std::vector<TenureInterval>& windows, const base::Instant& at) const = 0;

  virtual ReverseQuorumStanding fold_reverse_quorum(
      const FederationDirectory& directory, const ReverseQuorumQuestion& question) const = 0;
};

}  // namespace fenra::federation::roster
