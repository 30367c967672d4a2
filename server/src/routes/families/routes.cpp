/*
 * Answers the calls that list, show and found households. Every handler first resolves the caller
 * to an owner key, and each later step yields either a value or a finished refusal that is
 * returned as it stands. Reads take the household together with its active roster and render both
 * through the shared view, while founding validates the body, signs a one-member record, stores it
 * and reads it back for the reply. The handlers share one immutable context and keep no state
 * between requests.
 */
#include "routes/families/routes.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <stdexcept>

#include "node/replication/replication_kick.hpp"
#include "node/context.hpp"
#include "fenra/base/text.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/family.hpp"
#include "fenra/crypto/uuid.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/governance/standard_governance.hpp"
#include "fenra/federation/roster/active_rosters.hpp"
#include "fenra/records/hybrid_signature.hpp"
#include "fenra/records/local_signer.hpp"
#include "fenra/records/signed_family.hpp"
#include "fenra/records/signing_value.hpp"
#include "routes/families/caller.hpp"
#include "routes/families/changes.hpp"
#include "routes/families/invites.hpp"
#include "routes/families/rule.hpp"
#include "routes/families/sign.hpp"
#include "routes/families/view.hpp"
#include "routes/traces/query.hpp"

namespace fenra::server::routes::families {

namespace json = base::json;

namespace {

constexpr std::string_view kLogTarget = "fenra_server::family_api";
// Counted in Unicode scalar values after trimming, not in bytes: 200 letters of two UTF-8 bytes
// each still fit.
constexpr std::size_t kNameLimit = 200;

http::Response ok(int status, const json::Value& value) {
  return http::Response::json(status, json::write_compact(value));
}

// Directory failures caught by the handlers here share this one 503 code, so callers put the name
// of the operation at the front of `detail` to tell them apart.
http::Response store_unavailable(std::string detail) {
  return family_refusal(503, "family.store_unavailable", message::kStoreUnavailable, detail);
}

http::Response no_directory() {
  return store_unavailable("lookup_family: this node has no federation directory");
}

// Only the name is required. An absent protocol and a null one both stay nullopt, and an absent
// member list stays empty.
struct CreateBody {
  std::string name;
  std::optional<std::string> consensus_protocol;
  std::vector<std::string> members;
};

// Throws json::ParseError (or base::Error) with the reader's text.
CreateBody read_create_body(std::string_view text) {
  // An empty body is read as an empty object, so it is refused for the missing `name` and not as
  // broken JSON.
  if (text.empty()) text = "{}";
  json::Reader reader(text);
  reader.begin_object();
  CreateBody body;
  std::optional<std::string> name;
  std::set<std::string, std::less<>> seen;
  while (auto key = reader.next_key()) {
    const std::string member(*key);
    // Unknown keys are recorded as well, so a repeated key is refused even when its value would
    // have been skipped.
    if (!seen.insert(member).second) {
      throw std::runtime_error("duplicate field `" + member + "`");
    }
    if (member == "name") {
      name = reader.read_string();
    } else if (member == "consensus_protocol") {
      if (!reader.take_null()) body.consensus_protocol = reader.read_string();
    } else if (member == "members") {
      reader.begin_array();
      while (reader.next_element()) body.members.push_back(reader.read_string());
    } else {
      // The value of an unknown key must still be consumed, or the reader would not stand at the
      // next key.
      reader.skip_value();
    }
  }
  // Runs before the check for the name, so an error raised here is the one reported when both
  // apply.
  reader.finish();
  if (!name) throw std::runtime_error("missing field `name`");
  body.name = std::move(*name);
  return body;
}

// The UUID's 16 raw bytes are written as 32 hex digits without dashes after the prefix.
std::string fresh_family_key_id() {
  return "family:v1:" + base::hex_encode(crypto::random_uuid_v4_bytes());
}

// The order matters: the caller is settled first, and the directory is tested for null before it
// is dereferenced for the lookup.
http::Response get_household(const HouseholdContext& context, const http::Request& request) {
  auto caller = household_caller(request, context, true);
  if (auto* refused = std::get_if<http::Response>(&caller)) return std::move(*refused);
  const auto& owner = std::get<HouseholdCaller>(caller).owner_key_id;
  if (!context.directory) return no_directory();
  const std::string id(request.param("id").value_or(""));
  auto household = visible_household(*context.directory, id, owner);
  if (auto* refused = std::get_if<http::Response>(&household)) return std::move(*refused);
  return ok(200, household_view(*context.directory, std::get<VisibleHousehold>(household), owner));
}

// Returns one page in key order. The query is parsed before the caller is resolved, so a malformed
// `limit` gets its 400 without any directory work.
http::Response list_households(const HouseholdContext& context, const http::Request& request) {
  routes::traces::QueryParams query;
  if (auto refused = routes::traces::read_query(request.query, query)) return *refused;
  std::optional<std::uint64_t> limit;
  if (auto text = query.get("limit")) {
    std::uint64_t value = 0;
    bool valid = !text->empty();
    for (const char c : *text) {
      // The overflow test runs before the multiplication. With 1844674407370955161 read so far, a
      // next digit 5 is accepted and gives UINT64_MAX, while a 6 lowers the bound to
      // 1844674407370955160 and is refused. Signs and spaces fail the digit test.
      if (c < '0' || c > '9' || value > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10) {
        valid = false;
        break;
      }
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (!valid) {
      json::Object body;
      body.push_back("error", json::Value("Failed to deserialize query string: limit: invalid "
                                          "digit found in string"));
      return ok(400, json::Value(std::move(body)));
    }
    limit = value;
  }
  const std::optional<std::string> after = query.get("after");

  auto caller = household_caller(request, context, true);
  if (auto* refused = std::get_if<http::Response>(&caller)) return std::move(*refused);
  const auto& owner = std::get<HouseholdCaller>(caller).owner_key_id;
  if (!context.directory) return no_directory();
  // The households the owner is an active member of, each with the active roster that decided
  // it: one roster fold per household, which both the membership test and the view use (the
  // fold reads the household's whole membership history, so doing it twice doubled the cost of
  // the list).
  struct Listed {
    records::Family family;
    std::vector<records::FamilyMember> roster;
  };
  std::vector<Listed> families;
  try {
    // One instant serves the whole loop, so every household's roster is judged at the same moment.
    const base::Instant now = base::Instant::now();
    for (records::Family& family : context.directory->list_families_for_member(owner)) {
      if (family.family_key_id == kAccordFamilyId) continue;
      // Strictly greater, so the household named by the previous page's `resume` is not shown
      // twice. The test comes before the roster fold, which spares that cost for keys already
      // passed.
      if (after && !(family.family_key_id > *after)) continue;
      std::vector<records::FamilyMember> roster = fenra::federation::roster::active_family_roster(
          *context.directory, family, now, fenra::federation::governance::standard_roster_governance());
      // The directory's listing only proposes households. An owner with no entry in the folded
      // active roster does not get the household listed.
      if (std::none_of(roster.begin(), roster.end(),
                       [&](const records::FamilyMember& m) { return m.key_id == owner; })) {
        continue;
      }
      // The moves come last because the fold and the membership test above still need both values.
      families.push_back({std::move(family), std::move(roster)});
    }
  } catch (const std::exception& e) {
    return store_unavailable(std::string("list_families_for_member_active: ") + e.what());
  }
  // The cut below and the `after` cursor both rely on this order, and it uses the same string
  // comparison as the cursor test.
  std::sort(families.begin(), families.end(), [](const Listed& a, const Listed& b) {
    return a.family.family_key_id < b.family.family_key_id;
  });
  // Without a limit the page is 100. A limit of 0 becomes 1 and 900 becomes 500. Since a page is
  // never zero, `families.back()` below exists whenever there is more to fetch.
  std::size_t page = 100;
  if (limit)
    page = *limit == 0 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(*limit, 500));
  const bool more = families.size() > page;
  if (more) families.resize(page);
  // Taken before dissolved households are skipped, so the cursor moves past them too. A page can
  // therefore hold fewer views than its limit, or none, and still carry a `resume`; the listing
  // ends only when that is null.
  const json::Value resume =
      more ? json::Value(families.back().family.family_key_id) : json::Value(nullptr);
  json::Array views;
  const FamilyAttesters attesters =
      families.empty() ? FamilyAttesters{} : family_attesters(*context.directory);
  for (Listed& listed : families) {
    // A dissolved household shows nobody on its roster, so its owner no longer sees it.
    if (listed.family.dissolved_at) continue;
    views.push_back(household_view(
        attesters, VisibleHousehold{std::move(listed.family), std::move(listed.roster)}, owner));
  }
  json::Object body;
  body.push_back("families", json::Value(std::move(views)));
  body.push_back("resume", resume);
  return ok(200, json::Value(std::move(body)));
}

// Checks run from the body to the rule to the signer, and nothing is written until the record is
// signed, so a refusal up to that point leaves the directory unchanged.
http::Response create_household(const HouseholdContext& context, const http::Request& request) {
  auto resolved = household_caller(request, context, false);
  if (auto* refused = std::get_if<http::Response>(&resolved)) return std::move(*refused);
  const HouseholdCaller& caller = std::get<HouseholdCaller>(resolved);

  CreateBody body;
  try {
    body = read_create_body(request.body);
  } catch (const std::exception& e) {
    return family_refusal(400, "family.bad_request", message::kBadRequest, e.what());
  }
  const std::string name(base::trim_unicode_white(body.name));
  if (name.empty() || base::utf8_scalar_count(name) > kNameLimit) {
    return family_refusal_plain(400, "family.name_empty", message::kNameEmpty);
  }
  std::vector<std::string> others;
  // The caller's own key is set aside here, so naming oneself gets the milder refusal further down
  // and not the one about unsigned founders.
  for (const auto& key : body.members) {
    if (key != caller.owner_key_id) others.push_back(key);
  }
  if (!others.empty()) {
    std::string joined;
    for (const auto& key : others) joined += (joined.empty() ? "" : ", ") + key;
    return family_refusal(409, "membership.founding_member_unsigned",
                          "A group is founded by you alone. Invite the others once it exists.",
                          "POST /v1/families: " + joined +
                              " would be founding members without signing the founding record "
                              "(membership_founding_member_unsigned) \u2014 found the household "
                              "alone, then POST /v1/families/{id}/invites for each");
  }
  // Reached only when every listed key is the caller's own, since any other key has already been
  // refused.
  if (!body.members.empty()) {
    return family_refusal(409, "family.already_member", message::kAlreadyMember,
                          caller.owner_key_id);
  }
  // The roster size is 1 because the founder is alone. Both `majority` and `unanimous` thus become
  // quorum:1/1, and a request for quorum:2/3 is refused.
  auto rule = normalize_consensus_protocol(body.consensus_protocol, 1);
  if (auto* refused = std::get_if<RuleRefusal>(&rule)) {
    return family_refusal(400, "family.bad_consensus_protocol", message::kBadConsensusProtocol,
                          refused->text);
  }
  auto author = household_author_signer(request, context, caller);
  if (auto* refused = std::get_if<http::Response>(&author)) return std::move(*refused);

  records::Family family;
  family.family_key_id = fresh_family_key_id();
  family.family_name = name;
  // Read once and used again as the founder's join time, so the two stamps in the signed record
  // are equal.
  family.founded_at = now_to_millis();
  family.members.push_back(
      records::FamilyMember{caller.owner_key_id, family.founded_at, std::string("founder")});
  family.consensus_protocol = std::get<std::string>(rule);
  // Every field must be set before this call. The signature covers the record as it is now, and
  // the signed result carries its own copy, so a later change to `family` would not reach the
  // directory.
  auto signed_family = sign_family_record(family, std::get<AuthorSigner>(author));
  if (auto* failed = std::get_if<std::string>(&signed_family)) {
    return family_refusal(403, "family.author_signer_unavailable",
                          message::kAuthorSignerUnavailable, *failed);
  }
  if (!context.directory)
    return store_unavailable("put_family: this node has no federation directory");
  try {
    context.directory->put_family(std::get<records::SignedFamily>(signed_family));
  } catch (const std::exception& e) {
    return store_unavailable(std::string("put_family: ") + e.what());
  }
  base::log::info(kLogTarget, "family: created",
                  {{"family", family.family_key_id}, {"founder", caller.owner_key_id}});
  // Comes after the put has succeeded, so replication is not woken for a household that was not
  // stored.
  node::replication::kick_replication("family:create");
  // The reply is built from what the directory now holds, not from the local record, so it passes
  // the same visibility check and shows the same fields as a later GET.
  auto household = visible_household(*context.directory, family.family_key_id, caller.owner_key_id);
  if (auto* refused = std::get_if<http::Response>(&household)) return std::move(*refused);
  return ok(201, household_view(*context.directory, std::get<VisibleHousehold>(household),
                                caller.owner_key_id));
}

}  // namespace

// Without a certificate store the group registers no routes at all. Each handler holds a share of
// the context, which therefore lives as long as the router's handlers do.
http::Router families_router(const node::NodeRouterParts& parts) {
  if (!parts.cert_store) return {};
  auto context = std::make_shared<const HouseholdContext>(HouseholdContext::of(parts));
  http::Router router;
  router.get("/v1/families", [context](const http::Request& request) {
    return list_households(*context, request);
  });
  // Creation signs with both halves of the owner's key (ML-DSA-65 is slow) and writes the
  // directory: it runs on the blocking pool.
  router.post(
      "/v1/families",
      [context](const http::Request& request) { return create_household(*context, request); },
      http::Run::kBlocking);
  router.get("/v1/families/{id}",
             [context](const http::Request& request) { return get_household(*context, request); });
  add_household_change_routes(router, context);
  add_household_invite_routes(router, context);
  return router;
}

}  // namespace fenra::server::routes::families
