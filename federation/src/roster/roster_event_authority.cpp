/*
 * Turns the membership widenings and revocations of a family or community into roster events that
 * carry what a replay needs to judge them: who signed, which founders stand behind the signers
 * through delegates, and whether a revocation was reversed. The stages run in a fixed order
 * because each reads what the earlier ones filled in: signers, founder tenure, delegated founders,
 * the roster as of now, then the objection checks. The two entry points at the end gather the rows
 * from the directory and pass them to roster_event_authority.
 */
#include "fenra/federation/roster/roster_event_authority.hpp"

#include <algorithm>
#include <utility>

#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/roster/reverse_quorum_form.hpp"
#include "fenra/federation/roster/roster_fold.hpp"
#include "fenra/records/membership.hpp"

namespace fenra::federation::roster {
namespace {

// A pending reverse-quorum evaluation of one revocation.
struct ObjectionCheck {
  std::string authority_key_id;
  // Position of the revocation in the result vector, where the verdict is written back.
  std::size_t index;
  // Becomes the action id of the question. It is kept here because the result element is not given
  // the row hash.
  std::string row_hash;
};

// Merges the optional authority key with the cosigners. A key listed in both roles counts once.
KeySet signer_set(const records::RosterSigner& row) {
  std::vector<std::string> keys;
  keys.reserve(row.cosigner_key_ids.size() + 1);
  if (row.authority_key_id) keys.push_back(*row.authority_key_id);
  keys.insert(keys.end(), row.cosigner_key_ids.begin(), row.cosigner_key_ids.end());
  std::stable_sort(keys.begin(), keys.end());
  return KeySet(keys.begin(), keys.end());
}

// Lists widenings first and revocations after them, not in time order, so a replay has to sort
// them itself.
template <typename Widening, typename Revocation>
std::vector<RosterEvent> events_of(const std::vector<Widening>& widenings,
                                   const std::vector<Revocation>& revocations) {
  std::vector<RosterEvent> events;
  events.reserve(widenings.size() + revocations.size());
  for (const Widening& w : widenings) {
    events.push_back(
        {{w.member_key_id, w.joined_at, w.role}, w.persist_row_hash, w.effective_at, true});
  }
  for (const Revocation& r : revocations) {
    // A revocation has no role to give, and its effective time fills the place that a widening
    // uses for the join time.
    events.push_back({{r.removed_identity_key_id, r.effective_at, std::nullopt},
                      r.persist_row_hash,
                      r.effective_at,
                      false});
  }
  return events;
}

}  // namespace

// Finds founders who did not sign themselves but have at least one duty holder among the signers.
// Holders are looked up within the founder's tenure windows and as of the event's effective time,
// so a delegation counts only as governance resolves it for that span.
KeySet founders_through_delegates(const FederationDirectory& directory,
                                  std::string_view group_key_id, const KeySet& founders,
                                  const FounderWindows& founder_windows,
                                  const KeySet& signer_key_ids, const base::Instant& effective_at,
                                  const RosterGovernance& governance) {
  KeySet out;
  for (const std::string& founder : founders) {
    // This founder is already among the signers and needs no delegate to stand in.
    if (signer_key_ids.contains(founder)) continue;
    if (!governance.is_steward_bound(directory, founder)) continue;
    const auto windows = founder_windows.find(founder);
    // Both tests are needed: a key can be absent, or present with an empty list once node
    // intervals have been taken out of its tenure.
    if (windows == founder_windows.end() || windows->second.empty()) continue;
    const std::vector<std::string> holders = governance.duty_holders_through_within(
        directory, founder, group_key_id, windows->second, effective_at);
    if (std::any_of(holders.begin(), holders.end(),
                    [&](const std::string& k) { return signer_key_ids.contains(k); }))
      out.insert(founder);
  }
  return out;
}

// Returns one element per event, in input order. Without a founder set the delegate stage is
// skipped and no duty holders are gathered for the objection checks.
std::vector<RosterEventAuthority> roster_event_authority(
    std::vector<RosterEvent> events, const FederationDirectory& directory,
    std::string_view group_key_id, const std::vector<records::RosterMember>& roster,
    const RosterPolicy& policy, const records::RosterSigners& signers,
    const std::optional<KeySet>& founders, records::RosteredCohort kind,
    const RosterGovernance& governance) {
  const bool governed = is_reverse_quorum_governed(policy.consensus_protocol);

  std::vector<RosterEventAuthority> result;
  result.reserve(events.size());
  std::vector<ObjectionCheck> checks;
  for (RosterEvent& event : events) {
    const auto& rows = event.is_widening ? signers.widening_signers : signers.revocation_signers;
    // Signers are matched by member key and effective time, and the first match is used. An event
    // without a match keeps an empty signer set and is not queued for an objection check.
    const auto row = std::find_if(rows.begin(), rows.end(), [&](const records::RosterSigner& r) {
      return r.member_key_id == event.member.key_id && r.effective_at == event.effective_at;
    });
    RosterEventAuthority element;
    if (row != rows.end()) {
      element.signer_key_ids = signer_set(*row);
      if (governed && !event.is_widening && row->authority_key_id)
        checks.push_back({*row->authority_key_id, result.size(), event.row_hash});
    }
    // The move has to come after the signer lookup, which still reads the key from event.member.
    element.member = std::move(event.member);
    element.effective_at = event.effective_at;
    element.is_widening = event.is_widening;
    result.push_back(std::move(element));
  }

  if (founders) {
    // Tenure is computed once, from the whole event list and before delegated founders are filled
    // in, because filling them in depends on it.
    const FounderWindows tenure = founder_windows(roster, policy, result, *founders, governance);
    for (RosterEventAuthority& element : result) {
      // With no signers, no duty holder can match, so the governance lookups are spared.
      if (element.signer_key_ids.empty()) continue;
      element.delegated_founder_key_ids =
          founders_through_delegates(directory, group_key_id, *founders, tenure,
                                     element.signer_key_ids, element.effective_at, governance);
    }
  }

  if (!checks.empty()) {
    // One reading of the clock serves the fold, the duty holders and the questions, so they all
    // describe the same moment.
    const base::Instant now = base::Instant::now();
    // Folded before a verdict below is written, so each check is judged against the same roster
    // whatever its place in the list.
    const auto roster_now = fold_roster_at(roster, policy, result, now, governance);
    std::vector<std::string> active;
    for (const auto& [key, entry] : roster_now) {
      if (entry.active) active.push_back(key);
    }
    const std::optional<ReverseQuorumPolicy> parsed =
        ReverseQuorumPolicy::parse(policy.consensus_protocol);

    // Stays empty unless there are founders and the parsed policy has an escalation clause. An
    // engaged but empty list means something else: escalation applies and nobody qualified.
    std::optional<std::vector<std::string>> duty_holders;
    if (founders && parsed && parsed->escalation) {
      KeySet holders;
      for (const auto& [key, entry] : roster_now) {
        if (!entry.active || !entry.member.role || *entry.member.role != "founder") continue;
        // Founders that currently count as infrastructure founders contribute neither themselves
        // nor their holders.
        if (was_member_at(*policy.infrastructure_founders, key, now)) continue;
        if (!governance.is_steward_bound(directory, key)) continue;
        holders.insert(key);
        for (std::string& k : governance.duty_holders_through(directory, key, group_key_id, now))
          holders.insert(std::move(k));
      }
      duty_holders.emplace(holders.begin(), holders.end());
    }

    for (const ObjectionCheck& check : checks) {
      ReverseQuorumQuestion question;
      // Points at the local optional, which may be empty when the protocol is governed but its
      // text did not parse. It must outlive the call.
      question.policy = &parsed;
      question.roster_key_ids = active;
      question.duty_holders = duty_holders;
      question.group_key_id = group_key_id;
      question.actor_key_id = check.authority_key_id;
      question.action_id = check.row_hash;
      question.action_at = result[check.index].effective_at;
      question.now = now;
      question.cohort = kind;
      // Just the reversed standing sets the flag, and a replay then skips the revocation. Other
      // standings leave it in force, subject to the usual event check.
      result[check.index].reversed =
          governance.fold_reverse_quorum(directory, question) == ReverseQuorumStanding::reversed;
    }
  }
  return result;
}

// Despite the name, the result holds widenings as well. Families pass no founder set, so neither
// delegates nor escalation holders come into play.
std::vector<RosterEventAuthority> effective_family_revocations(const FederationDirectory& directory,
                                                               const records::Family& family,
                                                               const RosterGovernance& governance) {
  const records::RosterSigners signers = directory.family_roster_signers(family.family_key_id);
  const auto widenings = directory.list_family_membership_widenings_for(family.family_key_id);
  const auto revocations = directory.list_family_membership_revocations_for(family.family_key_id);
  return roster_event_authority(events_of(widenings, revocations), directory, family.family_key_id,
                                roster_members_of(family), family_policy(family), signers,
                                std::nullopt, records::RosteredCohort::family, governance);
}

// Holds widenings as well as revocations. The founder set is derived from the community together
// with its widenings, so founders who joined later can be included.
std::vector<RosterEventAuthority> effective_community_revocations(
    const FederationDirectory& directory, const records::Community& community,
    const InfrastructureFounders& infrastructure_founders, const RosterGovernance& governance) {
  const records::RosterSigners signers =
      directory.community_roster_signers(community.community_key_id);
  const auto widenings =
      directory.list_community_membership_widenings_for(community.community_key_id);
  const auto revocations =
      directory.list_community_membership_revocations_for(community.community_key_id);
  std::optional<KeySet> founders = community_founder_keys(community, widenings);
  return roster_event_authority(events_of(widenings, revocations), directory,
                                community.community_key_id, roster_members_of(community),
                                community_policy(community, infrastructure_founders), signers,
                                founders, records::RosteredCohort::community, governance);
}

}  // namespace fenra::federation::roster
