/*
 * Lets a test run roster procedures in memory: the builders make members and events,
 * ScriptedGovernance answers the governance questions and MapDirectory serves the rows. A test
 * fills the public maps, hands both doubles to the procedure and then inspects what they logged.
 * The overridden methods are const, so the logs are mutable. Logs grow across calls, and a test
 * that wants the reads of one call has to clear them before it. What a test has not scripted falls
 * back to a permissive or empty answer, not to an error.
 */
#pragma once

// Shared helpers of the roster tests: a governance whose answers each test scripts, and a
// directory whose group, key and occurrence rows live in plain maps, counting the reads it is
// asked for so that a test can prove which reads a procedure made.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "fenra/testing/directory_doubles.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/federation/roster/roster_governance.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/roster_signers.hpp"

namespace fenra::federation::roster::test {

inline base::Instant at(std::string_view text) { return base::parse_rfc3339(text); }

// Without a role the row holds nullopt, which is a different value from "member". The widening
// builder below defaults to "member" instead, so the two builders do not give equal rows for the
// same key.
inline records::RosterMember member(std::string key, std::optional<std::string> role = {},
                                    base::Instant joined = at("2026-01-01T00:00:00Z")) {
  return {std::move(key), joined, std::move(role)};
}

// The one instant serves as both the joining time of the member and the effective time of the
// event. A test that needs the two to differ has to change the result afterwards.
inline RosterEventAuthority widening(std::string key, base::Instant when,
                                     std::optional<std::string> role = "member") {
  RosterEventAuthority e;
  e.member = member(std::move(key), std::move(role), when);
  e.effective_at = when;
  e.is_widening = true;
  return e;
}

// The member carries no role, and is_widening keeps the default of its struct; ScriptedGovernance
// logs the event with "-" when that flag is false. The reversed flag is passed through for the
// procedure, or for a refuse callback, to read.
inline RosterEventAuthority revocation(std::string key, base::Instant when, bool reversed = false) {
  RosterEventAuthority e;
  e.member = member(std::move(key), std::nullopt, when);
  e.effective_at = when;
  e.reversed = reversed;
  return e;
}

// Admits every event unless `refuse` says otherwise; the directory walks answer from the maps.
// Records every check asked for, as "+key" / "-key".
class ScriptedGovernance : public RosterGovernance {
 public:
  // Left empty, this admits the event. When set, it sees the fold state and the event, and
  // returning true refuses with the fixed token in check_roster_event.
  std::function<bool(const FoldState&, const RosterEventAuthority&)> refuse;
  std::set<std::string> steward_bound;
  // This map and the next are looked up by key alone. The other text, the tenure intervals and the
  // instant are ignored, so a test scripts the finished result of the walk, and that answer is the
  // same at different instants.
  std::map<std::string, std::vector<std::string>> duty_holders;         // through a key, now
  std::map<std::string, std::vector<std::string>> duty_holders_within;  // within tenure
  std::map<std::string, ReverseQuorumStanding> standings;               // by action id
  // The matching fold throws before it is recorded, so a failed question does not show up in folds
  // or fold_policies.
  std::optional<std::string> fail_fold_for;                             // action id

  mutable std::vector<std::string> checks;
  mutable std::vector<std::string> steward_asks;
  // A fold question as the double keeps it: the question's texts are views for the call only.
  struct KeptFold {
    // The order of these members must match the braced list in fold_reverse_quorum, which fills
    // them by position. Several neighbours are strings, so a swap there would still compile.
    std::vector<std::string> roster_key_ids;
    std::optional<std::vector<std::string>> duty_holders;
    std::string group_key_id;
    std::string actor_key_id;
    std::string action_id;
    base::Instant action_at;
    base::Instant now;
    records::RosteredCohort cohort = records::RosteredCohort::family;
  };
  // Entry i here and entry i of fold_policies come from the same call, because fold_reverse_quorum
  // appends to both together.
  mutable std::vector<KeptFold> folds;
  mutable std::vector<std::optional<ReverseQuorumPolicy>> fold_policies;

