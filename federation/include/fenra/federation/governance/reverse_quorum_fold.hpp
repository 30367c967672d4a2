#pragma once

// The brake of the act-unless-objected consensus form. Under "reverse_quorum:" an action takes
// effect at once and is undone only when enough distinct roster members object inside the window
// that opens at the action. Objections, ballots on them and dismissals of them are ordinary
// attestations naming the action's author (their `attested_key_id`) and the action (their
// envelope's `objects_to_attestation_id`); nothing happens when one arrives. Everything here is
// decided at read time, from the rows the directory lists now, the roster of now and the caller's
// clock: nothing is stored, cached or changed, the action least of all.
//
// Threads: the procedures only read the directory (thread-safe) one call after another and keep
// no state; the pure steps run on any thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/error.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/federation/governance/commons_rows.hpp"
#include "fenra/federation/roster/reverse_quorum_form.hpp"
#include "fenra/federation/roster/roster_governance.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/rostered_cohort.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::governance {

using roster::ReverseQuorumPolicy;
using roster::ReverseQuorumStanding;

// The steward tier's answer on one objection.
enum class StewardAnswer { not_adopted, no_duty_holders, awaiting, upheld, overruled, silent };

// What escalation to the whole roster decided for one objection.
enum class EscalationOutcome { not_escalated, unresolved, upheld, dismissed };

// "not_governed", "window_open", "stood", "reversed".
std::string_view standing_word(ReverseQuorumStanding standing) noexcept;
// "not_adopted", "no_duty_holders", "awaiting", "upheld", "overruled", "silent".
std::string_view steward_word(StewardAnswer answer) noexcept;
// "not_escalated", "unresolved", "upheld", "dismissed".
std::string_view outcome_word(EscalationOutcome outcome) noexcept;

// A refusal of the read-only entry (the action is not held, the cohort text is not a cohort
// word). what() is the exact text; the engine surface raises it as a value error.
class ReverseQuorumRefusal : public base::Error {
 public:
  using base::Error::Error;
};

// One objection's ruling under a steward tier. Members in their JSON order.
struct StewardEscalation {
  std::string objection_id;
  StewardAnswer steward = StewardAnswer::not_adopted;
  EscalationOutcome outcome = EscalationOutcome::not_escalated;
  std::uint64_t duty_holders = 0;             // eligible stewards
  std::uint64_t steward_ruling_required = 0;  // duty_holders / 2 + 1
  std::uint64_t respondents = 0;              // roster voters with a governing ballot
  std::uint64_t required = 0;                 // the escalated requirement
  std::uint64_t uphold_ballots = 0;
  std::uint64_t overrule_ballots = 0;
  std::vector<std::string> counted_ballot_ids;  // sorted by bytes

  bool operator==(const StewardEscalation&) const = default;
};

// The brake's answer for one action. Members in their JSON order; id lists and `escalation`
// sorted by the bytes of the id.
struct ReverseQuorumFold {
  ReverseQuorumStanding standing = ReverseQuorumStanding::not_governed;
  std::optional<std::string> policy;  // the policy's canonical text; none when not governed
  std::uint64_t distinct_objectors = 0;
  std::uint64_t required = 0;
  std::uint64_t roster_size = 0;
  base::Instant window_opens_at;
  base::Instant window_closes_at;
  bool window_open = false;
  std::vector<std::string> counted_objection_ids;
  std::vector<std::string> dismissed_objection_ids;
  std::optional<base::Instant> steward_deadline;  // only under a steward tier
  std::vector<StewardEscalation> escalation;
  std::vector<std::string> escalated_dismissed_objection_ids;

  bool operator==(const ReverseQuorumFold&) const = default;
};

// The compact JSON texts; empty `escalation` and `escalated_dismissed_objection_ids`, and absent
// `policy` and `steward_deadline`, are left out.
std::string reverse_quorum_fold_json(const ReverseQuorumFold& fold);
std::string steward_escalation_json(const StewardEscalation& escalation);

// "reverse_quorum:{m}/{n}:{window_secs}", then "+escalate:{steward_secs}:{floor}" under a steward
// tier. Reads back through ReverseQuorumPolicy::parse to the same policy.
std::string canonical_policy_text(const ReverseQuorumPolicy& policy);

