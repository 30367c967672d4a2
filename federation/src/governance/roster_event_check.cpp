/*
 * Admits or refuses one roster change by two tests that share the folded entries. The first builds
 * a member list and a signer set and hands them to the consensus evaluator; the second counts the
 * founders that would be left. The consensus test runs first and its refusal ends the check, so a
 * change that fails both is reported with the consensus reason. Each test returns nullopt to
 * admit, or a refusal that carries a code and a text.
 */
#include "governance/roster_event_check.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "governance/consensus_protocol.hpp"

namespace fenra::federation::governance {
namespace {

using roster::FoldState;
using roster::KeySet;
using roster::RosterEntry;
using roster::RosterEventAuthority;
using roster::RosterPolicy;
using roster::RosterRefusal;

bool has_founder_role(const RosterEntry& entry) {
  return entry.member.role && *entry.member.role == "founder";
}

// Membership is asked at the event's effective time, so the answer follows the key's tenure at
// that moment. With no set given, no key is screened.
bool screened(const RosterPolicy& policy, std::string_view key_id, const base::Instant& at) {
  return policy.infrastructure_founders != nullptr &&
         roster::was_member_at(*policy.infrastructure_founders, key_id, at);
}

// Whether the event needs the consensus protocol at all.
bool needs_consensus(const RosterEventAuthority& event, const KeySet& authorized_by) {
  // With no signer there is nothing to weigh; the last-founder rule still applies to such an
  // event.
  if (event.signer_key_ids.empty()) return false;
  // A member signing its own departure needs nobody else.
  if (!event.is_widening && event.signer_key_ids.contains(event.member.key_id)) return false;
  return authorized_by.empty();
}

std::optional<RosterRefusal> consensus_refusal(const RosterPolicy& policy, const FoldState& state,
                                               const RosterEventAuthority& event) {
  // Candidates: the active entries in key order; a screened key reaches the evaluator inactive.
  std::vector<ConsensusMember> candidates;
  candidates.reserve(state.entries.size());
  for (const auto& [key, entry] : state.entries) {
    if (!entry.active) continue;
    ConsensusMember member{key, std::nullopt, screened(policy, key, event.effective_at)};
    if (entry.member.role) member.role = *entry.member.role;
    candidates.push_back(member);
  }

  // Founders that signed through a "moderate" delegate count as signers.
  const KeySet* signers = &event.signer_key_ids;
  // Declared outside the branch because `signers` may point to it until the evaluation below has
  // finished.
  KeySet counted;
  if (!event.delegated_founder_key_ids.empty()) {
    counted = event.signer_key_ids;
    counted.insert(event.delegated_founder_key_ids.begin(), event.delegated_founder_key_ids.end());
    signers = &counted;
  }

  ConsensusInput input;
  input.consensus_protocol = policy.consensus_protocol;
  input.members = candidates;
  input.signers = signers;
  if (policy.cohort_subkind) input.cohort_subkind = *policy.cohort_subkind;
  input.policy_blob = policy.policy_blob;
  input.removal = !event.is_widening;

  ConsensusOutcome outcome = evaluate_consensus_protocol(input);
  switch (outcome.kind) {
    case ConsensusOutcome::Kind::Met:
      return std::nullopt;
    case ConsensusOutcome::Kind::Unevaluable:
      return RosterRefusal{std::string(kRosterConsensusUnevaluable), std::move(outcome.reason)};
    case ConsensusOutcome::Kind::NotMet:
      break;
  }
  // A signer that was once a member, active or not, is established; a stranger is not.
  const bool stranger_signed =
      state.entries.empty() ||
      std::any_of(event.signer_key_ids.begin(), event.signer_key_ids.end(),
                  [&](const std::string& key) { return !state.entries.contains(key); });
  // The choice rests on the row's own signers, not on the delegated founders added above. With
  // entries A and B, signers A and C give kRosterAuthorityNotEstablished because C has no entry;
  // signer A alone gives kRosterConsensusInsufficient.
  return RosterRefusal{
      std::string(stranger_signed ? kRosterAuthorityNotEstablished : kRosterConsensusInsufficient),
      std::move(outcome.reason)};
}

std::optional<RosterRefusal> last_founder_refusal(const RosterPolicy& policy,
                                                  const FoldState& state,
                                                  const RosterEventAuthority& event) {
  const std::string& key_id = event.member.key_id;
  const auto it = state.entries.find(key_id);
  // A change to anyone but an active founder cannot lower the number of founders.
  if (it == state.entries.end() || !it->second.active || !has_founder_role(it->second)) {
    return std::nullopt;
  }
  if (screened(policy, key_id, event.effective_at)) return std::nullopt;
  // Re-affirming the founder role demotes nobody.
  if (event.is_widening && event.member.role && *event.member.role == "founder") {
    return std::nullopt;
  }

  // Counts the others as they would stand after the change; a screened founder adds to `remaining`
  // but not to `founders`. If A is the one founder and B and C are plain members, removing A gives
  // remaining 2 and founders 0, a refusal. If A is alone, remaining is 0 and the removal passes.
  std::size_t founders = 0;
  std::size_t remaining = 0;
  for (const auto& [key, entry] : state.entries) {
    if (key == key_id || !entry.active) continue;
    ++remaining;
    if (has_founder_role(entry) && !screened(policy, key, event.effective_at)) ++founders;
  }
  if (founders > 0 || remaining == 0) return std::nullopt;
  return RosterRefusal{std::string(kRosterLastFounder),
                       "removing or demoting " + key_id + " would leave " +
                           std::to_string(remaining) + " member(s) and no founder"};
}

}  // namespace

std::optional<RosterRefusal> check_roster_event(const RosterPolicy& policy, const FoldState& state,
                                                const RosterEventAuthority& event,
                                                const KeySet& authorized_by) {
  if (needs_consensus(event, authorized_by)) {
    if (auto refusal = consensus_refusal(policy, state, event)) return refusal;
  }
  return last_founder_refusal(policy, state, event);
}

std::optional<RosterRefusal> check_roster_event(const RosterPolicy& policy, const FoldState& state,
                                                const RosterEventAuthority& event) {
  // One shared empty set that is never written, so the reference passed on stays valid.
  static const KeySet kNone;
  return check_roster_event(policy, state, event, kNone);
}

}  // namespace fenra::federation::governance