  std::optional<RosterRefusal> check_roster_event(
      const RosterPolicy&, const FoldState& state,
      const RosterEventAuthority& event) const override {
    // The check is logged before refuse is asked, so refused events appear too. For example,
    // widening("k-a", when) leaves "+k-a" whether or not it is admitted.
    checks.push_back((event.is_widening ? "+" : "-") + event.member.key_id);
    if (refuse && refuse(state, event)) return RosterRefusal{"roster_consensus_insufficient", ""};
    return std::nullopt;
  }
  bool is_steward_bound(const FederationDirectory&, std::string_view key) const override {
    // Repeated questions about one key are kept, so a test can count how often it was asked as
    // well as in which order.
    steward_asks.emplace_back(key);
    return steward_bound.contains(std::string(key));
  }
  std::vector<std::string> duty_holders_through(const FederationDirectory&, std::string_view key,
                                                std::string_view,
                                                const base::Instant&) const override {
    const auto it = duty_holders.find(std::string(key));
    return it == duty_holders.end() ? std::vector<std::string>{} : it->second;
  }
  std::vector<std::string> duty_holders_through_within(const FederationDirectory&,
                                                       std::string_view key, std::string_view,
                                                       const std::vector<TenureInterval>&,
                                                       const base::Instant&) const override {
    const auto it = duty_holders_within.find(std::string(key));
    return it == duty_holders_within.end() ? std::vector<std::string>{} : it->second;
  }
  ReverseQuorumStanding fold_reverse_quorum(const FederationDirectory&,
                                            const ReverseQuorumQuestion& q) const override {
    if (fail_fold_for && *fail_fold_for == q.action_id)
      throw records::FederationError::backend("fold failed");
    // The text views are copied into strings here, since the views may dangle once the call has
    // returned.
    folds.push_back({q.roster_key_ids, q.duty_holders, std::string(q.group_key_id),
                     std::string(q.actor_key_id), std::string(q.action_id), q.action_at, q.now,
                     q.cohort});
    // The policy is dereferenced without a check, so a question must carry one.
    fold_policies.push_back(*q.policy);
    const auto it = standings.find(std::string(q.action_id));
    // An action without a script counts as stood, so a test has to name just the actions that
    // should turn out otherwise.
    return it == standings.end() ? ReverseQuorumStanding::stood : it->second;
  }
};

// Rows in maps; any read of a key it holds nothing for answers empty, as a store would. A read
// named in `fail` throws the backend error "<read> failed".
class MapDirectory : public fenra::testing::UnscriptedDirectory {
 public:
  std::map<std::string, records::KeyRecord> keys;
  std::map<std::string, std::vector<records::IdentityOccurrenceHistoryRow>> history;
  std::map<std::string, std::vector<records::IdentityOccurrenceRevocation>> occurrence_revocations;
  std::map<std::string, records::Family> families;
  std::map<std::string, records::Community> communities;
  // Families and communities share this map, so an entry answers both signer reads for that key.
  // The read log tells which of the two was asked.
  std::map<std::string, records::RosterSigners> signers;
  // These four lists mix the rows of different groups; of_group picks out those of the group asked
  // for.
  std::vector<records::FamilyMembershipWidening> family_widenings;
  std::vector<records::FamilyMembershipRevocation> family_revocations;
  std::vector<records::CommunityMembershipWidening> community_widenings;
  std::vector<records::CommunityMembershipRevocation> community_revocations;
  // An entry may be a bare read name or a name with its argument: "lookup_family" fails the lookup
  // for each key, while "lookup_family fam" fails it for that key alone.
  std::set<std::string> fail;

  mutable std::vector<std::string> reads;  // "<read> <argument>", in call order
  // Written widenings are kept here and are not added to family_widenings, so a later list call
  // does not return them. The community puts work the same way.
  mutable std::vector<records::SignedFamilyMembershipWidening> family_puts;
  mutable std::vector<records::SignedCommunityMembershipWidening> community_puts;