// The cohort word, or the refusal "resolve_reverse_quorum: {} is not a rostered cohort (expected
// self/family/community/affiliations)" naming the text given in double quotes, escaped as a JSON
// string.
records::RosteredCohort rostered_cohort_or_refusal(std::string_view text);

// `at` plus `secs` seconds, saturating at the latest representable instant (the largest
// seconds count with 999999999 nanoseconds).
base::Instant saturating_add_secs(base::Instant at, std::uint64_t secs) noexcept;

// A stand-in for the admission core's walk (the holders of `duty` for a bare community-scoped
// action in the community), for callers that already hold the answer or scope it differently.
// Empty: the admission core's own duty_holders_for_community over the same directory. Throws
// records::FederationError.
using DutyHoldersForCommunity = std::function<std::vector<std::string>(
    std::string_view community_key_id, std::string_view duty)>;

// The action under objection, as the brake reads it.
struct ObjectedAction {
  std::string_view author;    // its attesting_key_id
  std::string_view id;        // its attestation_id (or the id the caller folds it under)
  base::Instant asserted_at;  // the window opens here
};

// Everything the pure fold reads; all borrowed for the call.
struct ReverseQuorumFoldInput {
  const std::optional<ReverseQuorumPolicy>& policy;
  ObjectedAction action;
  const std::vector<records::Attestation>& objection_candidates;
  const std::vector<records::Attestation>& accepted_dismissals;
  const std::vector<records::Attestation>& ballots;
  const std::vector<std::string>& roster;
  const std::vector<std::string>& duty_holders;
  base::Instant now;
};

// The fold of one action. Pure.
ReverseQuorumFold compute_reverse_quorum_fold(const ReverseQuorumFoldInput& input);

// One objection's ruling: the eligible stewards' answer up to the steward deadline and the whole
// roster's governing ballots. Pure. Under a policy without a steward tier the answer is
// `not_adopted` and nothing escalates.
StewardEscalation escalation_of(const records::Attestation& objection, const ObjectedAction& action,
                                const std::vector<records::Attestation>& ballots,
                                const std::vector<std::string>& roster,
                                const std::vector<std::string>& duty_holders,
                                const ReverseQuorumPolicy& policy, base::Instant now);

// How many verified roster signers a dismissal needs: 1 when it lifts an objection among the
// candidates that its own author raised; otherwise max(m, roster_size / 2 + 1). Pure.
std::uint64_t dismissal_threshold(const records::Attestation& dismissal,
                                  const std::vector<records::Attestation>& objection_candidates,
                                  std::uint64_t roster_size, std::uint32_t m);

// Gathers the records, vets the dismissals against the roster and folds. Duty holders absent:
// the "moderate" holders of the cohort key id (through `duty_walk`) when the policy has a steward
// tier and the cohort is a community or affiliations group, none otherwise. Throws
// records::FederationError; no partial fold.
ReverseQuorumFold fold_reverse_quorum(const FederationDirectory& directory,
                                      const std::optional<ReverseQuorumPolicy>& policy,
                                      const std::vector<std::string>& roster,
                                      const std::optional<std::vector<std::string>>& duty_holders,
                                      const ObjectedAction& action, records::RosteredCohort cohort,
                                      std::string_view cohort_key_id, base::Instant now,
                                      const DutyHoldersForCommunity& duty_walk = {});

// The roster layer's question, folded the same way (a null `question.policy` is no policy).
ReverseQuorumFold fold_reverse_quorum(const FederationDirectory& directory,
                                      const roster::ReverseQuorumQuestion& question,
                                      const DutyHoldersForCommunity& duty_walk = {});

// The read-only entry: the held action, the group's terms (an unknown group folds with no policy
// and an empty roster), then the fold. Throws ReverseQuorumRefusal when the action is not held,
// records::FederationError for a directory failure.
ReverseQuorumFold resolve_reverse_quorum(const FederationDirectory& directory,
                                         records::RosteredCohort cohort,
                                         std::string_view cohort_key_id,
                                         std::string_view action_attestation_id, base::Instant now,
                                         const DutyHoldersForCommunity& duty_walk = {});

}  // namespace fenra::federation::governance
