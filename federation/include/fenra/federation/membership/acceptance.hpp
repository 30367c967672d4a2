#pragma once

// The verdict on one proposed roster change of a family or community: the change must pass the
// roster check against the roster just before it, and an addition must also be backed by the
// new member's own federation-tier acceptance of a live membership proposal of that group,
// unless the key is already an active member or holds an infrastructure seat of the community.
// A refusal names the rule it broke. Nobody joins a group on someone else's word.
//
// The membership rows themselves are membership_rows.hpp's.
//
// Written once over FederationDirectory; the verdict reads through the directory's operations
// one at a time, holds its own copies between them, writes nothing and takes no lock, so it may
// see rows written concurrently. Directory errors end it unchanged.

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/federation/membership/membership_rows.hpp"
#include "fenra/federation/roster/roster_types.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/roster_change.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::membership {

// The member's replies: the federation-tier acceptances and declines listed for its key
// (`list_attestations_for`, newest first), in listing order.
std::vector<records::Attestation> list_membership_replies(const FederationDirectory& directory,
                                                          std::string_view member_key_id);

// The proposal `reply` answers: the federation-tier row its string `references_attestation_id`
// names, when that row is a proposal and the reply matches it; otherwise none.
std::optional<MembershipProposal> answered_proposal(const FederationDirectory& directory,
                                                    const records::Attestation& reply);

// Whether the proposal's author set it aside: some "withdraws" row referencing it was made by a
// key acting for the same principal as the proposal's author. Anyone else's withdrawal does not
// count.
bool proposal_withdrawn(const FederationDirectory& directory, const MembershipProposal& proposal);

// The rows among `rows`, in order, whose object envelope's string `references_attestation_id`
// is `attestation_id`.
std::vector<records::Attestation> attestations_referencing(
    const std::vector<records::Attestation>& rows, std::string_view attestation_id);

// Reason tokens of a refused membership acceptance.
inline constexpr std::string_view kMembershipDeclined = "membership_declined";
inline constexpr std::string_view kMembershipReplyConflict = "membership_reply_conflict";
inline constexpr std::string_view kMembershipProposalExpired = "membership_proposal_expired";
inline constexpr std::string_view kMembershipAcceptanceMismatch = "membership_acceptance_mismatch";
inline constexpr std::string_view kMembershipProposalUnresolved = "membership_proposal_unresolved";
inline constexpr std::string_view kMembershipAcceptanceUnresolved =
    "membership_acceptance_unresolved";

// The most severe reason noted while replies are examined. The first token noted is kept; a
// later one replaces it only when its rank is strictly higher (declined and reply conflict 4,
// proposal expired 3, acceptance mismatch 2, any other token 1).
class MembershipReasonSlot {
 public:
  void note(std::string_view token);
  const std::optional<std::string>& held() const noexcept { return held_; }

 private:
  std::optional<std::string> held_;
};

// The acceptance requirement: returns when `member_key_id` may join the group at `cohort_scope`
// ("family", "community" or "affiliations") with `role` at `at`, on the strength of one of its
// acceptances placed at the group: its proposal held at the federation tier, not declined, matched
// with the same role, neither the acceptance nor `at` later than the proposal's expiry, and not
// withdrawn by its author. Otherwise throws MembershipAcceptanceRefused (group, member, the most
// severe reason noted, else "membership_acceptance_unresolved"); a decline placed at the group
// with no acceptance there is "membership_declined". Directory errors end it unchanged.
void require_member_acceptance(const FederationDirectory& directory, std::string_view cohort_scope,
                               std::string_view group_key_id, std::string_view member_key_id,
                               const std::optional<std::string>& role, const base::Instant& at);

// The keys a superseding row of the group may list without a further acceptance: the members of
// the held row and then the group's active members; empty when the group is not held here.
std::set<std::string> group_member_key_set(const FederationDirectory& directory, bool family,
                                           std::string_view group_key_id);

// The live invitees of the group: the invitees of the federation-tier proposals into it (at a
// scope of the same group kind as `cohort_scope`) made by a live device occurrence of one of the
// given members, not yet expired (the current time strictly before the expiry), not withdrawn by
// their author and not declined by the invitee.
std::set<std::string> live_invitees(const FederationDirectory& directory,
                                    std::string_view cohort_scope, std::string_view group_key_id,
                                    const std::vector<std::string>& member_key_ids);

// Whether a member holds an infrastructure seat of a community at an instant. Asked only for a
// community whose policy blob names the cohort subkind "infrastructure"; the owner of the
// accord-holder anchor set supplies it. May throw records::FederationError.
using InfrastructureSeatCheck =
    std::function<bool(const FederationDirectory& directory, const records::Community& community,
                       std::string_view member_key_id, const base::Instant& at)>;

// One roster change under judgement. `policy` borrows from the group record for the call.
struct RosterChange {
  std::string cohort;  // "family", "community" or "affiliations"
  std::string group_key_id;
  std::string primary;  // the change's signer, named in a refusal
  std::vector<records::RosterMember> members;
  roster::RosterPolicy policy;
  std::vector<roster::RosterEventAuthority> events;
  records::RosterMember candidate;
  roster::KeySet signers;
  base::Instant effective_at;
  bool is_removal = false;
  // The signers the group's revocation authorization accepted for this change, when the caller
  // ran one; a non-empty set stands in for the consensus count of the roster check.
  roster::KeySet authorized_by;
};

// Accepts the change (returns) or throws records::FederationError: RosterAuthorityUnauthorized
// (group, primary, the roster refusal code) when the roster check refuses it,
// MembershipAcceptanceRefused (member, group, the most severe reason noted, else
// "membership_acceptance_unresolved") when an addition has no acceptance that holds, or a
// directory error unchanged. An empty `seat_check` holds no seat.
void judge_roster_change(const FederationDirectory& directory, const RosterChange& change,
                         const InfrastructureSeatCheck& seat_check = {});

}  // namespace fenra::federation::membership
