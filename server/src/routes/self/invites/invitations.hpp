#pragma once
// Membership invitations as directory rows. An invitation is a signed membership proposal that
// names its invitee; its answer, its withdrawal and the seating of an accepted invitee are
// further signed rows. No invitation state is stored anywhere: it is worked out on each read
// from the proposal, its replies, its withdrawals, its expiry and the group's current members.
//
// Everything here is blocking (directory reads and writes, signatures), keeps no state and
// takes no lock; concurrent writes between a read and the write that follows are left to the
// directory's admission of that write.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/edge/rooms/membership_proposals.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/federation/membership/membership_rows.hpp"
#include "fenra/records/attestation.hpp"
#include "routes/families/caller.hpp"
#include "fenra/server/http/message.hpp"

namespace fenra::server::routes::self::invites {

inline constexpr std::string_view kLogTarget = "fenra_server::membership_invites";
inline constexpr std::string_view kProposalDimension = "membership:proposal:v1";
inline constexpr std::string_view kAcceptanceDimension = "membership:acceptance:v1";
inline constexpr std::string_view kDeclineDimension = "membership:decline:v1";
// The directory bounds a proposal's life at 30 days; an invitation stays one minute short.
inline constexpr std::int64_t kProposalBoundSeconds = 2'592'000;
inline constexpr std::int64_t kInviteLifeCapSeconds = 2'591'940;

using federation::membership::GroupKind;
using federation::membership::parse_group_kind;
std::string_view group_kind_word(GroupKind kind);
// The envelope's "family_key_id" (family) or "community_key_id" (community) when it is a text.
std::optional<std::string> group_key_id_of(GroupKind kind, const records::Attestation& row);
// The envelope member `name` when the envelope is an object and the member a text.
std::optional<std::string> envelope_text(const records::Attestation& row, std::string_view name);

// The membership layer's error is the edge's: Refused (member, group, code), Invalid (the row
// named is no proposal; answered as the invitation not found) and Store (a failed step).
using MembershipError = edge::rooms::MembershipError;
// "membership of {member} in {group} refused ({code})" and whether the row may still arrive, for
// a refusal; the error's own text for the other two.
std::string membership_display(const MembershipError& error);

// {detail, error, reason_id}, the household refusal form.
http::Response membership_refusal_response(int status, std::string_view reason_id,
                                           std::string_view message, std::string_view detail);
http::Response membership_refusal(const MembershipError& error);
// The 409 membership.refused answer of a failure that is no membership error of the directory.
http::Response membership_other_refusal(std::string_view detail);
// The refusal of a directory error that is a refused membership change; none for any other.
std::optional<http::Response> membership_store_refusal(const std::exception& error);

// The fixed sentences of each reason id.
namespace message {
inline constexpr std::string_view kOwnerSessionRequired =
    "Invitations are answered by this node's owner. Sign in as the owner.";
inline constexpr std::string_view kDelegateMayNotAnswer =
    "A delegated session can see invitations but can't answer them. Your answer is signed with "
    "your own key.";
inline constexpr std::string_view kStoreUnavailable =
    "The node could not read or write its membership records. Nothing was changed.";
inline constexpr std::string_view kInviteNotFound =
    "That invitation isn't here. It may not have arrived yet, or it was never sent to you.";
inline constexpr std::string_view kNotTheInvitee =
    "Only the person who was invited can answer an invitation.";
inline constexpr std::string_view kNotTheProposer =
    "Only the person who sent an invitation can withdraw it.";
inline constexpr std::string_view kInviteClosed =
    "That invitation is no longer open, so it can't be withdrawn.";
inline constexpr std::string_view kSignerUnavailable =
    "Your identity could not be opened to sign this answer.";
inline constexpr std::string_view kRefused = "The group's rules refused that membership change.";
inline constexpr std::string_view kBadExpiry = "An invitation lasts between one and thirty days.";
inline constexpr std::string_view kInviteExpired = "That invitation has expired. Send a new one.";
}  // namespace message

// The latest acceptance and the latest decline of `proposal_id` among the rows naming the
// invitee, the last of each kind in listing order; or the error text.
struct Replies {
  std::optional<records::Attestation> acceptance;
  std::optional<records::Attestation> decline;
};
std::variant<Replies, std::string> find_replies(const fenra::federation::FederationDirectory& directory,
                                                std::string_view invitee_key_id,
                                                std::string_view proposal_id);
std::variant<bool, std::string> is_withdrawn(const fenra::federation::FederationDirectory& directory,
                                             std::string_view proposal_id);
// Every proposal into the group, in feed order, read 512 rows a page.
std::variant<std::vector<records::Attestation>, std::string> group_proposals(
    const fenra::federation::FederationDirectory& directory, GroupKind kind,
    std::string_view group_key_id);

struct GroupInvitation {
  std::string proposal_id;
  std::string invitee_key_id;
  std::string proposer_key_id;
  std::string proposed_at;
  std::optional<std::string> role;
  std::optional<std::string> expires_at;
  std::optional<std::string> reply_id;
  std::string state;  // joined, accepted, declined, withdrawn, expired, pending
  std::optional<records::Attestation> acceptance;
};
// The state rule, first match wins (an acceptance within the lifetime outranks everything).
std::string invitation_state(const records::Attestation& proposal, const Replies& replies,
                             bool invitee_is_member, bool withdrawn, base::Instant now);
std::variant<std::vector<GroupInvitation>, std::string> group_invitations(
    const fenra::federation::FederationDirectory& directory, GroupKind kind, std::string_view group_key_id,
    const std::set<std::string, std::less<>>& members);
// The invitation view of the group listings.
base::json::Value invitation_view(const GroupInvitation& invitation);

// What seating one acceptance came to on this node, as the listing and the sweep log it.
struct SeatOutcome {
  enum class Kind { seated, refused, nothing } kind = Kind::nothing;
  std::optional<GroupKind> group_kind;  // seated
  std::string group_key_id;             // seated
  std::string member_key_id;            // seated
  std::string rule;  // refused: the rule that refused, "-" when none was named
  std::string text;  // refused: the error; nothing: why nothing was widened
};
// Seats the invitee of `acceptance` through the edge's apply_membership_acceptance, signed by
// `signer` alone, when this node acts for the proposer (`acting_keys`); the directory judges
// the widening (the acceptance must back it, the group's rule must let one signature widen).
SeatOutcome seat_acceptance(const engine::EngineServices& services,
                            const records::Attestation& acceptance,
                            const routes::families::AuthorSigner& signer,
                            const std::vector<std::string>& acting_keys);
// Seats every "accepted" invitation that carries its acceptance; logs each outcome and kicks
// replication once when somebody was seated. Never fails.
std::vector<std::string> seat_accepted_invitee(const engine::EngineServices& services,
                                               const std::vector<GroupInvitation>& invitations,
                                               const routes::families::AuthorSigner& signer,
                                               const std::vector<std::string>& acting_keys);

// The engine's signing parts over the node's directory, which the edge's membership operations
// take. The context's engine must be there.
engine::EngineServices membership_services(const routes::families::HouseholdContext& context);

// Signs and stores a proposal inviting `invitee` into the group (the edge's
// put_membership_proposal); the stored row or the error.
std::variant<records::Attestation, MembershipError> propose_membership(
    const engine::EngineServices& services, GroupKind kind, std::string_view group_key_id,
    std::string_view invitee, const std::optional<std::string>& role, base::Instant expires_at,
    const routes::families::AuthorSigner& signer);

// The withdrawal of an open invitation by its proposer: the 200 answer or the refusal.
http::Response withdraw_invitation(const engine::EngineServices& services,
                                   const fenra::federation::FederationDirectory& directory,
                                   std::string_view proposal_id, GroupKind kind,
                                   std::string_view group_key_id,
                                   const routes::families::AuthorSigner& signer);

// The expiry of a new invitation: now plus the days asked for (14 when none), capped one
// minute short of the directory's bound; or the 400 membership.bad_expiry refusal.
std::variant<base::Instant, http::Response> check_invite_expiry(
    std::optional<std::uint64_t> expires_in_days, base::Instant now = base::Instant::now());

http::Response invitation_created_response(GroupKind kind, std::string_view group_key_id,
                                           const records::Attestation& proposal,
                                           std::string_view invitee_key_id,
                                           const std::optional<std::string>& role);

}  // namespace fenra::server::routes::self::invites