  std::optional<records::KeyRecord> lookup_public_key(std::string_view key) const override {
    note("lookup_public_key", key);
    return find(keys, key);
  }
  std::vector<records::IdentityOccurrenceHistoryRow> list_identity_occurrence_history_by_occurrence(
      std::string_view key) const override {
    note("list_identity_occurrence_history_by_occurrence", key);
    // An unknown key and a key stored with an empty list give the same answer; the read log has an
    // entry in both cases.
    return find(history, key).value_or(std::vector<records::IdentityOccurrenceHistoryRow>{});
  }
  std::vector<records::IdentityOccurrenceRevocation> list_identity_occurrence_revocations_for(
      std::string_view key) const override {
    note("list_identity_occurrence_revocations_for", key);
    return find(occurrence_revocations, key)
        .value_or(std::vector<records::IdentityOccurrenceRevocation>{});
  }
  std::optional<records::Family> lookup_family(std::string_view key) const override {
    note("lookup_family", key);
    return find(families, key);
  }
  std::optional<records::Community> lookup_community(std::string_view key) const override {
    note("lookup_community", key);
    return find(communities, key);
  }
  records::RosterSigners family_roster_signers(std::string_view key) const override {
    note("family_roster_signers", key);
    return find(signers, key).value_or(records::RosterSigners{});
  }
  records::RosterSigners community_roster_signers(std::string_view key) const override {
    note("community_roster_signers", key);
    return find(signers, key).value_or(records::RosterSigners{});
  }
  std::vector<records::FamilyMembershipWidening> list_family_membership_widenings_for(
      std::string_view key) const override {
    note("list_family_membership_widenings_for", key);
    return of_group(family_widenings, key, &records::FamilyMembershipWidening::family_key_id);
  }
  std::vector<records::FamilyMembershipRevocation> list_family_membership_revocations_for(
      std::string_view key) const override {
    note("list_family_membership_revocations_for", key);
    return of_group(family_revocations, key, &records::FamilyMembershipRevocation::family_key_id);
  }
  std::vector<records::CommunityMembershipWidening> list_community_membership_widenings_for(
      std::string_view key) const override {
    note("list_community_membership_widenings_for", key);
    return of_group(community_widenings, key,
                    &records::CommunityMembershipWidening::community_key_id);
  }
  std::vector<records::CommunityMembershipRevocation> list_community_membership_revocations_for(
      std::string_view key) const override {
    note("list_community_membership_revocations_for", key);
    return of_group(community_revocations, key,
                    &records::CommunityMembershipRevocation::community_key_id);
  }
  void put_family_membership_widening(
      const records::SignedFamilyMembershipWidening& w) const override {
    // The argument logged is the member's key, not the group's. Because note runs first, a put
    // that is made to fail leaves a log entry but no stored widening.
    note("put_family_membership_widening", w.family_membership_widening.member_key_id);
    family_puts.push_back(w);
  }
  void put_community_membership_widening(
      const records::SignedCommunityMembershipWidening& w) const override {
    note("put_community_membership_widening", w.community_membership_widening.member_key_id);
    community_puts.push_back(w);
  }

  // This is a prefix match on the log. "lookup_family" matches a lookup of whatever key, and
  // "lookup_family fa" would also match the entry "lookup_family fam", so a full key should be
  // given where similar keys exist.
  bool read(const std::string& what) const {
    for (const std::string& r : reads) {
      if (r.starts_with(what)) return true;
    }
    return false;
  }

 private:
  void note(const char* read, std::string_view arg) const {
    // The entry is added before the failure test, which makes failed reads visible in the log and
    // lets the next line compare the full entry through reads.back().
    reads.push_back(std::string(read) + " " + std::string(arg));
    if (fail.contains(read) || fail.contains(reads.back()))
      throw records::FederationError::backend(std::string(read) + " failed");
  }
  template <typename T>
  static std::optional<T> find(const std::map<std::string, T>& rows, std::string_view key) {
    // The maps are ordered by plain std::string comparison, which cannot look up a string_view
    // directly, so a string is built for the search. The caller gets a copy of the row.
    const auto it = rows.find(std::string(key));
    return it == rows.end() ? std::nullopt : std::optional<T>(it->second);
  }
  // The member pointer names the column that holds the group key, so one filter serves four row
  // types. Rows keep the order in which the test added them, and a group without rows gives an
  // empty list.
  template <typename Row>
  static std::vector<Row> of_group(const std::vector<Row>& rows, std::string_view key,
                                   std::string Row::*group) {
    std::vector<Row> out;
    for (const Row& r : rows) {
      if (r.*group == key) out.push_back(r);
    }
    return out;
  }
};

}  // namespace fenra::federation::roster::test
