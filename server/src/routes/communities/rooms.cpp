/*
 * Founds, shows and lists chat rooms, and holds the caller checks, room loading and protocol
 * parsing that the invitation routes use as well. A request passes the owner gate, then a read or
 * write check, then a room load that demands active membership. Each step yields either its value
 * or a finished refusal, which the handler returns at once. Founding validates its input, signs
 * the record, stores it and reads it back for the reply. No room is cached between requests: each
 * one is read from the directory, and the handlers share one constant context.
 */
#include "routes/communities/rooms.hpp"

#include "routes/communities/routes.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <span>
#include <stdexcept>

#include "node/identity_pins.hpp"
#include "node/replies/loopback.hpp"
#include "node/sign_in/refusal.hpp"
#include "node/replication/replication_kick.hpp"
#include "node/sign_in/store.hpp"
#include "node/sign_in/verify.hpp"
#include "routes/chat/owner_gate.hpp"
#include "routes/communities/caller.hpp"
#include "routes/communities/changes.hpp"
#include "routes/communities/invites.hpp"
#include "node/context.hpp"
#include "node/conformance/conformance.hpp"
#include "node/conformance/delegation_check.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/text.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/community.hpp"
#include "fenra/crypto/uuid.hpp"
#include "fenra/federation/admission/moderation_duty.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/served_record.hpp"
#include "fenra/records/signing_value.hpp"
#include "routes/families/caller.hpp"
#include "routes/families/sign.hpp"
#include "routes/families/view.hpp"
#include "routes/traces/query.hpp"

