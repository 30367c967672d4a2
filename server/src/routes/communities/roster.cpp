// The one-call roster routes of a room: removing a member, changing a member's role and
// dissolving the room run the direct change (applied at once when the caller's own signature
// satisfies the room's protocol); leaving is the member's own act and needs nobody else's.

#include <set>
#include <stdexcept>

#include "node/replication/replication_kick.hpp"
#include "routes/communities/caller.hpp"
#include "routes/communities/changes.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/text.hpp"
#include "fenra/federation/federation_directory.hpp"

namespace fenra::server::routes::communities {

namespace json = base::json;

namespace {


// Leaving, once the caller and the room are known.
http::Response leave(const RoomsContext& context, const MemberRoom& governed) {
  // The role and dissolve routes hand their work to authorize_direct_change; a leave does not. It
  // runs its own checks and then writes one revocation under the caller's own signature. Each
  // refusal returns before write_room_revocation is called.
  const std::string& id = governed.room.community.community_key_id;
  const std::string& me = governed.caller.owner_key_id;
  if (is_pair_room(id)) return refuse_pair_room(id);
  // A sole founder is turned away here, before a signer is sought, so that leaving cannot strip
  // the room of its last founder.
  if (is_last_founder(governed.room.roster, me)) return refuse_last_founder(me);
  auto author_or = author_signer(context, governed.caller);
  if (auto* refusal = std::get_if<http::Response>(&author_or)) return std::move(*refusal);
  // Both fallible steps below, choosing the instant and writing the revocation, report failure as
  // text. This gives them the same 500 code, and the kick and the reply are reached only when
  // neither failed.
  const auto write_failed = [](const std::string& text) {
    return room_refused(500, "community.write_failed",
                        "the roster change could not be written: " + text);
  };
  // Holds either an instant or an error text. The text has to be ruled out first, because std::get
  // throws on the wrong alternative.
  auto at = next_roster_instant(*context.node.directory, id);
  if (auto* error = std::get_if<std::string>(&at)) return write_failed(*error);
  // The member revoked and the signer both come from governed.caller, so this call ends the
  // caller's own membership and nobody else's.
  if (auto failed = write_room_revocation(*context.node.directory, id, me, "left",
                                          std::get<base::Instant>(at),
                                          std::get<routes::families::AuthorSigner>(author_or), {})) {
    return write_failed(*failed);
  }
  // Follows the successful write: kicked any earlier, replication could run before the revocation
  // is in the directory.
  node::replication::kick_replication("community member left");
  json::Object reply;
  reply.push_back("community_id", json::Value(id));
  reply.push_back("op", json::Value("leave"));
  // A constant, since a leave waits for no further signature and each failure has already
  // returned.
  reply.push_back("applied", json::Value(true));
  reply.push_back("key_id", json::Value(me));
  return http::Response::json(200, json::write_compact(json::Value(std::move(reply))));
}

http::Response leave_room(const RoomsContext& context, const http::Request& request) {
  // All four handlers start this way: the variant holds either a refusal to send back as it is, or
  // the caller together with the loaded room.
  auto governed = write_member_room(context, request);
  if (auto* refusal = std::get_if<http::Response>(&governed)) return std::move(*refusal);
  return leave(context, std::get<MemberRoom>(governed));
}

http::Response remove_room_member(const RoomsContext& context, const http::Request& request) {
  auto governed_or = write_member_room(context, request);
  if (auto* refusal = std::get_if<http::Response>(&governed_or)) return std::move(*refusal);
  const MemberRoom& governed = std::get<MemberRoom>(governed_or);
  // Trimmed before the comparison below, so a caller's own key with stray spaces around it still
  // counts as their own.
  const std::string key(base::trim_unicode_white(request.param("key_id").value_or("")));
  // Removing yourself is a leave: it meets the pair-room and last-founder checks, bypasses the
  // room's protocol, and answers with op "leave".
  if (key == governed.caller.owner_key_id) return leave(context, governed);
  return authorize_direct_change(
      context, governed.caller, governed.room,
      normalize_change_op(ChangeOp{ChangeOp::Kind::kRemove, key, std::nullopt}));
}

// {"role": "…"}: other members ignored, a member given twice refused.
std::string read_role_request(std::string_view text) {
  // An empty body is read as {}, so it ends in the same missing `role` error as an object without
  // that member.
  json::Reader reader(text.empty() ? std::string_view("{}") : text);
  reader.begin_object();
  std::optional<std::string> role;
  std::set<std::string, std::less<>> seen;
  while (auto key = reader.next_key()) {
    const std::string member(*key);
    // Tested before the value is read, and for ignored members too: {"a":1,"a":2} is refused, and
    // so is {"role":"member","role":"founder"}, so neither role silently wins.
    if (!seen.insert(member).second) throw std::runtime_error("duplicate field `" + member + "`");
    if (member == "role") {
      role = reader.read_string();
    } else {
      reader.skip_value();
    }
  }
  // Comes before the missing-role test, so an error raised here is the one reported.
  reader.finish();
  if (!role) throw std::runtime_error("missing field `role`");
  return *role;
}

http::Response set_room_member_role(const RoomsContext& context, const http::Request& request) {
  auto governed_or = write_member_room(context, request);
  if (auto* refusal = std::get_if<http::Response>(&governed_or)) return std::move(*refusal);
  const MemberRoom& governed = std::get<MemberRoom>(governed_or);
  std::string role;
  try {
    // Bad input is signalled by exceptions; catching them here turns each into a malformed-body
    // answer that carries the reader's own words.
    role = read_role_request(request.body);
  } catch (const std::exception& e) {
    return malformed_body(std::string("expected {\"role\": \"\u2026\"}: ") + e.what());
  }
  // Trimming serves this test alone: "  " is refused, while " founder " goes on to
  // normalize_change_op as it was sent.
  if (base::trim_unicode_white(role).empty()) {
    return malformed_body("role must be a non-empty word (founder, member, \u2026)");
  }
  return authorize_direct_change(
      context, governed.caller, governed.room,
      normalize_change_op(ChangeOp{ChangeOp::Kind::kRole,
                                   std::string(request.param("key_id").value_or("")), role}));
}

http::Response dissolve_room(const RoomsContext& context, const http::Request& request) {
  auto governed_or = write_member_room(context, request);
  if (auto* refusal = std::get_if<http::Response>(&governed_or)) return std::move(*refusal);
  const MemberRoom& governed = std::get<MemberRoom>(governed_or);
  // Dissolving names no member and no role, so there is no text to put through
  // normalize_change_op.
  return authorize_direct_change(context, governed.caller, governed.room,
                                 ChangeOp{ChangeOp::Kind::kDissolve, {}, std::nullopt});
}

}  // namespace

// Each handler captures the shared_ptr by value, which keeps the RoomsContext alive for as long as
// the handler exists.
void add_room_roster_routes(http::Router& router, std::shared_ptr<const RoomsContext> context) {
  // Each signs with the owner's key (ML-DSA-65 is slow) and writes the directory.
  router.route(
      "/v1/communities/{community_id}/members/{key_id}", "DELETE",
      [context](const http::Request& request) { return remove_room_member(*context, request); },
      http::Run::kBlocking);
  router.post(
      "/v1/communities/{community_id}/members/{key_id}/role",
      [context](const http::Request& request) { return set_room_member_role(*context, request); },
      http::Run::kBlocking);
  router.post(
      "/v1/communities/{community_id}/leave",
      [context](const http::Request& request) { return leave_room(*context, request); },
      http::Run::kBlocking);
  router.route(
      "/v1/communities/{community_id}", "DELETE",
      [context](const http::Request& request) { return dissolve_room(*context, request); },
      http::Run::kBlocking);
}

}  // namespace fenra::server::routes::communities
