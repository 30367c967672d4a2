/*
 * Turns HTTP requests about a room's invitations into signed proposals, listings and withdrawals.
 * The handlers first resolve the caller and the room and return the refusal of whichever step
 * fails, so later steps deal only with an active member of a loaded room. Inviting and withdrawing
 * then need the caller's signer and an Engine, and pass the work to the shared membership
 * functions with the group kind set to community. Inviting ends in a proposal, not in a roster
 * row. A listing can add to the roster: it may seat accepted invitees, and then reads the room and
 * its invitations again before it replies.
 */
#include "routes/communities/invites.hpp"

#include <set>

#include "node/replication/replication_kick.hpp"
#include "routes/communities/caller.hpp"
#include "routes/communities/changes.hpp"
#include "routes/communities/consensus.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/base/text.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "routes/families/invites.hpp"
#include "routes/self/invites/invitations.hpp"

namespace fenra::server::routes::communities {

namespace json = base::json;

namespace {

constexpr std::string_view kLogTarget = "fenra_server::communities";

// The role is optional on a roster row, so a member without a role is no founder, and neither is a
// key id that find_member does not find.
bool is_room_founder(const std::vector<records::CommunityMember>& roster, std::string_view key_id) {
  const records::CommunityMember* member = find_member(roster, key_id);
  return member != nullptr && member->role == std::optional<std::string>("founder");
}

// Collects the key ids of the active roster for group_invitations. The result is a copy, so it
// must be built again after the room is reloaded.
std::set<std::string, std::less<>> roster_keys(const LoadedRoom& room) {
  std::set<std::string, std::less<>> keys;
  for (const auto& entry : room.roster) keys.insert(entry.key_id);
  return keys;
}

http::Response room_invite(const RoomsContext& context, const http::Request& request) {
  const std::string id(request.param("community_id").value_or(""));
  auto governed = write_member_room(context, request);
  if (auto* refusal = std::get_if<http::Response>(&governed)) return std::move(*refusal);
  // Both names refer into `governed`, which therefore has to stay alive and unmoved until the
  // handler returns.
  const OwnerCaller& caller = std::get<MemberRoom>(governed).caller;
  const LoadedRoom& room = std::get<MemberRoom>(governed).room;
  // The pair check follows the membership check, so a caller outside the pair gets the 404 of an
  // unknown room and does not learn that this id is a pair.
  if (is_pair_room(id)) return refuse_pair_room(id);

  routes::families::AddRequest body;
  try {
    // A body that cannot be read is reported by exception; its text ends up in the 400 after the
    // expected shape.
    body = routes::families::read_add_request(request.body);
  } catch (const std::exception& e) {
    return malformed_body(
        std::string("expected {\"key_id\": \"\u2026\", \"role\"?: \"\u2026\", "
                    "\"expires_in_days\"?: n}: ") +
        e.what());
  }
  // Trimming comes before the empty check and the roster lookup. A key id of blanks is therefore a
  // 400, and " abc " is compared with the roster as "abc", so padding does not get a present
  // member invited again.
  const std::string invitee(base::trim_unicode_white(body.key_id));
  if (invitee.empty()) return malformed_body("key_id must be a non-empty federation key id");
  if (find_member(room.roster, invitee) != nullptr) {
    return room_refused(409, "community.already_member",
                        invitee + " is already an active member of this room");
  }
  const auto protocol = parse_room_protocol(room.community.consensus_protocol);
  // Only founder_only narrows who may invite. Under unanimous, majority or a quorum, a member of
  // any role gets past this point.
  if (protocol && protocol->kind == RoomProtocol::Kind::kFounderOnly &&
      !is_room_founder(room.roster, caller.owner_key_id)) {
    return refuse_founder_only_invite(room.community.consensus_protocol);
  }
  const std::optional<std::string> role = normalize_room_role(body.role);
  // The expiry is settled before the signer is requested, so a refused number of days is answered
  // without reaching for the owner's identity.
  auto expiry = routes::self::invites::check_invite_expiry(body.expires_in_days);
  if (auto* refusal = std::get_if<http::Response>(&expiry)) return std::move(*refusal);
  auto author_or = author_signer(context, caller);
  if (auto* refusal = std::get_if<http::Response>(&author_or)) return std::move(*refusal);
  if (context.node.engine == nullptr) {
    return routes::self::invites::membership_other_refusal("this server has no Engine to sign the proposal");
  }
  auto proposal = routes::self::invites::propose_membership(
      routes::self::invites::membership_services(context.node), routes::self::invites::GroupKind::community, id, invitee, role,
      std::get<base::Instant>(expiry), std::get<routes::families::AuthorSigner>(author_or));
  // A failed proposal returns here, so the log line and the replication kick below happen only
  // when there is an attestation to send out.
  if (auto* failed = std::get_if<routes::self::invites::MembershipError>(&proposal)) {
    return routes::self::invites::membership_refusal(*failed);
  }
  const records::Attestation& row = std::get<records::Attestation>(proposal);
  base::log::info(kLogTarget,
                  "communities: invitation sent \u2014 the invitee joins only on their own acceptance",
                  {{"room", id}, {"invitee", invitee}, {"proposal", row.attestation_id}});
  node::replication::kick_replication("community invitation sent");
  return routes::self::invites::invitation_created_response(routes::self::invites::GroupKind::community, id, row, invitee,
                                              role);
}

http::Response room_invites(const RoomsContext& context, const http::Request& request) {
  const std::string id(request.param("community_id").value_or(""));
  // Listing takes the read gate, not write_member_room: a delegate whose grant permits chat_read
  // may list, though it may neither invite nor withdraw.
  auto caller_or = read_caller(context, request);
  if (auto* refusal = std::get_if<http::Response>(&caller_or)) return std::move(*refusal);
  const OwnerCaller& caller = std::get<OwnerCaller>(caller_or);
  auto room_or = load_member_room(context, id, caller);
  if (auto* refusal = std::get_if<http::Response>(&room_or)) return std::move(*refusal);
  LoadedRoom room = std::move(std::get<LoadedRoom>(room_or));
  // Captures `room` by reference, so each call passes the roster that `room` holds at that moment.
  // The second call below depends on this: it runs after `room` has been replaced and then sees
  // the newly seated members.
  const auto list = [&]() -> std::variant<std::vector<routes::self::invites::GroupInvitation>, http::Response> {
    auto listed = routes::self::invites::group_invitations(*context.node.directory, routes::self::invites::GroupKind::community,
                                             id, roster_keys(room));
    if (auto* error = std::get_if<std::string>(&listed)) return store_unavailable(*error);
    return std::move(std::get<std::vector<routes::self::invites::GroupInvitation>>(listed));
  };
  auto listed = list();
  if (auto* refusal = std::get_if<http::Response>(&listed)) return std::move(*refusal);
  auto invitations = std::move(std::get<std::vector<routes::self::invites::GroupInvitation>>(listed));

  std::vector<std::string> seated;
  // Checked first so that a listing without an accepted invitation never asks for the owner's
  // signer.
  const bool any_accepted = std::any_of(invitations.begin(), invitations.end(),
                                        [](const auto& i) { return i.state == "accepted"; });
  const auto protocol = parse_room_protocol(room.community.consensus_protocol);
  // Only a founder of a founder_only room seats on listing, and only as the owner in person:
  // a delegate or an identity that cannot be opened seats nobody, and that is no refusal here.
  if (any_accepted && protocol && protocol->kind == RoomProtocol::Kind::kFounderOnly &&
      is_room_founder(room.roster, caller.owner_key_id) && !caller.caller.delegation &&
      !caller.caller.actor && context.node.engine != nullptr) {
    auto author = author_signer(context, caller);
    // A signer failure is dropped on purpose here, unlike in room_invite: `seated` stays empty and
    // the listing is still answered with 200.
    if (auto* signer = std::get_if<routes::families::AuthorSigner>(&author)) {
      seated =
          routes::self::invites::seat_accepted_invitee(routes::self::invites::membership_services(context.node), invitations,
                                         *signer, {caller.owner_key_id, caller.self_key_id});
    }
  }
  // Seating has made the loaded roster and the invitation states stale. The order matters: the
  // room is reloaded first, because list() derives the member keys from it. A failure in either
  // read refuses the request although the seating has already happened; a repeated GET then shows
  // the result.
  if (!seated.empty()) {
    auto again = load_member_room(context, id, caller);
    if (auto* refusal = std::get_if<http::Response>(&again)) return std::move(*refusal);
    room = std::move(std::get<LoadedRoom>(again));
    auto relisted = list();
    if (auto* refusal = std::get_if<http::Response>(&relisted)) return std::move(*refusal);
    invitations = std::move(std::get<std::vector<routes::self::invites::GroupInvitation>>(relisted));
  }
  json::Array views;
  for (const auto& invitation : invitations) views.push_back(routes::self::invites::invitation_view(invitation));
  // The array is present in every successful reply, and is empty when this request seated nobody.
  json::Array seated_now;
  for (const auto& member : seated) seated_now.push_back(json::Value(member));
  json::Object reply;
  reply.push_back("community_id", json::Value(id));
  reply.push_back("invites", json::Value(std::move(views)));
  reply.push_back("seated_now", json::Value(std::move(seated_now)));
  return http::Response::json(200, json::write_compact(json::Value(std::move(reply))));
}

http::Response withdraw_room_invite(const RoomsContext& context, const http::Request& request) {
  const std::string id(request.param("community_id").value_or(""));
  const std::string proposal_id(request.param("proposal_id").value_or(""));
  // Only the caller is taken from the result. The room is loaded all the same, because the load is
  // what proves that the caller is still an active member.
  auto governed = write_member_room(context, request);
  if (auto* refusal = std::get_if<http::Response>(&governed)) return std::move(*refusal);
  const OwnerCaller& caller = std::get<MemberRoom>(governed).caller;
  auto author_or = author_signer(context, caller);
  if (auto* refusal = std::get_if<http::Response>(&author_or)) return std::move(*refusal);
  // This must stay ahead of the call below, which dereferences the engine to reach its services.
  if (context.node.engine == nullptr) {
    return routes::self::invites::membership_refusal_response(403, "membership.signer_unavailable",
                                                routes::self::invites::message::kSignerUnavailable,
                                                "this server has no Engine to sign the withdrawal");
  }
  return routes::self::invites::withdraw_invitation(context.node.engine->parts().services, *context.node.directory,
                                      proposal_id, routes::self::invites::GroupKind::community, id,
                                      std::get<routes::families::AuthorSigner>(author_or));
}

}  // namespace

// The handlers hold the context by shared pointer, so it lives as long as the router that owns
// them. One handler serves both POST paths, which keeps their checks and replies identical.
void add_room_invite_routes(http::Router& router, std::shared_ptr<const RoomsContext> context) {
  // Each of them signs (ML-DSA-65 is slow) or scans the directory's feed: the blocking pool.
  const auto invite = [context](const http::Request& request) {
    return room_invite(*context, request);
  };
  router.post("/v1/communities/{community_id}/invites", invite, http::Run::kBlocking);
  router.post("/v1/communities/{community_id}/members", invite, http::Run::kBlocking);
  router.route(
      "/v1/communities/{community_id}/invites", "GET",
      [context](const http::Request& request) { return room_invites(*context, request); },
      http::Run::kBlocking);
  router.route(
      "/v1/communities/{community_id}/invites/{proposal_id}", "DELETE",
      [context](const http::Request& request) { return withdraw_room_invite(*context, request); },
      http::Run::kBlocking);
}

}  // namespace fenra::server::routes::communities
