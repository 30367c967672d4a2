// The interface's own bodies of the quorum-gated membership operations: the group's current
// view, the membership-change envelope built from it, the verification of a cosigned envelope
// under the stored group's consensus protocol, and the family supersedes. Written once over
// FederationDirectory; every backend and the capsule proxy run them.
//
// None holds a lock or spans its reads with a transaction: the group, its roster and its keys
// are separate directory reads, and the one write (supersede_group_row) re-checks the head it
// replaces inside the store.

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/membership/family_dissolution.hpp"
#include "fenra/federation/membership/membership_change.hpp"
#include "fenra/federation/membership/quorum_signatures.hpp"
#include "fenra/federation/roster/active_rosters.hpp"
#include "fenra/federation/roster/node_bearing.hpp"
#include "fenra/federation/roster/roster_types.hpp"
#include "fenra/federation/rules/consensus_protocol_shape.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/family.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/signed_family.hpp"
#include "fenra/records/supersede_proof.hpp"
#include "governance/consensus_protocol.hpp"
#include "governance/standard_governance.hpp"
#include "fenra/federation/family/family_version_supersede.hpp"

namespace fenra::federation {

namespace {

namespace json = base::json;
using records::FederationError;

constexpr std::string_view kNotAuthorized =
    "verify_membership_quorum: membership change not authorized: ";

FederationError not_authorized(std::string_view detail) {
  return FederationError::invalid_argument(std::string(kNotAuthorized) + std::string(detail));
}

FederationError unknown_family_group(std::string_view key_id) {
  return FederationError::invalid_argument("unknown family group " + std::string(key_id));
}

FederationError unknown_community_group(std::string_view key_id) {
  return FederationError::invalid_argument("unknown community group " + std::string(key_id));
}

json::Value view_members(const std::vector<records::RosterMember>& roster) {
  json::Array members;
  members.reserve(roster.size());
  for (const records::RosterMember& m : roster) {
    members.push_back(json::Object{{"key_id", m.key_id}, {"role", m.role.value_or("member")}});
  }
  return json::Value(std::move(members));
}

json::Value group_view(std::string key_id, std::string name, json::Value members,
                       std::string consensus_protocol, bool entrenched) {
  return json::Object{{"consensus_protocol", std::move(consensus_protocol)},
                      {"consensus_protocol_entrenched", entrenched},
                      {"family_key_id", std::move(key_id)},
                      {"family_name", std::move(name)},
                      {"members", std::move(members)}};
}

// The stored group a verification is decided against: its protocol, its active members as the
// evaluator counts them, and for a community its subkind and policy.
struct CurrentGroup {
  std::string consensus_protocol;
  std::vector<records::RosterMember> roster;
  std::vector<bool> in_founder_history;  // parallel to roster; all false for a family
  std::optional<std::string> cohort_subkind;
  std::optional<json::Value> policy_blob;
};

CurrentGroup current_group(const FederationDirectory& directory, records::RosteredCohort cohort,
                           std::string_view group_key_id) {
  CurrentGroup group;
  if (cohort == records::RosteredCohort::family) {
    const auto family = directory.lookup_family(group_key_id);
    if (!family) throw unknown_family_group(group_key_id);
    for (const records::FamilyMember& m : directory.active_family_members(group_key_id)) {
      group.roster.push_back(roster::to_roster_member(m));
      group.in_founder_history.push_back(false);
    }
    group.consensus_protocol = family->consensus_protocol;
    return group;
  }
  const auto community = directory.lookup_community(group_key_id);
  if (!community) throw unknown_community_group(group_key_id);
  if (community->policy_blob && community->policy_blob->is_object()) {
    const json::Value* subkind = community->policy_blob->find("cohort_subkind");
    if (subkind != nullptr && subkind->is_string()) group.cohort_subkind = subkind->as_string();
  }
  const roster::InfrastructureFounders founders =
      roster::infrastructure_founders(directory, *community);
  for (const records::CommunityMember& m : directory.active_community_members(group_key_id)) {
    group.roster.push_back(roster::to_roster_member(m));
    group.in_founder_history.push_back(
        roster::was_member_at(founders, m.key_id, base::Instant::now()));
  }
  group.consensus_protocol = community->consensus_protocol;
  group.policy_blob = community->policy_blob;
  return group;
}

// Runs a verification-core check, reporting its refusal behind the not-authorized prefix.
template <typename Check>
auto core_check(Check&& check) {
  try {
    return check();
  } catch (const membership::AccordGenesisError& error) {
    throw not_authorized(error.what());
  }
}

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

base::json::Value FederationDirectory::membership_change_base(records::RosteredCohort cohort,
                                                              std::string_view group_key_id) const {
  switch (cohort) {
    case records::RosteredCohort::self:
      break;
    case records::RosteredCohort::family: {
      const auto family = lookup_family(group_key_id);
      if (!family) throw unknown_family_group(group_key_id);
      // The instant is taken after the row is read.
      std::vector<records::RosterMember> members;
      for (const records::FamilyMember& m :
           roster::active_family_roster(*this, *family, base::Instant::now(),
                                        governance::standard_roster_governance())) {
        members.push_back(roster::to_roster_member(m));
      }
      return group_view(family->family_key_id, family->family_name, view_members(members),
                        family->consensus_protocol, family->consensus_protocol_entrenched);
    }
    case records::RosteredCohort::community:
    case records::RosteredCohort::affiliations: {
      const auto community = lookup_community(group_key_id);
      if (!community) throw unknown_community_group(group_key_id);
      // The roster read's own answer, its refusal included: the stored list would still count
      // members whose removal is in force.
      std::vector<records::RosterMember> members;
      for (const records::CommunityMember& m : active_community_members(group_key_id)) {
        members.push_back(roster::to_roster_member(m));
      }
      return group_view(community->community_key_id, community->community_name,
                        view_members(members), community->consensus_protocol, false);
    }
  }
  throw FederationError::invalid_argument(
      "the `self` cohort has no quorum / membership-change envelope");
}

base::json::Value FederationDirectory::build_membership_change_envelope(
    records::RosteredCohort cohort, std::string_view group_key_id,
    const std::vector<std::string>& new_member_key_ids, bool entrenched,
    std::optional<std::string_view> consensus_protocol) const {
  const json::Value view = membership_change_base(cohort, group_key_id);
  return membership::build_membership_change(view, new_member_key_ids,
                                             cohort != records::RosteredCohort::family,
                                             entrenched, consensus_protocol);
}

void FederationDirectory::verify_membership_quorum(
    records::RosteredCohort cohort, std::string_view group_key_id,
    const base::json::Value& change_envelope,
    const std::vector<records::ThresholdSignature>& quorum_signatures) const {
  // 1-2: the prior view, then the stored group again (the two reads are no snapshot).
  const json::Value view = membership_change_base(cohort, group_key_id);
  const CurrentGroup group = current_group(*this, cohort, group_key_id);

  // 3-4: pin every key either roster names, in ascending key order; a key without a record is
  // skipped here and refused by the roster resolution that needs it.
  std::set<std::string> candidates;
  for (const records::RosterMember& m : active_members(cohort, group_key_id)) {
    candidates.insert(m.key_id);
  }
  for (std::string& key_id : membership::member_key_ids_of(change_envelope)) {
    candidates.insert(std::move(key_id));
  }
  std::vector<records::ThresholdMember> pinned;
  for (const std::string& key_id : candidates) {
    const auto record = lookup_public_key(key_id);
    if (!record) continue;
    pinned.push_back(records::ThresholdMember{record->key_id, std::nullopt,
                                              record->pubkey_ed25519_base64,
                                              record->pubkey_ml_dsa_65_base64});
  }

  // 5: the envelope's shape against the prior view.
  const json::Value* entrenched_flag = view.find("consensus_protocol_entrenched");
  const bool entrenched =
      entrenched_flag != nullptr && entrenched_flag->is_bool() && entrenched_flag->as_bool();
  std::vector<records::ThresholdMember> proposed;
  if (entrenched) {
    core_check([&] {
      membership::check_entrenched_membership_change(view, change_envelope, pinned);
      return 0;
    });
    proposed = core_check([&] { return membership::resolve_pinned_roster(change_envelope, pinned); });
  } else {
    proposed = core_check([&] { return membership::resolve_pinned_roster(change_envelope, pinned); });
    const json::Value* envelope_key =
        change_envelope.is_object() ? change_envelope.find("family_key_id") : nullptr;
    const json::Value* view_key = view.find("family_key_id");
    const bool same_key = (envelope_key == nullptr || view_key == nullptr)
                              ? envelope_key == view_key
                              : *envelope_key == *view_key;
    if (!same_key) throw not_authorized("membership change must keep the same family_key_id");
    const json::Value* protocol = change_envelope.find("consensus_protocol");
    const std::string proposed_protocol =
        protocol != nullptr && protocol->is_string() ? protocol->as_string() : "";
    if (!rules::is_valid_consensus_protocol(proposed_protocol)) {
      throw not_authorized("consensus_protocol " + proposed_protocol + " is not a canonical form");
    }
  }

  // 6-7: the prior roster, and the envelope's binding to it (the entrenched check bound it).
  const std::vector<records::ThresholdMember> prior =
      core_check([&] { return membership::resolve_pinned_roster(view, pinned); });
  if (!entrenched) {
    const auto listed = membership::prior_member_key_ids_of(change_envelope);
    if (!listed) throw not_authorized("membership change missing `supersedes`");
    bool matches = listed->size() == prior.size();
    for (std::size_t i = 0; matches && i < prior.size(); ++i) {
      matches = (*listed)[i] == prior[i].member_id;
    }
    if (!matches) throw not_authorized("supersedes.prior_member_key_ids does not match the prior group");
  }

  // 8-9: the distinct prior-roster members whose share verifies over the canonical bytes. Each
  // share is checked alone, so one bad share never hides a good one.
  std::string message;
  try {
    message = json::jcs_canonicalize(change_envelope);
  } catch (const json::JcsError& error) {
    throw not_authorized(std::string("canonicalize: ") + error.what());
  }
  roster::KeySet signers;
  for (const records::ThresholdSignature& share : quorum_signatures) {
    const auto member =
        std::find_if(prior.begin(), prior.end(), [&](const records::ThresholdMember& m) {
          return m.member_id == share.member_id;
        });
    if (member == prior.end()) continue;
    try {
      membership::verify_quorum_signatures(bytes_of(message), std::span(&*member, 1),
                                           std::span(&share, 1), 1);
      signers.insert(share.member_id);
    } catch (const membership::QuorumError&) {
      // A share that does not verify counts for nobody.
    }
  }

  // 10-11: the kinds of change, each decided by the stored group's protocol.
  std::set<std::string_view> prior_ids;
  std::set<std::string_view> proposed_ids;
  for (const auto& m : prior) prior_ids.insert(m.member_id);
  for (const auto& m : proposed) proposed_ids.insert(m.member_id);
  const bool added = std::any_of(proposed_ids.begin(), proposed_ids.end(),
                                 [&](std::string_view id) { return !prior_ids.contains(id); });
  const bool removed = std::any_of(prior_ids.begin(), prior_ids.end(),
                                   [&](std::string_view id) { return !proposed_ids.contains(id); });
  std::vector<bool> removals;  // in evaluation order: Add (false) before Remove (true)
  if (added || !removed) removals.push_back(false);
  if (removed) removals.push_back(true);

  std::vector<governance::ConsensusMember> members;
  members.reserve(group.roster.size());
  for (std::size_t i = 0; i < group.roster.size(); ++i) {
    const records::RosterMember& m = group.roster[i];
    members.push_back(governance::ConsensusMember{
        m.key_id, m.role ? std::optional<std::string_view>(*m.role) : std::nullopt,
        group.in_founder_history[i]});
  }
  for (const bool removal : removals) {
    governance::ConsensusInput input;
    input.consensus_protocol = group.consensus_protocol;
    input.members = members;
    input.signers = &signers;
    if (group.cohort_subkind) input.cohort_subkind = *group.cohort_subkind;
    input.policy_blob = group.policy_blob ? &*group.policy_blob : nullptr;
    input.removal = removal;
    const governance::ConsensusOutcome outcome = governance::evaluate_consensus_protocol(input);
    switch (outcome.kind) {
      case governance::ConsensusOutcome::Kind::Met:
        break;
      case governance::ConsensusOutcome::Kind::NotMet:
        throw not_authorized(std::string("consensus_protocol not met (") +
                             (removal ? "Remove" : "Add") + "): " + outcome.reason);
      case governance::ConsensusOutcome::Kind::Unevaluable:
        throw not_authorized("consensus_protocol " + group.consensus_protocol +
                             " cannot be evaluated: " + outcome.reason);
    }
  }
}

std::uint32_t FederationDirectory::supersede_family(
    const records::SignedFamily& new_family,
    const std::optional<base::json::Value>& authorization) const {
  // A dissolution needs the quorum that signed its instant; this door never carries one.
  if (new_family.family.dissolved_at) {
    throw FederationError::invalid_argument(
        "family " + new_family.family.family_key_id +
        ": a dissolution is only a quorum-verified amendment (supersede_family_with_quorum; "
        "FenraPersist#956)");
  }
  // A proof the caller supplied is dropped: a version written through here never carries one.
  records::SignedFamily row = new_family;
  row.supersede_proof.reset();
  return family::supersede_family_version(*this, row, authorization);
}

std::uint32_t FederationDirectory::supersede_family_with_quorum(
    const records::SignedFamily& new_family, const base::json::Value& change_envelope,
    const std::vector<records::ThresholdSignature>& quorum_signatures) const {
  const records::Family& next = new_family.family;
  std::set<std::string> member_ids;
  for (const records::FamilyMember& m : next.members) member_ids.insert(m.key_id);
  membership::check_supersede_change_envelope(next.family_key_id, member_ids,
                                              next.consensus_protocol, change_envelope);

  const auto held = lookup_family(next.family_key_id);
  if (!held) {
    throw FederationError::invalid_argument("supersede: unknown family group " +
                                            next.family_key_id + " (nothing to supersede)");
  }
  membership::check_entrenchment_change_envelope(held->consensus_protocol_entrenched,
                                                 next.consensus_protocol_entrenched,
                                                 change_envelope);
  membership::ensure_family_not_dissolved(*held);
  membership::check_dissolution_terminal(*held, next);
  membership::check_dissolution_change_envelope(next, change_envelope);
  if (const auto leaver = membership::detect_self_leave(*held, next)) {
    membership::verify_self_leave(*this, *held, change_envelope, quorum_signatures, *leaver);
  } else {
    verify_membership_quorum(records::RosteredCohort::family, next.family_key_id, change_envelope,
                             quorum_signatures);
  }

  // The proof travels with the new version so a peer that did not witness the change can check
  // it; it names the held row, so the store refuses it once another version has replaced that.
  records::SignedFamily row = new_family;
  row.supersede_proof =
      records::GroupSupersedeProof{held->persist_row_hash, change_envelope, quorum_signatures};
  const json::Value authorization =
      json::Object{{"change_envelope", change_envelope},
                   {"quorum_signatures", membership::threshold_signatures_value(quorum_signatures)}};
  return family::supersede_family_version(*this, row, authorization);
}

}  // namespace fenra::federation
