/*
 * Serves the invitation routes of a household: it signs a proposal to join, lists the household's
 * invitations and withdraws one. Handlers run as a chain of steps that yield either a value or a
 * finished refusal, and the first refusal is returned as it is. Nothing is kept here between
 * requests; households and invitations are read afresh through the shared context. Inviting leaves
 * the roster alone. Seating happens in the listing, where a founder's request turns accepted
 * invitations into members, rewraps for them and then reads the household again so that the answer
 * shows the result.
 */
#include "routes/families/invites.hpp"

#include <set>
#include <stdexcept>

#include "node/replication/replication_kick.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/base/text.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "routes/families/caller.hpp"
#include "routes/families/rewrap.hpp"
#include "routes/self/invites/invitations.hpp"

namespace fenra::server::routes::families {

namespace json = base::json;

namespace {

constexpr std::string_view kLogTarget = "fenra_server::family_api";

// Null gives the same empty result as a member left out of the object form; a value of another
// kind is left to the reader to refuse.
std::optional<std::string> optional_text(json::Reader& reader) {
  if (reader.take_null()) return std::nullopt;
  return reader.read_string();
}

// No range is applied here: zero or a huge number passes through, and household_invite hands it to
// check_invite_expiry to be judged.
std::optional<std::uint64_t> optional_days(json::Reader& reader) {
  if (reader.take_null()) return std::nullopt;
  return reader.read_integer<std::uint64_t>();
}

}  // namespace

// The object form, or the three values as an array in their order. Throws the reader's error,
// its position appended.
AddRequest read_add_request(std::string_view text) {
  // An empty body is read as an object without members, so the caller is told that `key_id` is
  // missing instead of getting a syntax error.
  if (text.empty()) text = "{}";
  json::Reader reader(text, json::ReaderOptions{true});
  AddRequest body;
  if (reader.peek() == json::Token::Array) {
    reader.begin_array("struct AddRequest");
    // All three values, in their order: a shorter array names none of the missing ones.
    const auto element = [&](int index) {
      // `index` equals the number of elements already read, so the message gives the real length:
      // `["k"]` passes element(0), fails at element(1) and reports "invalid length 1".
      if (!reader.next_element()) {
        throw reader.error("invalid length " + std::to_string(index) +
                           ", expected struct AddRequest with 3 elements");
      }
    };
    // Optional values still need their place in the array form: `["k", null, null]` means the same
    // as `{"key_id": "k"}`.
    element(0);
    body.key_id = reader.read_string();
    element(1);
    body.role = optional_text(reader);
    element(2);
    body.expires_in_days = optional_days(reader);
    reader.end_array();
    reader.finish();
    return body;
  }
  reader.begin_object("struct AddRequest");
  std::optional<std::string> key_id;
  // Holds unknown names as well as the three known ones, so an ignored member that appears twice
  // is refused too.
  std::set<std::string, std::less<>> seen;
  while (auto key = reader.next_key()) {
    const std::string member(*key);
    if (!seen.insert(member).second) throw reader.error("duplicate field `" + member + "`");
    if (member == "key_id") {
      key_id = reader.read_string();
    } else if (member == "role") {
      body.role = optional_text(reader);
    } else if (member == "expires_in_days") {
      body.expires_in_days = optional_days(reader);
    } else {
      // The value of an unknown member has to be consumed, or the next next_key() would start in
      // the middle of it.
      reader.skip_value();
    }
  }
  // The separate optional tells an absent key from an empty one: `{"key_id": ""}` gets past this
  // check and is left to the later lookup.
  if (!key_id) throw reader.error("missing field `key_id`");
  reader.finish();
  body.key_id = std::move(*key_id);
  return body;
}

namespace {

// The founder rule: the first active-roster entry with the caller's key id is a founder.
bool is_founder(const std::vector<records::FamilyMember>& roster, std::string_view key_id) {
  // The comparison is exact, and an entry without a role is unequal to "founder". A key that is
  // not on the roster at all ends in false.
  for (const auto& entry : roster) {
    if (entry.key_id == key_id) return entry.role == std::optional<std::string>("founder");
  }
  return false;
}

// The keys alone, with duplicate entries merged, in the form group_invitations takes them.
std::set<std::string, std::less<>> roster_keys(const std::vector<records::FamilyMember>& roster) {
  std::set<std::string, std::less<>> keys;
  for (const auto& entry : roster) keys.insert(entry.key_id);
  return keys;
}

// Checks run from the request itself towards the signature: household, body, role, founder rule,
// roster, directory, expiry, and only then the signer and the Engine. A request refused on its
// content therefore never gets as far as asking for a signer.
http::Response household_invite(const HouseholdContext& context, const http::Request& request) {
  const std::string id(request.param("id").value_or(""));
  auto governed_or = governed_household(request, context, id);
  if (auto* refused = std::get_if<http::Response>(&governed_or)) return std::move(*refused);
  // A reference into `governed_or`, which must stay alive and unmoved until the handler returns.
  const GovernedHousehold& governed = std::get<GovernedHousehold>(governed_or);

  AddRequest body;
  try {
    body = read_add_request(request.body);
  } catch (const std::exception& e) {
    return family_refusal(400, "family.bad_request", message::kBadRequest, e.what());
  }
  // Only an absent or null role becomes "member"; an empty string is kept and has to pass
  // is_valid_role_name like other text.
  const std::string role = body.role.value_or("member");
  if (!is_valid_role_name(role)) {
    return family_refusal_plain(400, "family.bad_role", message::kBadRole);
  }
  // The test uses the owner's key, not the key of the node the request came through. Under another
  // rule it is skipped, and passing governed_household is enough.
  if (governed.rule.founder_only &&
      !is_founder(governed.household.roster, governed.caller.owner_key_id)) {
    return family_refusal(403, "family.not_authorized", message::kNotAuthorized,
                          "founder_only: only a founder of this family may change its roster");
  }
  // Compares with the roster only; an invitation already open for the same key is not looked for
  // here.
  for (const auto& entry : governed.household.roster) {
    if (entry.key_id == body.key_id) {
      return family_refusal(409, "family.already_member", message::kAlreadyMember, body.key_id);
    }
  }
  // Two outcomes are kept apart: a key the directory does not know is the request's fault (400),
  // while a lookup that throws is the store's (503).
  try {
    if (!context.directory->lookup_public_key(body.key_id)) {
      return family_refusal(400, "family.unknown_member_key", message::kUnknownMemberKey,
                            body.key_id);
    }
  } catch (const std::exception& e) {
    return family_refusal(503, "family.store_unavailable", message::kStoreUnavailable,
                          std::string("lookup_public_key: ") + e.what());
  }
  auto expiry = routes::self::invites::check_invite_expiry(body.expires_in_days);
  if (auto* refused = std::get_if<http::Response>(&expiry)) return std::move(*refused);
  auto author_or = household_author_signer(request, context, governed.caller);
  if (auto* refused = std::get_if<http::Response>(&author_or)) return std::move(*refused);
  // Tested before the membership services are put together, since signing the proposal needs the
  // Engine.
  if (context.engine == nullptr) {
    return routes::self::invites::membership_other_refusal("this server has no Engine to sign the proposal");
  }
  auto proposal = routes::self::invites::propose_membership(
      routes::self::invites::membership_services(context), routes::self::invites::GroupKind::family, id, body.key_id, role,
      std::get<base::Instant>(expiry), std::get<AuthorSigner>(author_or));
  if (auto* failed = std::get_if<routes::self::invites::MembershipError>(&proposal))
    return routes::self::invites::membership_refusal(*failed);
  const records::Attestation& row = std::get<records::Attestation>(proposal);
  base::log::info(kLogTarget,
                  "family: invitation sent \u2014 the invitee joins only on their own acceptance",
                  {{"family", id}, {"invitee", body.key_id}, {"proposal", row.attestation_id}});
  // The invitee answers on their own node, so the proposal has to travel there first. The kick
  // follows the successful proposal; a failed one has already returned above.
  node::replication::kick_replication("family:invite");
  return routes::self::invites::invitation_created_response(routes::self::invites::GroupKind::family, id, row, body.key_id,
                                              role);
}

http::Response household_invites(const HouseholdContext& context, const http::Request& request) {
  const std::string id(request.param("id").value_or(""));
  auto caller_or = household_caller(request, context, true);
  if (auto* refused = std::get_if<http::Response>(&caller_or)) return std::move(*refused);
  const HouseholdCaller& caller = std::get<HouseholdCaller>(caller_or);
  if (!context.directory) {
    return family_refusal(503, "family.store_unavailable", message::kStoreUnavailable,
                          "lookup_family: this node has no federation directory");
  }
  auto household_or = visible_household(*context.directory, id, caller.owner_key_id);
  if (auto* refused = std::get_if<http::Response>(&household_or)) return std::move(*refused);
  // Held as a modifiable value, not a reference, because it is replaced by a fresh reading once
  // somebody has been seated.
  VisibleHousehold household = std::move(std::get<VisibleHousehold>(household_or));
  auto listed = routes::self::invites::group_invitations(*context.directory, routes::self::invites::GroupKind::family, id,
                                           roster_keys(household.roster));
  if (auto* error = std::get_if<std::string>(&listed)) {
    return family_refusal(503, "family.store_unavailable", message::kStoreUnavailable, *error);
  }
  auto invitations = std::move(std::get<std::vector<routes::self::invites::GroupInvitation>>(listed));

  std::vector<std::string> seated;
  // With nothing accepted there is nobody to seat, so an ordinary listing does not try to open a
  // signer.
  const bool any_accepted = std::any_of(invitations.begin(), invitations.end(),
                                        [](const auto& i) { return i.state == "accepted"; });
  // Unless every condition holds, `seated` stays empty and the request remains a plain listing, so
  // members who are not founders still get their answer.
  if (any_accepted && household.family.consensus_protocol == "founder_only" &&
      is_founder(household.roster, caller.owner_key_id) && context.engine != nullptr) {
    // A delegated session or an unopenable identity seats nobody and is no refusal here.
    auto signer =
        session_owner_signer(context, caller.bearer, caller.owner_key_id, caller.node_key_id);
    if (auto* author = std::get_if<AuthorSigner>(&signer)) {
      seated = routes::self::invites::seat_accepted_invitee(routes::self::invites::membership_services(context), invitations,
                                              *author, {caller.owner_key_id, caller.node_key_id});
    }
  }
  // One result for each newly seated member, stored under that member's key id; a listing that
  // seats nobody leaves the object empty.
  json::Object rewraps;
  for (const auto& member : seated) {
    rewraps.push_back(member,
                      rewrap_household_for_member(context.engine, context.directory, id, member));
  }
  // Roster and invitations were read before the seating, so both are read again, and the second
  // listing is given the new roster's keys. If nobody was seated, the first reading still holds
  // and a second scan is spared.
  if (!seated.empty()) {
    auto again = visible_household(*context.directory, id, caller.owner_key_id);
    if (auto* refused = std::get_if<http::Response>(&again)) return std::move(*refused);
    household = std::move(std::get<VisibleHousehold>(again));
    listed = routes::self::invites::group_invitations(*context.directory, routes::self::invites::GroupKind::family, id,
                                        roster_keys(household.roster));
    if (auto* error = std::get_if<std::string>(&listed)) {
      return family_refusal(503, "family.store_unavailable", message::kStoreUnavailable, *error);
    }
    invitations = std::move(std::get<std::vector<routes::self::invites::GroupInvitation>>(listed));
  }
  json::Array views;
  for (const auto& invitation : invitations) views.push_back(routes::self::invites::invitation_view(invitation));
  json::Array seated_now;
  for (const auto& member : seated) seated_now.push_back(json::Value(member));
  // The four members are present in every successful answer: with nobody seated, `seated_now` is
  // an empty array and `dek_rewrap` an empty object.
  json::Object body;
  body.push_back("family_id", json::Value(id));
  body.push_back("invites", json::Value(std::move(views)));
  body.push_back("seated_now", json::Value(std::move(seated_now)));
  body.push_back("dek_rewrap", json::Value(std::move(rewraps)));
  return http::Response::json(200, json::write_compact(json::Value(std::move(body))));
}

// Unlike the invite handler, this one does not consult the founder rule. The household id and
// group kind go to withdraw_invitation along with the proposal id, and its response is returned
// unchanged.
http::Response withdraw_household_invite(const HouseholdContext& context,
                                         const http::Request& request) {
  const std::string id(request.param("id").value_or(""));
  const std::string proposal_id(request.param("proposal_id").value_or(""));
  auto governed_or = governed_household(request, context, id);
  if (auto* refused = std::get_if<http::Response>(&governed_or)) return std::move(*refused);
  const GovernedHousehold& governed = std::get<GovernedHousehold>(governed_or);
  auto author_or = household_author_signer(request, context, governed.caller);
  if (auto* refused = std::get_if<http::Response>(&author_or)) return std::move(*refused);
  // Has to come before the call below, which dereferences the Engine to reach its services.
  if (context.engine == nullptr) {
    return routes::self::invites::membership_refusal_response(403, "membership.signer_unavailable",
                                                routes::self::invites::message::kSignerUnavailable,
                                                "this server has no Engine to sign the withdrawal");
  }
  return routes::self::invites::withdraw_invitation(context.engine->parts().services, *context.directory,
                                      proposal_id, routes::self::invites::GroupKind::family, id,
                                      std::get<AuthorSigner>(author_or));
}

}  // namespace

// The handlers capture the shared pointer by value, so the context lives as long as the router
// keeps them.
void add_household_invite_routes(http::Router& router,
                                 std::shared_ptr<const HouseholdContext> context) {
  // Each of them signs (ML-DSA-65 is slow) or scans the directory's feed: the blocking pool.
  const auto invite = [context](const http::Request& request) {
    return household_invite(*context, request);
  };
  // Both paths share one handler, so a POST to /members also only proposes and adds nobody to the
  // roster directly.
  router.post("/v1/families/{id}/invites", invite, http::Run::kBlocking);
  router.post("/v1/families/{id}/members", invite, http::Run::kBlocking);
  router.route(
      "/v1/families/{id}/invites", "GET",
      [context](const http::Request& request) { return household_invites(*context, request); },
      http::Run::kBlocking);
  router.route(
      "/v1/families/{id}/invites/{proposal_id}", "DELETE",
      [context](const http::Request& request) {
        return withdraw_household_invite(*context, request);
      },
      http::Run::kBlocking);
}

}  // namespace fenra::server::routes::families
