/*
 * Answers the HTTP requests with which the node's owner reads group invitations and accepts or
 * declines them. Both handlers first pass one gate, which yields either the resolved caller or a
 * finished refusal to send back; a delegate passes it for the listing but not for an answer. The
 * listing turns pending proposals from the directory into JSON and drops the withdrawn ones. An
 * answer checks the proposal, obtains the owner's signer, then reuses an earlier reply or stores a
 * new one, and after that tidies up the pair intent and requests replication. The handlers share
 * one read-only context built with the router.
 */
#include "routes/self/invites/self_routes.hpp"

#include <memory>

#include "node/replication/replication_kick.hpp"
#include "routes/chat/messages.hpp"
#include "routes/chat/pair_intents.hpp"
#include "node/context.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/rooms/membership_proposals.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "routes/families/caller.hpp"
#include "routes/families/view.hpp"
#include "routes/self/invites/invitations.hpp"

namespace fenra::server::routes::self::invites {

namespace json = base::json;

namespace {

using routes::families::CallerFailure;
using routes::families::HouseholdCaller;
using routes::families::HouseholdContext;

http::Response store_unavailable(std::string_view detail) {
  return membership_refusal_response(503, "membership.store_unavailable",
                                     message::kStoreUnavailable, detail);
}

// Turns a caller lookup into the caller or a ready response, so handlers test for the response and
// return it as it is. With allow_delegated false, a delegated session is expected to come back as
// a failure and gets its own reason id. A missing session and a session that is not the owner's
// share a reason id and differ in status, 401 against 403.
std::variant<HouseholdCaller, http::Response> invite_owner_gate(const http::Request& request,
                                                                const HouseholdContext& context,
                                                                bool allow_delegated) {
  auto resolved = routes::families::resolve_caller(request, context, allow_delegated);
  if (auto* caller = std::get_if<HouseholdCaller>(&resolved)) return std::move(*caller);
  const auto& failure = std::get<routes::families::CallerFailureOf>(resolved);
  switch (failure.kind) {
    case CallerFailure::kUnauthenticated:
      return membership_refusal_response(401, "membership.owner_session_required",
                                         message::kOwnerSessionRequired, "");
    case CallerFailure::kNotOwner:
    case CallerFailure::kUnowned:
      return membership_refusal_response(403, "membership.owner_session_required",
                                         message::kOwnerSessionRequired, "");
    case CallerFailure::kDelegated:
      return membership_refusal_response(403, "membership.delegate_may_not_answer",
                                         message::kDelegateMayNotAnswer, "");
    // Leaves the switch for the shared 503 below, which carries the failure's text as its detail.
    // Keeping that return outside the switch also gives a kind not listed here a response.
    case CallerFailure::kStore:
      break;
  }
  return store_unavailable(failure.text);
}

// Best effort: a missing row, an empty name and a failed lookup all give no name, so the listing
// shows a null group_name instead of failing over a label. A community that is not found is not
// tried as a family.
std::optional<std::string> group_name_of(const fenra::federation::FederationDirectory& directory,
                                         GroupKind kind, std::string_view group_key_id) {
  try {
    if (kind == GroupKind::community) {
      if (auto row = directory.lookup_community(group_key_id);
          row && !row->community_name.empty()) {
        return row->community_name;
      }
    } else if (auto row = directory.lookup_family(group_key_id); row && !row->family_name.empty()) {
      return row->family_name;
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// Works in two stages: the pending set is read for the owner's key as of now, then each entry is
// checked for withdrawal and given its group's name. No open invitation gives 200 with an empty
// array, not an error.
http::Response list_own_invitations(const HouseholdContext& context, const http::Request& request) {
  auto gate = invite_owner_gate(request, context, true);
  if (auto* refused = std::get_if<http::Response>(&gate)) return std::move(*refused);
  // Refers into the gate's variant, so gate must stay alive and unmoved for as long as owner is
  // used.
  const std::string& owner = std::get<HouseholdCaller>(gate).owner_key_id;
  if (!context.directory) return store_unavailable("this node has no federation directory");
  std::vector<edge::rooms::PendingInvitation> open;
  try {
    open = edge::rooms::list_pending_invitations(*context.directory, owner, base::Instant::now());
  } catch (const MembershipError& e) {
    return store_unavailable(membership_display(e));
  }
  json::Array entries;
  for (const auto& invitation : open) {
    const records::Attestation& row = invitation.proposal;
    auto withdrawn = is_withdrawn(*context.directory, row.attestation_id);
    // One unreadable withdrawal state fails the whole listing with 503. Skipping the check instead
    // could show an invitation that can no longer be answered.
    if (auto* error = std::get_if<std::string>(&withdrawn)) return store_unavailable(*error);
    if (std::get<bool>(withdrawn)) continue;
    const GroupKind kind = invitation.is_community ? GroupKind::community : GroupKind::family;
    const auto name = group_name_of(*context.directory, kind, invitation.group_key_id);
    json::Object entry;
    entry.push_back("proposal_id", json::Value(row.attestation_id));
    entry.push_back("group_kind", json::Value(std::string(group_kind_word(kind))));
    entry.push_back("group_id", json::Value(invitation.group_key_id));
    entry.push_back("group_name", name ? json::Value(*name) : json::Value(nullptr));
    // The length test comes first, so is_pair_room only sees ids at least as long as the prefix; a
    // shorter id is simply reported as false.
    entry.push_back("is_pair_room",
                    json::Value(invitation.group_key_id.size() >= routes::chat::kPairRoomPrefix.size() &&
                                routes::chat::is_pair_room(invitation.group_key_id)));
    entry.push_back("role", invitation.role ? json::Value(*invitation.role) : json::Value(nullptr));
    entry.push_back("proposer_key_id", json::Value(row.attesting_key_id));
    entry.push_back("proposed_at", json::Value(routes::families::timestamp_text(row.asserted_at)));
    entry.push_back("expires_at", json::Value(routes::families::timestamp_text(invitation.expires_at)));
    entries.push_back(json::Value(std::move(entry)));
  }
  json::Object body;
  body.push_back("invitee_key_id", json::Value(owner));
  body.push_back("invites", json::Value(std::move(entries)));
  return http::Response::json(200, json::write_compact(json::Value(std::move(body))));
}

// The refusals run from cheap and general to specific: caller, directory, proposal found, right
// invitee, still open, signer, engine. Nothing is written until all of them have passed, so a
// refused request leaves no reply row and no changed pair intent.
http::Response answer_invitation(const HouseholdContext& context, const http::Request& request,
                                 bool accept) {
  auto gate = invite_owner_gate(request, context, false);
  if (auto* refused = std::get_if<http::Response>(&gate)) return std::move(*refused);
  const HouseholdCaller& caller = std::get<HouseholdCaller>(gate);
  const std::string& owner = caller.owner_key_id;
  // A missing path parameter becomes an empty id and goes through the same lookup as any other id.
  const std::string proposal_id(request.param("proposal_id").value_or(""));
  if (!context.directory)
    return store_unavailable("get_attestation: this node has no federation directory");
  const fenra::federation::FederationDirectory& directory = *context.directory;

  std::optional<records::Attestation> proposal;
  try {
    proposal = directory.get_attestation(proposal_id);
  } catch (const std::exception& e) {
    return store_unavailable("get_attestation: " + std::string(e.what()));
  }
  // The path can name any attestation the directory holds, so the dimension must be compared as
  // well. A row without that field gives an empty optional, which differs from the expected text
  // and also ends in 404.
  if (!proposal || envelope_text(*proposal, "dimension") !=
                       std::optional<std::string>(std::string(kProposalDimension))) {
    return membership_refusal_response(404, "membership.invite_not_found", message::kInviteNotFound,
                                       proposal_id + " is not an invitation held here");
  }
  // Only the first subject key counts as the invitee; the sweep reads the same position when it
  // looks for replies. The empty test must come first, since front() on an empty list is
  // undefined.
  if (proposal->subject_key_ids.empty() || proposal->subject_key_ids.front() != owner) {
    const std::string named =
        proposal->subject_key_ids.empty()
            ? std::string("None")
            : "Some(" + routes::families::quoted(proposal->subject_key_ids.front()) + ")";
    return membership_refusal_response(
        403, "membership.not_the_invitee", message::kNotTheInvitee,
        proposal_id + " invites " + named + ", not this node's owner");
  }
  const auto kind = parse_group_kind(proposal->cohort_scope);
  // An unknown scope or an undeterminable group is not refused here. It leaves group empty, which
  // skips the pair-intent removal and puts null into the response.
  const std::optional<std::string> group = kind ? group_key_id_of(*kind, *proposal) : std::nullopt;
  const base::Instant now = base::Instant::now();
  // The expiry instant itself counts as expired: with expires_at at 1000 ns, an answer at 999 is
  // in time and one at 1000 is too late. A proposal without expires_at does not expire by time.
  const bool expired =
      proposal->expires_at && proposal->expires_at->unix_nanos() <= now.unix_nanos();
  auto withdrawn = is_withdrawn(directory, proposal_id);
  if (auto* error = std::get_if<std::string>(&withdrawn)) return store_unavailable(*error);
  // Expiry and withdrawal share one rule name, so the client cannot tell from it which of the two
  // closed the invitation.
  if (expired || std::get<bool>(withdrawn)) {
    return membership_refusal(
        MembershipError::refused(owner, group.value_or(""), "membership_proposal_expired",
                                 proposal_id + " is no longer open (membership_proposal_expired)"));
  }
  auto signer = routes::families::session_owner_signer(context, caller.bearer, owner, caller.node_key_id);
  if (auto* failure = std::get_if<routes::families::OwnerSignerFailure>(&signer)) {
    // Delegation is tested a second time because the signer lookup can report it on its own; it
    // gets the same 403 as at the gate.
    if (failure->delegated) {
      return membership_refusal_response(403, "membership.delegate_may_not_answer",
                                         message::kDelegateMayNotAnswer, "");
    }
    return membership_refusal_response(403, "membership.signer_unavailable",
                                       message::kSignerUnavailable, failure->text);
  }
  const routes::families::AuthorSigner& author = std::get<routes::families::AuthorSigner>(signer);
  // Checked before earlier replies are looked up, so even a repeated answer is refused on a server
  // without an engine.
  if (context.engine == nullptr) {
    return membership_other_refusal("this server has no Engine to sign the answer");
  }
  // The owner's own earlier answer of the same kind stands: a repeated accept (or decline) writes
  // nothing and is answered with that reply. The directory admits a second reply of the same
  // kind, so without this each repeat would store one more signed row for the same answer.
  auto replies = find_replies(directory, owner, proposal_id);
  if (auto* error = std::get_if<std::string>(&replies)) return store_unavailable(*error);
  // Looks only at the reply of the kind now requested. After an accept, a second accept finds the
  // acceptance and reuses it, while a decline finds no earlier decline and goes on to write one.
  const std::optional<records::Attestation>& earlier =
      accept ? std::get<Replies>(replies).acceptance : std::get<Replies>(replies).decline;
  const bool repeated = earlier && earlier->attesting_key_id == owner;
  std::string reply_id;
  if (repeated) {
    reply_id = earlier->attestation_id;
  } else {
    try {
      // Keeps just the new row's id. A MembershipError becomes the refusal and returns before the
      // pair intent or replication is touched.
      reply_id = edge::rooms::put_membership_reply(membership_services(context), *author.signer,
                                                   proposal_id, accept)
                     .attestation_id;
    } catch (const MembershipError& e) {
      return membership_refusal(e);
    }
  }
  // Removing the pair intent again is harmless, and finishes a removal that failed the first time.
  if (!accept && group) {
    // A failure is only logged, because the decline is already stored by now. Posting the decline
    // again takes the repeated path and still reaches this step.
    if (auto error = routes::chat::remove_pair_intent(context.keys_dir, *group)) {
      base::log::warn(kLogTarget, "pair intent could not be removed after a decline",
                      {{"room", *group}, {"error", *error}});
    }
  }
  // A repeated answer stored no new row, so there is nothing new to replicate or log.
  if (!repeated) {
    node::replication::kick_replication(accept ? "membership: invitation accepted"
                                  : "membership: invitation declined");
    base::log::info(kLogTarget,
                    "membership: the invitee answered with their own signature (FenraPersist#955)",
                    {{"proposal", proposal_id}, {"accepted", accept}});
  }
  json::Object body;
  body.push_back("status", json::Value(accept ? "accepted" : "declined"));
  body.push_back("proposal_id", json::Value(proposal_id));
  body.push_back("reply_id", json::Value(reply_id));
  body.push_back("group_kind",
                 kind ? json::Value(std::string(group_kind_word(*kind))) : json::Value(nullptr));
  body.push_back("group_id", group ? json::Value(*group) : json::Value(nullptr));
  // Tells the client that an acceptance still waits for a step on the group's side, while a
  // decline is complete.
  body.push_back("awaiting", accept ? json::Value("the group's widening") : json::Value(nullptr));
  return http::Response::json(200, json::write_compact(json::Value(std::move(body))));
}

}  // namespace

// Builds the context once; each handler holds its own shared pointer to it, so it lives as long as
// any of the routes. It is const because requests may read it concurrently.
http::Router self_invites_router(const node::NodeRouterParts& parts) {
  auto context = std::make_shared<const HouseholdContext>(HouseholdContext::of(parts));
  http::Router router;
  // The listing queries the directory several times per invitation, so it runs in the blocking
  // pool too.
  router.route(
      "/v1/self/invites", "GET",
      [context](const http::Request& request) { return list_own_invitations(*context, request); },
      http::Run::kBlocking);
  // The answer is signed with both halves of the owner's key: the blocking pool.
  router.post(
      "/v1/self/invites/{proposal_id}/accept",
      [context](const http::Request& request) {
        return answer_invitation(*context, request, true);
      },
      http::Run::kBlocking);
  router.post(
      "/v1/self/invites/{proposal_id}/decline",
      [context](const http::Request& request) {
        return answer_invitation(*context, request, false);
      },
      http::Run::kBlocking);
  return router;
}

}  // namespace fenra::server::routes::self::invites
