/*
 * Judges whether a change to a group's roster may stand and whether an added member agreed to
 * join. judge_roster_change rebuilds the roster without the candidate event, checks the signers'
 * authority and then, for a new member, demands an acceptance that answers a live proposal.
 * Replies and proposals are attestations linked by references_attestation_id, and the helpers here
 * follow those links in both directions. When no acceptance holds, a MembershipReasonSlot picks
 * the reason reported. The last two functions list a group's known members and its open
 * invitations.
 */
#include "fenra/federation/membership/acceptance.hpp"

#include <algorithm>
#include <utility>

#include "admission/principal.hpp"
#include "crossing/crossing_fields.hpp"
#include "fenra/base/log.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/roster/roster_fold.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/identity_occurrence.hpp"
#include "governance/roster_event_check.hpp"
#include "governance/standard_governance.hpp"

namespace fenra::federation::membership {

namespace {

namespace json = base::json;
using records::Attestation;
using records::FederationError;

constexpr std::string_view kLogTarget = "fenra::federation::membership";

const json::Value* member_of(const json::Value& envelope, std::string_view name) {
  return envelope.is_object() ? envelope.find(name) : nullptr;
}

// The view points into the envelope and is valid only as long as that value lives unchanged.
std::optional<std::string_view> string_member(const json::Value& envelope, std::string_view name) {
  const json::Value* value = member_of(envelope, name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string_view(value->as_string());
}

// The group of a reply, or none when the row is malformed as a membership row: such a row is
// skipped, not held against the member.
std::optional<std::string> reply_group(const Attestation& row) {
  try {
    return membership_row_group(row);
  } catch (const FederationError&) {
    return std::nullopt;
  }
}

// The reply is placed at the group under judgement: both scopes place a row at a group of one
// kind, and the row names that group.
bool placed_at_group(const Attestation& row, std::string_view cohort,
                     std::string_view group_key_id) {
  const std::optional<GroupKind> row_kind = group_kind_of_scope(row.cohort_scope);
  // A row whose scope names no group kind is refused before the comparison; otherwise two unknown
  // scopes would compare equal as empty optionals.
  if (!row_kind || row_kind != group_kind_of_scope(cohort)) return false;
  const std::optional<std::string> group = reply_group(row);
  return group && *group == group_key_id;
}

// Higher ranks win in MembershipReasonSlot: a decline or reply conflict over an expiry, an expiry
// over a mismatch, and a mismatch over anything else.
int rank_of(std::string_view token) {
  if (token == kMembershipDeclined || token == kMembershipReplyConflict) return 4;
  if (token == kMembershipProposalExpired) return 3;
  if (token == kMembershipAcceptanceMismatch) return 2;
  return 1;
}

// The roster the change is judged against: the group's events without the candidate's own
// (same key, instant and kind), folded at the candidate's instant.
roster::FoldState roster_before(const RosterChange& change) {
  std::vector<roster::RosterEventAuthority> events;
  events.reserve(change.events.size());
  for (const roster::RosterEventAuthority& event : change.events) {
    // Without this, a change already among the events would be judged against a roster that
    // includes it, and an added member would look active before being admitted. is_widening is the
    // opposite of is_removal, so the two flags are compared crosswise.
    const bool candidate_itself = event.member.key_id == change.candidate.key_id &&
                                  event.effective_at == change.effective_at &&
                                  event.is_widening == !change.is_removal;
    if (!candidate_itself) events.push_back(event);
  }
  return roster::fold_roster(change.members, change.policy, events, change.effective_at,
                             governance::standard_roster_governance());
}

// True only for a community the directory holds, of the infrastructure subkind, and only when the
// caller supplied a check that agrees. An empty check gives no exemption, so acceptance is then
// still required.
bool holds_infrastructure_seat(const FederationDirectory& directory, const RosterChange& change,
                               const InfrastructureSeatCheck& seat_check) {
  const std::optional<GroupKind> kind = group_kind_of_scope(change.cohort);
  if (kind != GroupKind::community) return false;
  const std::optional<records::Community> community =
      directory.lookup_community(change.group_key_id);
  if (!community) return false;
  // Points into the local community, which outlives the use below.
  const json::Value* blob = community->policy_blob ? &*community->policy_blob : nullptr;
  if (roster::cohort_subkind_of(blob) != "infrastructure" || !seat_check) return false;
  return seat_check(directory, *community, change.candidate.key_id, change.effective_at);
}

// One acceptance placed at the group: true when it admits `member` with `role` at `at`, else the
// reason is noted in `slot`.
bool acceptance_holds(const FederationDirectory& directory, const std::optional<std::string>& role,
                      const base::Instant& at, const std::vector<Attestation>& replies,
                      const Attestation& acceptance, MembershipReasonSlot& slot) {
  const std::string reference(
      string_member(acceptance.attestation_envelope, "references_attestation_id").value_or(""));
  const std::optional<Attestation> row = directory.get_attestation(reference);
  // A proposal outside the federation tier is treated like one that does not exist.
  if (!row || row->tier != "federation") {
    slot.note(kMembershipProposalUnresolved);
    return false;
  }
  const std::optional<MembershipProposal> proposal = parse_membership_proposal(*row);
  if (!proposal) {
    slot.note(kMembershipProposalUnresolved);
    return false;
  }
  // A decline of this proposal defeats the acceptance whichever came first; the times of the two
  // replies are not compared.
  for (const Attestation& answer : attestations_referencing(replies, row->attestation_id)) {
    if (membership_row_kind(answer) == MembershipRowKind::decline) {
      slot.note(kMembershipDeclined);
      return false;
    }
  }
  // The role must match exactly, absence included: a proposal for a role does not cover a change
  // without one.
  if (!reply_answers_proposal(acceptance, *proposal) || role != proposal->role) {
    slot.note(kMembershipAcceptanceMismatch);
    return false;
  }
  // An instant equal to the expiry is still in time.
  if (proposal->expires_at < acceptance.asserted_at || proposal->expires_at < at) {
    slot.note(kMembershipProposalExpired);
    return false;
  }
  // A withdrawal is reported under the expired token, so that token does not prove that time ran
  // out.
  if (proposal_withdrawn(directory, *proposal)) {
    slot.note(kMembershipProposalExpired);
    return false;
  }
  return true;
}

}  // namespace

std::vector<Attestation> list_membership_replies(const FederationDirectory& directory,
                                                 std::string_view member_key_id) {
  std::vector<Attestation> replies = directory.list_attestations_for(member_key_id);
  // Only federation-tier acceptances and declines stay; proposals and unrelated attestations about
  // the member are dropped here.
  std::erase_if(replies, [](const Attestation& row) {
    const std::optional<MembershipRowKind> kind = membership_row_kind(row);
    return row.tier != "federation" ||
           (kind != MembershipRowKind::acceptance && kind != MembershipRowKind::decline);
  });
  return replies;
}

std::vector<Attestation> attestations_referencing(const std::vector<Attestation>& rows,
                                                  std::string_view attestation_id) {
  std::vector<Attestation> out;
  for (const Attestation& row : rows) {
    // A row without a string reference yields an empty optional, which equals no id, so it is
    // skipped.
    if (string_member(row.attestation_envelope, "references_attestation_id") == attestation_id) {
      out.push_back(row);
    }
  }
  return out;
}

void MembershipReasonSlot::note(std::string_view token) {
  // Only a strictly higher rank replaces the held token, so among equals the first one noted
  // stays. Expired followed by mismatch keeps expired; followed by declined, it becomes declined.
  if (!held_ || rank_of(token) > rank_of(*held_)) held_ = std::string(token);
}

// Returns normally when the change may stand and throws when it may not. Authority is checked
// first, so an unauthorized addition is refused as such even if the member never accepted.
void judge_roster_change(const FederationDirectory& directory, const RosterChange& change,
                         const InfrastructureSeatCheck& seat_check) {
  const roster::FoldState state = roster_before(change);

  roster::RosterEventAuthority candidate;
  candidate.member = change.candidate;
  candidate.signer_key_ids = change.signers;
  candidate.effective_at = change.effective_at;
  candidate.is_widening = !change.is_removal;
  if (const std::optional<roster::RosterRefusal> refusal =
          governance::check_roster_event(change.policy, state, candidate, change.authorized_by)) {
    base::log::debug(kLogTarget, "roster change refused",
                     {{"group_key_id", change.group_key_id},
                      {"primary", change.primary},
                      {"rule", refusal->code},
                      {"detail", refusal->message}});
    // The error carries only the rule's code; the longer message goes to the debug log above.
    throw FederationError(records::federation_error::RosterAuthorityUnauthorized{
        change.group_key_id, change.primary, refusal->code});
  }
  // Leaving needs no consent from the member, so a removal is settled by the authority check
  // alone.
  if (change.is_removal) return;

  const auto entry = state.entries.find(change.candidate.key_id);
  // Someone already active at that instant, for example when only the role changes, is not asked
  // to accept again.
  if (entry != state.entries.end() && entry->second.active) return;
  if (holds_infrastructure_seat(directory, change, seat_check)) return;
  require_member_acceptance(directory, change.cohort, change.group_key_id, change.candidate.key_id,
                            change.candidate.role, change.effective_at);
}

// Gives the proposal a reply truly answers, or none when the link is missing, leads nowhere,
// leaves the federation tier or does not match. Expiry and withdrawal are not examined here.
std::optional<MembershipProposal> answered_proposal(const FederationDirectory& directory,
                                                    const Attestation& reply) {
  const std::optional<std::string_view> reference =
      string_member(reply.attestation_envelope, "references_attestation_id");
  if (!reference) return std::nullopt;
  const std::optional<Attestation> row = directory.get_attestation(*reference);
  if (!row || row->tier != "federation") return std::nullopt;
  std::optional<MembershipProposal> proposal = parse_membership_proposal(*row);
  if (!proposal || !reply_answers_proposal(reply, *proposal)) return std::nullopt;
  return proposal;
}

bool proposal_withdrawn(const FederationDirectory& directory, const MembershipProposal& proposal) {
  // Authors are compared by principal, not by key, so a proposal signed with one key can be
  // withdrawn with another key of the same principal.
  const std::string author =
      admission::resolve_principal(directory, proposal.row.attesting_key_id);
  for (const Attestation& row :
       directory.list_attestations_referencing(proposal.row.attestation_id)) {
    // Replies reference the proposal as well, so the type has to be tested before the author.
    if (row.attestation_type != "withdraws") continue;
    if (admission::resolve_principal(directory, row.attesting_key_id) == author) return true;
  }
  return false;
}

// One acceptance that holds is enough, whatever the others lacked. If none does, the refusal
// carries the highest-ranked reason noted along the way.
void require_member_acceptance(const FederationDirectory& directory, std::string_view cohort_scope,
                               std::string_view group_key_id, std::string_view member_key_id,
                               const std::optional<std::string>& role, const base::Instant& at) {
  const std::vector<Attestation> replies = list_membership_replies(directory, member_key_id);
  MembershipReasonSlot slot;
  bool accepted_this_group = false;
  for (const Attestation& reply : replies) {
    if (membership_row_kind(reply) != MembershipRowKind::acceptance) continue;
    // Acceptances for other groups are passed over without noting a reason, so they cannot colour
    // the refusal for this one.
    if (!placed_at_group(reply, cohort_scope, group_key_id)) continue;
    accepted_this_group = true;
    if (acceptance_holds(directory, role, at, replies, reply, slot)) return;
  }
  // A bare decline is looked for only when no acceptance names this group; otherwise
  // acceptance_holds has already noted why each one failed.
  if (!accepted_this_group) {
    const bool declined = std::any_of(replies.begin(), replies.end(), [&](const Attestation& r) {
      return membership_row_kind(r) == MembershipRowKind::decline &&
             placed_at_group(r, cohort_scope, group_key_id);
    });
    if (declined) slot.note(kMembershipDeclined);
  }
  throw FederationError(records::federation_error::MembershipAcceptanceRefused{
      std::string(group_key_id), std::string(member_key_id),
      slot.held().value_or(std::string(kMembershipAcceptanceUnresolved))});
}

// Joins the members on the group's own row with those the directory lists as active, so a key
// found in either source is included. A group that is not held gives an empty set.
std::set<std::string> group_member_key_set(const FederationDirectory& directory, bool family,
                                           std::string_view group_key_id) {
  std::set<std::string> ids;
  if (family) {
    const std::optional<records::Family> held = directory.lookup_family(group_key_id);
    if (!held) return ids;
    for (const records::FamilyMember& member : held->members) ids.insert(member.key_id);
    for (const records::FamilyMember& member : directory.active_family_members(group_key_id)) {
      ids.insert(member.key_id);
    }
    return ids;
  }
  const std::optional<records::Community> held = directory.lookup_community(group_key_id);
  if (!held) return ids;
  for (const records::CommunityMember& member : held->members) ids.insert(member.key_id);
  for (const records::CommunityMember& member : directory.active_community_members(group_key_id)) {
    ids.insert(member.key_id);
  }
  return ids;
}

// Collects the invitees whose proposals, made by any active device of the given members, are
// unexpired, not withdrawn and not declined. An invitee who has accepted is not filtered out here.
std::set<std::string> live_invitees(const FederationDirectory& directory,
                                    std::string_view cohort_scope, std::string_view group_key_id,
                                    const std::vector<std::string>& member_key_ids) {
  // Read once, so all proposals are measured against the same instant.
  const base::Instant now = base::Instant::now();
  const std::optional<GroupKind> kind = group_kind_of_scope(cohort_scope);
  // A set, so a device shared by several members has its attestations listed once.
  std::set<std::string> devices;
  for (const std::string& member : member_key_ids) {
    for (const records::IdentityOccurrence& occurrence :
         directory.active_identity_occurrences_for(member)) {
      devices.insert(occurrence.occurrence_key_id);
    }
  }
  std::set<std::string> invitees;
  if (!kind) return invitees;
  for (const std::string& device : devices) {
    for (const Attestation& row : directory.list_attestations_by(device)) {
      if (row.tier != "federation") continue;
      const std::optional<MembershipProposal> proposal = parse_membership_proposal(row);
      // The bound is strict here: a proposal expiring exactly now is no longer live, whereas
      // acceptance_holds still allows an instant equal to the expiry.
      if (!proposal || group_kind_of_scope(row.cohort_scope) != kind ||
          proposal->group_key_id != group_key_id || !(now < proposal->expires_at)) {
        continue;
      }
      if (proposal_withdrawn(directory, *proposal)) continue;
      const std::vector<Attestation> answers = attestations_referencing(
          list_membership_replies(directory, proposal->invitee), row.attestation_id);
      const bool declined = std::any_of(answers.begin(), answers.end(), [](const Attestation& r) {
        return membership_row_kind(r) == MembershipRowKind::decline;
      });
      // A decline closes only the proposal it references; the invitee still appears if another
      // live proposal to them stands.
      if (!declined) invitees.insert(proposal->invitee);
    }
  }
  return invitees;
}

}  // namespace fenra::federation::membership