namespace fenra::server::routes::communities {

namespace json = base::json;
using routes::families::AuthorSigner;
using routes::families::HouseholdContext;

namespace {

constexpr std::string_view kLogTarget = "fenra_server::communities";

http::Response refused(int status, std::string_view reason_id, std::string_view message) {
  return node::sign_in::auth_refused_response(status, reason_id, message);
}

// Parses a whole string as an unsigned number, allowing one leading '+'. Empty text, a lone "+", a
// sign such as '-' and blanks give nullopt.
std::optional<std::uint64_t> unsigned_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. The largest value is 18446744073709551615: with
    // 1844674407370955161 read so far, a next digit 5 gives the bound 1844674407370955161 and
    // passes, while a 6 lowers the bound to 1844674407370955160 and is rejected.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

// ---- caller checks ------------------------------------------------------------------------

http::Response room_refused(int status, std::string_view reason_id, std::string_view message) {
  return refused(status, reason_id, message);
}

// Directory failures are a 503 of their own, so a client can tell "could not look" from the 404 of
// load_member_room.
http::Response store_unavailable(std::string_view text) {
  return refused(503, "community.store_unavailable",
                 "the directory could not be read or written: " + std::string(text));
}

http::Response malformed_body(std::string_view detail) {
  return refused(400, "community.malformed_body",
                 "the request body is not what this route takes: " + std::string(detail));
}

// The owner's caller: the one gate of the owner's contacts, chat and room surfaces.
static std::variant<OwnerCaller, http::Response> chat_owner_gate(const RoomsContext& context,
                                                          const http::Request& request) {
  return routes::chat::contacts_owner_gate(context.node, request);
}

// Lets the owner through, and a delegate only if its delegation permits chat_read. A refusal of
// the gate itself is not inspected here; it is returned unchanged in the same variant.
std::variant<OwnerCaller, http::Response> read_caller(const RoomsContext& context,
                                                      const http::Request& request) {
  auto gate = chat_owner_gate(context, request);
  if (auto* caller = std::get_if<OwnerCaller>(&gate)) {
    if (caller->caller.delegation) {
      if (auto denial = routes::auth::delegation_permits(caller->caller.delegation, "chat_read")) {
        return refused(403, "community.delegation_denied", *denial);
      }
    }
  }
  return gate;
}

// Gate for everything that changes a room. It is stricter than read_caller: no grant helps a
// delegate, because a caller with either a delegation or an actor is refused before the
// conformance requirement for creating chats is checked.
std::variant<OwnerCaller, http::Response> write_caller(const RoomsContext& context,
                                                       const http::Request& request) {
  auto gate = chat_owner_gate(context, request);
  auto* caller = std::get_if<OwnerCaller>(&gate);
  if (caller == nullptr) return gate;
  if (caller->caller.delegation || caller->caller.actor) {
    return refused(403, "community.delegate_may_not_author",
                   "'chat_author' can never be performed by a delegate \u2014 it stays the "
                   "owner's alone");
  }
  auto declared =
      node::conformance::require_conformance(context.config, node::conformance::DelegatedAction::ChatCreate);
  if (auto* refusal = std::get_if<http::Response>(&declared)) return std::move(*refusal);
  return gate;
}

// Obtains the signer for the caller's own identity from the session's bearer and the owner's two
// key ids. Failure is a 403 with the reason appended, so callers can return it as it is. Callers
// run this after their input checks.
std::variant<AuthorSigner, http::Response> author_signer(const RoomsContext& context,
                                                         const OwnerCaller& caller) {
  auto signer = routes::families::session_owner_signer(context.node, caller.bearer, caller.owner_key_id,
                                                 caller.self_key_id);
  if (auto* failure = std::get_if<routes::families::OwnerSignerFailure>(&signer)) {
    return refused(403, "community.author_signer_unavailable",
                   "a room's roster is signed by the person who changes it, and this node cannot "
                   "wield that identity right now: " +
                       failure->text);
  }
  return std::move(std::get<AuthorSigner>(signer));
}

// ---- rooms --------------------------------------------------------------------------------

static bool affiliations_of(const records::Community& community) {
  // The tier is not a field of the record but is derived from the policy blob. A missing blob, a
  // blob that is no object, or a scope that is absent or not a string all count as the plain
  // community tier.
  if (!community.policy_blob || !community.policy_blob->is_object()) return false;
  const json::Value* scope = community.policy_blob->as_object().find("cohort_scope");
  return scope != nullptr && scope->is_string() && scope->as_string() == "affiliations";
}

// Has three outcomes that callers must keep apart: a loaded room, an empty optional when the
// directory has no such record, and a 503 when either read fails. The roster comes from
// active_community_members and not from the record's own member list, which lacks members who
// joined by a widening.
std::variant<std::optional<LoadedRoom>, http::Response> load_room(const RoomsContext& context,
                                                                  std::string_view community_id) {
  std::optional<records::Community> community;
  try {
    community = context.node.directory->lookup_community(community_id);
  } catch (const std::exception& e) {
    return store_unavailable(std::string("lookup_community: ") + e.what());
  }
  if (!community) return std::optional<LoadedRoom>();
  std::vector<records::CommunityMember> roster;
  try {
    roster = context.node.directory->active_community_members(community_id);
  } catch (const std::exception& e) {
    return store_unavailable("effective_roster(" + std::string(community_id) + "): " + e.what());
  }
  // Computed before the initializer below moves the community out; afterwards its blob could no
  // longer be read.
  const bool affiliations = affiliations_of(*community);
  return std::optional<LoadedRoom>(
      LoadedRoom{std::move(*community), std::move(roster), affiliations});
}

// Narrows load_room to rooms in which the caller's owner key is on the active roster. A missing
// room and a room the caller is not in share one 404 with the same text, so the reply does not
// reveal that the room exists.
std::variant<LoadedRoom, http::Response> load_member_room(const RoomsContext& context,
                                                          std::string_view community_id,
                                                          const OwnerCaller& caller) {
  auto loaded = load_room(context, community_id);
  if (auto* refusal = std::get_if<http::Response>(&loaded)) return std::move(*refusal);
  auto& room = std::get<std::optional<LoadedRoom>>(loaded);
  bool member = false;
  if (room) {
    for (const auto& entry : room->roster) member = member || entry.key_id == caller.owner_key_id;
  }
  if (!member) {
    return refused(
        404, "community.not_found",
        "no community " + std::string(community_id) + " that you are an active member of");
  }
  // The optional holds a room here: `member` can only have become true by walking its roster.
  return std::move(*room);
}

// Joins the write gate and the membership check for handlers that change a room. The caller comes
// first, so a delegate is refused before the directory is asked about the room. The pair is moved
// into one value that the handler keeps for the rest of the request.
std::variant<MemberRoom, http::Response> write_member_room(const RoomsContext& context,
                                                           const http::Request& request) {
  const std::string id(request.param("community_id").value_or(""));
  auto caller_or = write_caller(context, request);
  if (auto* refusal = std::get_if<http::Response>(&caller_or)) return std::move(*refusal);
  auto room_or = load_member_room(context, id, std::get<OwnerCaller>(caller_or));
  if (auto* refusal = std::get_if<http::Response>(&room_or)) return std::move(*refusal);
  return MemberRoom{std::move(std::get<OwnerCaller>(caller_or)),
                    std::move(std::get<LoadedRoom>(room_or))};
}

namespace {

std::string fresh_room_id() {
  // The prefix matters beyond uniqueness: room_view tells pairs from rooms by the start of the id,
  // so ids made here show as kind "room".
  return "chat:room:v1:" + base::hex_encode(crypto::random_uuid_v4_bytes());
}

// The founding request as sent, before trimming or defaults. An optional is empty both when the
// field is absent and when it is null; create_room then applies its default.
struct CreateRequest {
  std::string name;
  std::vector<std::string> members;
  std::optional<std::string> tier;
  std::optional<std::string> consensus_protocol;
};

// Reads the founding body field by field and throws on anything it cannot take; create_room turns
// the exception into a 400.
CreateRequest read_create_request(std::string_view text) {
  // An empty body is read as an empty object, so it fails below with the missing `name` message
  // instead of a syntax error.
  json::Reader reader(text.empty() ? std::string_view("{}") : text);
  reader.begin_object();
  CreateRequest body;
  std::optional<std::string> name;
  std::set<std::string, std::less<>> seen;
  while (auto key = reader.next_key()) {
    const std::string member(*key);
    // The name is recorded before it is matched, so a repeated unknown field is refused as well,
    // although a single unknown field is skipped.
    if (!seen.insert(member).second) throw std::runtime_error("duplicate field `" + member + "`");
    if (member == "name") {
      name = reader.read_string();
    } else if (member == "members") {
      reader.begin_array();
      while (reader.next_element()) body.members.push_back(reader.read_string());
    } else if (member == "tier") {
      if (!reader.take_null()) body.tier = reader.read_string();
    } else if (member == "consensus_protocol") {
      if (!reader.take_null()) body.consensus_protocol = reader.read_string();
    } else {
      reader.skip_value();
    }
  }
  reader.finish();
  // Only presence is required here. An empty or blank name passes and is refused by the length
  // check in create_room.
  if (!name) throw std::runtime_error("missing field `name`");
  body.name = std::move(*name);
  return body;
}

// Founds a room with the caller as its single member. Checks run from cheap to costly: body, name,
// tier, members and protocol come before the signer is requested, and nothing is written until the
// record is signed.
http::Response create_room(const RoomsContext& context, const http::Request& request) {
  auto caller_or = write_caller(context, request);
  if (auto* refusal = std::get_if<http::Response>(&caller_or)) return std::move(*refusal);
  const OwnerCaller& caller = std::get<OwnerCaller>(caller_or);
  CreateRequest body;
  try {
    body = read_create_request(request.body);
  } catch (const std::exception& e) {
    return malformed_body(std::string("expected {\"name\": \"\u2026\", \"members\"?: [\u2026]}: ") +
                          e.what());
  }
  const std::string name(base::trim_unicode_white(body.name));
  // The limit counts Unicode scalars after trimming, not bytes: a name of 200 two-byte letters is
  // 400 bytes long and still fits.
  const std::size_t length = base::utf8_scalar_count(name);
  if (length == 0 || length > 200) {
    return refused(400, "community.name_empty", "a room needs a name of 1 to 200 characters");
  }
  std::string tier = "community";
  if (body.tier) {
    const std::string trimmed(base::trim_unicode_white(*body.tier));
    // A blank tier is treated like an absent one and keeps the default; any other text must match
    // one of the two names exactly, case included.
    if (!trimmed.empty()) {
      if (trimmed != "community" && trimmed != "affiliations") {
        return refused(400, "community.bad_tier",
                       "tier " + trimmed + " is not one of \"community\", \"affiliations\"");
      }
      tier = trimmed;
    }
  }
  std::vector<std::string> others;
  for (const auto& entry : body.members) {
    const std::string key(base::trim_unicode_white(entry));
    if (key.empty()) return malformed_body("members must be non-empty federation key ids");
    // Naming oneself is harmless, since the founder is seated anyway. With owner "a", the members
    // ["a", " b ", "b"] leave only "b" in the list.
    if (key == caller.owner_key_id) continue;
    if (std::find(others.begin(), others.end(), key) == others.end()) others.push_back(key);
  }
  // Any other person stops the founding, since they would be on the record without having signed
  // it. The list is built only to name those keys in the refusal.
  if (!others.empty()) {
    std::string joined;
    for (const auto& key : others) joined += (joined.empty() ? "" : ", ") + key;
    return routes::families::family_refusal(
        409, "membership.founding_member_unsigned",
        "A group is founded by you alone. Invite the others once it exists.",
        "POST /v1/communities: " + joined +
            " would be founding members without signing the founding record "
            "(membership_founding_member_unsigned) \u2014 found the room alone, then POST "
            "/v1/communities/{id}/invites for each");
  }
  // Absent and blank both mean founder_only. Other text is kept as trimmed, and it is this string,
  // not the parsed form, that goes into the record.
  std::string protocol = "founder_only";
  if (body.consensus_protocol) {
    const std::string trimmed(base::trim_unicode_white(*body.consensus_protocol));
    if (!trimmed.empty()) protocol = trimmed;
  }
  const auto parsed = parse_room_protocol(protocol);
  if (!parsed) {
    return refused(400, "community.bad_consensus_protocol",
                   protocol +
                       " is not one of founder_only, unanimous, majority, quorum:M/N (a "
                       "strict majority, 2M > N)");
  }
  // A new room has one member and a quorum's N has to equal the roster size, so quorum:1/1 is the
  // only quorum accepted here. For example, quorum:2/3 parses as a valid protocol but is refused
  // because its N is 3.
  if (parsed->kind == RoomProtocol::Kind::kQuorum && parsed->n != 1) {
    return refused(400, "community.bad_consensus_protocol",
                   protocol + " names " + std::to_string(parsed->n) +
                       " member(s) but the room is founded with 1 \u2014 a quorum's N is its "
                       "roster size");
  }
  auto author_or = author_signer(context, caller);
  if (auto* refusal = std::get_if<http::Response>(&author_or)) return std::move(*refusal);
  const AuthorSigner& author = std::get<AuthorSigner>(author_or);

  records::Community community;
  community.community_key_id = fresh_room_id();
  community.community_name = name;
  // One instant serves as both the founding time and the founder's joining time, so the two cannot
  // differ.
  community.founded_at = routes::families::now_to_millis();
  community.members.push_back(
      records::CommunityMember{caller.owner_key_id, community.founded_at, std::string("founder")});
  community.consensus_protocol = protocol;
  // Only the affiliations tier leaves a mark in the record. The plain tier writes no blob, which
  // affiliations_of reads back as false; the key and value here must stay in step with that
  // function.
  if (tier == "affiliations") {
    json::Object blob;
    blob.push_back("cohort_scope", json::Value("affiliations"));
    community.policy_blob = json::Value(std::move(blob));
  }
  records::SignedCommunity signed_room;
  try {
    // The signature covers the community value as it stands now, so every field must be set above
    // this line. A change to `community` between here and put_community would leave the signature
    // not matching the stored record.
    const std::string preimage = records::signing_preimage(codecs::community_value(community));
    const routes::families::HybridB64 signature = routes::families::owner_sign_hybrid(author, preimage);
    signed_room.community = community;
    signed_room.authority_key_id = author.key_id;
    signed_room.scrub_signature_classical = signature.classical;
    signed_room.scrub_signature_pqc = signature.pqc;
  } catch (const std::exception& e) {
    return refused(500, "community.write_failed",
                   std::string("the roster change could not be written: ") + e.what());
  }
  // Kept apart from the signing step so that the message can name put_community. In both cases the
  // request ends before replication is kicked.
  try {
    context.node.directory->put_community(signed_room);
  } catch (const std::exception& e) {
    return refused(
        500, "community.write_failed",
        std::string("the roster change could not be written: put_community: ") + e.what());
  }
  node::replication::kick_replication("community room founded");
  // Reads the room back so that the reply shows what the directory holds. A failed read and a
  // missing room give the same 503; by then the room has been stored, so a client that simply
  // repeats the request would found a second room under a fresh id.
  auto loaded = load_room(context, community.community_key_id);
  auto* found = std::get_if<std::optional<LoadedRoom>>(&loaded);
  if (found == nullptr || !*found) {
    return store_unavailable("the room was written and could not be read back");
  }
  base::log::info(kLogTarget,
                  "communities: room founded \u2014 record signed by the owner's fed-ID",
                  {{"room", community.community_key_id},
                   {"founder", caller.owner_key_id},
                   {"members", std::to_string((*found)->roster.size())},
                   {"tier", tier},
                   {"protocol", protocol}});
  return http::Response::json(201, json::write_compact(room_view(*context.node.directory, **found,
                                                                 caller.owner_key_id, false)));
}

// Shows one room with its details. As load_member_room guards it, a room the caller has left
// answers like an unknown one.
http::Response get_room(const RoomsContext& context, const http::Request& request) {
  auto caller_or = read_caller(context, request);
  if (auto* refusal = std::get_if<http::Response>(&caller_or)) return std::move(*refusal);
  const OwnerCaller& caller = std::get<OwnerCaller>(caller_or);
  const std::string id(request.param("community_id").value_or(""));
  auto room = load_member_room(context, id, caller);
  if (auto* refusal = std::get_if<http::Response>(&room)) return std::move(*refusal);
  return http::Response::json(
      200, json::write_compact(room_view(*context.node.directory, std::get<LoadedRoom>(room),
                                         caller.owner_key_id, true)));
}

// The rooms the caller is an active member of, one page at a time, in ascending id order.
http::Response list_rooms(const RoomsContext& context, const http::Request& request) {
  routes::traces::QueryParams query;
  // The query is checked before the caller, so a malformed query or limit is a 400 even for a
  // request that the gate would refuse.
  if (auto refused = routes::traces::read_query(request.query, query)) return *refused;
  std::optional<std::uint64_t> limit;
  if (auto text = query.get("limit")) {
    // Text that is no number is refused, while a number out of range is accepted and clamped
    // further down.
    limit = unsigned_decimal(*text);
    if (!limit) {
      json::Object body;
      body.push_back("error", json::Value("Failed to deserialize query string: limit: invalid "
                                          "digit found in string"));
      return http::Response::json(400, json::write_compact(json::Value(std::move(body))));
    }
  }
  const std::optional<std::string> after = query.get("after");
  auto caller_or = read_caller(context, request);
  if (auto* refusal = std::get_if<http::Response>(&caller_or)) return std::move(*refusal);
  const OwnerCaller& caller = std::get<OwnerCaller>(caller_or);
  const fenra::federation::FederationDirectory& directory = *context.node.directory;

  // std::string's order is the byte-wise order of the ids, a shorter prefix first.
  std::set<std::string> candidates;
  try {
    for (const auto& room : directory.list_communities_for_member(caller.owner_key_id)) {
      candidates.insert(room.community_key_id);
    }
  } catch (const std::exception& e) {
    return store_unavailable(std::string("list_communities_for_member: ") + e.what());
  }
  // Rooms the caller joined by a widening are not in the room records' member lists.
  constexpr std::uint32_t kWideningPage = 500;
  // Starts empty, which asks for the feed from its beginning. The whole feed is walked on every
  // request, because it is not filtered by member; the owner's rows are picked out here.
  std::optional<records::FeedPosition> cursor;
  while (true) {
    std::vector<records::ServedCommunityMembershipWidening> page;
    try {
      page = directory.list_signed_community_membership_widenings_since(cursor, kWideningPage);
    } catch (const std::exception& e) {
      return store_unavailable(
          std::string("list_signed_community_membership_widenings_since: ") + e.what());
    }
    for (const auto& served : page) {
      const auto& row = served.widening.community_membership_widening;
      // A widening only makes the room a candidate. Whether the caller is still a member is
      // decided later from the active roster.
      if (row.member_key_id == caller.owner_key_id) candidates.insert(row.community_key_id);
    }
    // A page shorter than asked for is the last one. With 1000 rows the loop reads 500, 500 and
    // then an empty page, and this test also keeps page.back() from being reached on an empty
    // page.
    if (page.size() < kWideningPage) break;
    const auto& last = page.back();
    const auto& row = last.widening.community_membership_widening;
    // The feed's position: admission instant, then room, member and effective instant.
    cursor = records::FeedPosition{last.admitted_at,
                                   row.community_key_id + "\n" + row.member_key_id + "\n" +
                                       base::format_rfc3339_offset(row.effective_at)};
  }

  // Without a limit a page holds 100 rooms. A given limit is forced into 1 to 500, so 0 becomes 1
  // and 9000 becomes 500; a size of at least 1 also guarantees that last_listed is set whenever a
  // page is full.
  const std::uint64_t size = !limit ? 100 : std::clamp<std::uint64_t>(*limit, 1, 500);
  json::Array listed;
  std::optional<std::string> last_listed;
  std::optional<std::string> resume;
  for (const std::string& id : candidates) {
    // Strictly greater, so the room named by `after` is not repeated. It is only compared, never
    // looked up: paging goes on even if that room is gone.
    if (after && id <= *after) continue;
    auto loaded = load_room(context, id);
    if (auto* refusal = std::get_if<http::Response>(&loaded)) return std::move(*refusal);
    const auto& room = std::get<std::optional<LoadedRoom>>(loaded);
    // A candidate whose record is absent is passed over without an error, and so is one whose
    // active roster no longer names the caller. Neither takes up a place on the page.
    if (!room) continue;
    bool member = false;
    for (const auto& entry : room->roster) member = member || entry.key_id == caller.owner_key_id;
    if (!member) continue;
    // Tested only once a further room has proved listable, so `resume` appears only if there is
    // more to show. With size 2 and rooms a, b, c the reply lists a and b with resume "b"; with
    // just a and b the loop runs out and resume is null.
    if (listed.size() >= size) {
      resume = last_listed;
      break;
    }
    listed.push_back(room_view(directory, *room, caller.owner_key_id, false));
    last_listed = id;
  }
  json::Object reply;
  // Taken before the array is moved into the reply. It is the number of rooms on this page, not
  // the number the caller belongs to.
  const double total = static_cast<double>(listed.size());
  reply.push_back("communities", json::Value(std::move(listed)));
  reply.push_back("total", json::Value(total));
  reply.push_back("resume", resume ? json::Value(*resume) : json::Value(nullptr));
  return http::Response::json(200, json::write_compact(json::Value(std::move(reply))));
}

}  // namespace

// Parses the stored protocol text exactly, with no trimming and no folding of case, so callers
// trim first. Anything unknown gives nullopt, and each caller decides what that means.
std::optional<RoomProtocol> parse_room_protocol(std::string_view text) {
  if (text == "founder_only") return RoomProtocol{RoomProtocol::Kind::kFounderOnly};
  if (text == "unanimous") return RoomProtocol{RoomProtocol::Kind::kUnanimous};
  if (text == "majority") return RoomProtocol{RoomProtocol::Kind::kMajority};
  constexpr std::string_view kPrefix = "quorum:";
  if (!text.starts_with(kPrefix)) return std::nullopt;
  text.remove_prefix(kPrefix.size());
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto m = unsigned_decimal(text.substr(0, slash));
  const auto n = unsigned_decimal(text.substr(slash + 1));
  if (!m || !n) return std::nullopt;
  // Requires 1 <= M <= N and a strict majority, N < 2M: 2/3 passes since 3 < 4, while 2/4 fails
  // since 4 >= 4. The bound of 2^63 on M has to come before the last test, because it keeps 2 * M
  // from wrapping around.
  if (*m < 1 || *m > *n || *m >= (std::uint64_t{1} << 63) || *n >= 2 * *m) return std::nullopt;
  return RoomProtocol{RoomProtocol::Kind::kQuorum, *m, *n};
}

// Keeps the order of the roster. A row without a role is shown as "member", the same default that
// room_view uses for its role groups.
json::Value room_members_json(const std::vector<records::CommunityMember>& roster) {
  json::Array members;
  for (const auto& entry : roster) {
    json::Object member;
    member.push_back("joined_at", json::Value(routes::families::timestamp_text(entry.joined_at)));
    member.push_back("key_id", json::Value(entry.key_id));
    member.push_back("role", json::Value(entry.role.value_or("member")));
    members.push_back(json::Value(std::move(member)));
  }
  return json::Value(std::move(members));
}

// Builds the JSON of a room for one viewer. Keys are added in ascending name order in both shapes,
// which is why `details` is tested in two places; a new field belongs at its sorted position.
// Failures of the detail lookups are absorbed here, so a caller needs no handling for them.
json::Value room_view(const fenra::federation::FederationDirectory& directory, const LoadedRoom& room,
                      std::string_view owner_key_id, bool details) {
  const records::Community& community = room.community;
  const std::string tier = room.affiliations ? "affiliations" : "community";
  json::Value members = room_members_json(room.roster);
  // Groups key ids by role, with the roles in ascending order because the map sorts them; within a
  // role the roster order is kept.
  std::map<std::string, json::Array> roles;
  std::optional<json::Value> my_role;
  for (const auto& entry : room.roster) {
    const std::string role = entry.role.value_or("member");
    // The first roster row of the owner decides. If the owner is not on the roster, my_role is
    // null.
    if (!my_role && entry.key_id == owner_key_id) my_role = json::Value(role);
    roles[role].push_back(json::Value(entry.key_id));
  }
  json::Object roles_object;
  for (auto& [role, keys] : roles) roles_object.push_back(role, json::Value(std::move(keys)));
  json::Object view;
  view.push_back("cohort_scope", json::Value(tier));
  view.push_back("community_id", json::Value(community.community_key_id));
  view.push_back("consensus_protocol", json::Value(community.consensus_protocol));
  view.push_back("founded_at", json::Value(routes::families::timestamp_text(community.founded_at)));
  view.push_back(
      "kind",
      json::Value(community.community_key_id.starts_with("chat:pair:v1:") ? "pair" : "room"));
  view.push_back("member_count", json::Value(static_cast<double>(room.roster.size())));
  view.push_back("members", std::move(members));
  if (details) {
    // The moderate duty's appointees, as the admission core names them; a directory that
    // cannot say shows none (the view still answers).
    json::Array moderators;
    try {
      for (const std::string& key : fenra::federation::admission::duty_holders_for_community(
               directory, community.community_key_id, "moderate")) {
        moderators.push_back(json::Value(key));
      }
    } catch (const std::exception&) {
      // Drops names already collected before the failure, so the list is either complete or empty
      // and never partial.
      moderators = json::Array();
    }
    view.push_back("moderators", json::Value(std::move(moderators)));
  }
  view.push_back("my_role", my_role ? std::move(*my_role) : json::Value(nullptr));
  view.push_back("name", json::Value(community.community_name));
  if (details) {
    // Both counts start at 0 and each has its own try, so one failing lookup does not cost the
    // other its number. A 0 can therefore mean either no rows or an unreadable list.
    std::size_t revocations = 0, widenings = 0;
    try {
      revocations =
          directory.list_community_membership_revocations_for(community.community_key_id).size();
    } catch (const std::exception&) {
      // A detail that cannot be read shows its empty value; the view still answers.
    }
    view.push_back("revocations", json::Value(static_cast<double>(revocations)));
    view.push_back("roles", json::Value(std::move(roles_object)));
    view.push_back("tier", json::Value(tier));
    try {
      widenings =
          directory.list_community_membership_widenings_for(community.community_key_id).size();
    } catch (const std::exception&) {
    }
    view.push_back("widenings", json::Value(static_cast<double>(widenings)));
  } else {
    view.push_back("roles", json::Value(std::move(roles_object)));
    view.push_back("tier", json::Value(tier));
  }
  return json::Value(std::move(view));
}

http::Router communities_router(const node::NodeRouterParts& parts) {
  // Without a certificate store no room route is registered at all, and the caller receives an
  // empty router.
  if (!parts.cert_store) return {};
  // One constant context is shared by all handlers, including those added by the three calls at
  // the end; each holder keeps it alive.
  auto context = std::make_shared<const RoomsContext>(
      RoomsContext{HouseholdContext::of(parts), node::conformance::plane_reader(parts)});
  http::Router router;
  // The listing reads every widening row of the directory and one room per listed room.
  router.route(
      "/v1/communities", "GET",
      [context](const http::Request& request) { return list_rooms(*context, request); },
      http::Run::kBlocking);
  // Founding signs with both halves of the owner's key and writes the directory.
  router.post(
      "/v1/communities",
      [context](const http::Request& request) { return create_room(*context, request); },
      http::Run::kBlocking);
  // The view reads the session, the room, its roster and its details from the directory.
  router.route(
      "/v1/communities/{community_id}", "GET",
      [context](const http::Request& request) { return get_room(*context, request); },
      http::Run::kBlocking);
  add_room_invite_routes(router, context);
  add_room_roster_routes(router, context);
  add_room_change_routes(router, context);
  return router;
}

}  // namespace fenra::server::routes::communities
