/*
 * Decides who may act on a household and under which rule, and turns failures into the families'
 * JSON refusals. resolve_caller checks the session and finds this node's owner; household_caller
 * wraps its failure as a response. governed_household chains that with visible_household and
 * household_rule and stops at the first refusal. Signing is a separate step:
 * household_author_signer passes the resolved caller to session_owner_signer, which checks the
 * session anew before it asks folder_owner_signer for the signer.
 */
#include "routes/families/caller.hpp"

#include <stdexcept>

#include "node/sign_in/gate.hpp"
#include "node/sign_in/store.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/text.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/local_signer.hpp"
#include "node/owner_gate.hpp"

namespace fenra::server::routes::families {

namespace {

// One leading plus is allowed, so `+3` gives 3; blanks, a minus sign and empty text give nullopt.
std::optional<std::uint64_t> unsigned_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, because unsigned arithmetic would wrap silently. With value
    // 1844674407370955161 the digit 5 still fits and gives 18446744073709551615, the largest
    // 64-bit number, while the digit 6 lowers the bound to 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::string quoted(std::string_view text) {
  std::string out;
  base::json::write_string(text, out);
  return out;
}

// Writes the members by hand in ascending name order, each value escaped. Here `error` carries the
// message and `reason_id` the id, while a drive refusal repeats the id in `error`.
http::Response family_refusal(int status, std::string_view reason_id, std::string_view message,
                              std::string_view detail) {
  std::string body = "{\"detail\":";
  base::json::write_string(detail, body);
  body += ",\"error\":";
  base::json::write_string(message, body);
  body += ",\"reason_id\":";
  base::json::write_string(reason_id, body);
  body.push_back('}');
  return http::Response::json(status, std::move(body));
}

http::Response family_refusal_plain(int status, std::string_view reason_id,
                                    std::string_view message) {
  return family_refusal(status, reason_id, message, message);
}

// With m = 2 and n = 3 the detail begins `this family is quorum:2/3` and asks for 2 cosigners. The
// `{id}` goes out as it stands, since no family id is passed in.
http::Response family_quorum_pending_refusal(std::uint64_t m, std::uint64_t n) {
  return family_refusal(409, "family.quorum_pending", message::kQuorumPending,
                        "this family is quorum:" + std::to_string(m) + "/" + std::to_string(n) +
                            " \u2014 POST /v1/families/{id}/changes/envelope, have " +
                            std::to_string(m) + " member(s) cosign, then assemble");
}

http::Response family_not_a_member_refusal(std::string_view key_id) {
  return family_refusal(404, "family.not_a_member", message::kNotAMember, key_id);
}

// The owner returned is the one bound to this node: once the gate has passed the session,
// node_key_id() gives the key by which node_owner() is asked. The bearer is kept in the result
// because session_owner_signer checks it again later.
std::variant<HouseholdCaller, CallerFailureOf> resolve_caller(const http::Request& request,
                                                              const HouseholdContext& context,
                                                              bool allow_delegated) {
  // Only the kind of refusal matters here: each surface over households words its own.
  node::OwnerGateRefusals refusals;
  refusals.store_failed.status = 503;
  if (!allow_delegated) refusals.delegated = node::OwnerRefusal{};
  refusals.empty_bearer = node::EmptyBearer::kUnknownSession;
  auto gated = node::owner_gate(request, context.cert_store.get(), refusals);
  if (const auto* refused = std::get_if<node::OwnerGateRefused>(&gated)) {
    switch (refused->step) {
      case node::OwnerGateStep::kStoreFailed:
        return CallerFailureOf{CallerFailure::kStore, refused->text};
      case node::OwnerGateStep::kDelegated:
        return CallerFailureOf{CallerFailure::kDelegated, {}};
      case node::OwnerGateStep::kNotOwner:
        return CallerFailureOf{CallerFailure::kNotOwner, {}};
      // A missing bearer, a missing store and an invalid session all end as kUnauthenticated, a
      // 401, whereas a store that failed gives 503 through kStore.
      case node::OwnerGateStep::kNoBearer:
      case node::OwnerGateStep::kNoStore:
      case node::OwnerGateStep::kInvalidSession:
        break;
    }
    return CallerFailureOf{CallerFailure::kUnauthenticated, {}};
  }
  std::string bearer = std::move(std::get<node::OwnerSession>(gated).bearer);
  std::string node_key_id;
  try {
    node_key_id = context.node_key_id();
  } catch (const std::exception& e) {
    return CallerFailureOf{CallerFailure::kStore,
                           std::string("derive this node's key id: ") + e.what()};
  }
  std::optional<std::string> owner = context.node_owner(node_key_id);
  // A node without an owner is a kind of its own, though caller_refusal answers it with the same
  // 403 as a session that is not the owner's.
  if (!owner) return CallerFailureOf{CallerFailure::kUnowned, {}};
  return HouseholdCaller{std::move(*owner), std::move(node_key_id), bearer};
}

http::Response caller_refusal(const CallerFailureOf& failure) {
  switch (failure.kind) {
    case CallerFailure::kUnauthenticated:
      return family_refusal_plain(401, "family.owner_session_required",
                                  message::kOwnerSessionRequired);
    case CallerFailure::kNotOwner:
    case CallerFailure::kUnowned:
      return family_refusal_plain(403, "family.owner_session_required",
                                  message::kOwnerSessionRequired);
    case CallerFailure::kDelegated:
      return family_refusal_plain(403, "family.delegate_may_not_author",
                                  message::kDelegateMayNotAuthor);
    // Leaves the switch for the 503 below. This is the only kind whose text reaches the client, as
    // the detail; the others send a fixed message.
    case CallerFailure::kStore:
      break;
  }
  return family_refusal(503, "family.store_unavailable", message::kStoreUnavailable, failure.text);
}

std::variant<HouseholdCaller, http::Response> household_caller(const http::Request& request,
                                                               const HouseholdContext& context,
                                                               bool allow_delegated) {
  auto resolved = resolve_caller(request, context, allow_delegated);
  if (auto* failure = std::get_if<CallerFailureOf>(&resolved)) return caller_refusal(*failure);
  return std::move(std::get<HouseholdCaller>(resolved));
}

// An unknown id, the accord family and a family the viewer is not in all give the same 404, so a
// stranger cannot learn from it that a family exists. The roster comes back with the family, so
// later steps can use the very one on which membership was decided.
std::variant<VisibleHousehold, http::Response> visible_household(
    const fenra::federation::FederationDirectory& directory, std::string_view family_id,
    std::string_view viewer_key_id) {
  const auto not_found = [] {
    return family_refusal_plain(404, "family.not_found", message::kNotFound);
  };
  // Tested before the lookup, so the answer does not depend on what the directory holds or whether
  // it can be read.
  if (family_id == kAccordFamilyId) return not_found();
  std::optional<records::Family> family;
  try {
    family = directory.lookup_family(family_id);
  } catch (const std::exception& e) {
    return family_refusal(503, "family.store_unavailable", message::kStoreUnavailable,
                          std::string("lookup_family: ") + e.what());
  }
  if (!family) return not_found();
  std::vector<records::FamilyMember> roster;
  try {
    roster = directory.active_family_members(family_id);
  } catch (const std::exception& e) {
    return family_refusal(503, "family.store_unavailable", message::kStoreUnavailable,
                          std::string("active_members: ") + e.what());
  }
  bool member = false;
  for (const auto& entry : roster) member = member || entry.key_id == viewer_key_id;
  if (!member) return not_found();
  return VisibleHousehold{std::move(*family), std::move(roster)};
}

// Accepts founder_only or a quorum of more than half. For `quorum:2/3`, 3 - 2 = 1 is less than 2
// and passes; for `quorum:2/4`, 4 - 2 = 2 is not and is refused. The test m <= n comes first
// because the unsigned n - m would wrap otherwise. Malformed text and a quorum that is too small
// share the same 400.
std::variant<HouseholdRule, http::Response> household_rule(std::string_view protocol) {
  if (protocol == "founder_only") return HouseholdRule{true, 0, 0};
  if (auto quorum = parse_quorum_rule(protocol)) {
    const auto [m, n] = *quorum;
    // n < 2m written so that it cannot overflow.
    if (m >= 1 && m <= n && n - m < m) return HouseholdRule{false, m, n};
  }
  return family_refusal(
      400, "family.bad_consensus_protocol", message::kBadConsensusProtocol,
      "this family carries " + quoted(protocol) + ", which this node cannot govern");
}

// Membership is checked before the rule, so only a member can get the refusal that quotes the
// protocol. Delegated sessions are not allowed here. The caller is moved into the result only at
// the end, after its owner_key_id has served as the viewer.
std::variant<GovernedHousehold, http::Response> governed_household(const http::Request& request,
                                                                   const HouseholdContext& context,
                                                                   std::string_view family_id) {
  auto caller = household_caller(request, context, false);
  if (auto* refused = std::get_if<http::Response>(&caller)) return std::move(*refused);
  auto& resolved = std::get<HouseholdCaller>(caller);
  // The pointer is dereferenced in the next step, so a node without a directory has to be answered
  // here.
  if (!context.directory) {
    return family_refusal(503, "family.store_unavailable", message::kStoreUnavailable,
                          "lookup_family: this node has no federation directory");
  }
  auto household = visible_household(*context.directory, family_id, resolved.owner_key_id);
  if (auto* refused = std::get_if<http::Response>(&household)) return std::move(*refused);
  auto& visible = std::get<VisibleHousehold>(household);
  auto rule = household_rule(visible.family.consensus_protocol);
  if (auto* refused = std::get_if<http::Response>(&rule)) return std::move(*refused);
  return GovernedHousehold{std::move(resolved), std::move(visible), std::get<HouseholdRule>(rule)};
}

// On failure it returns text for the refusal's detail and a flag that is set only for a delegated
// session; household_author_signer picks its reason id by that flag.
std::variant<AuthorSigner, OwnerSignerFailure> session_owner_signer(const HouseholdContext& context,
                                                                    std::string_view bearer,
                                                                    std::string_view owner_key_id,
                                                                    std::string_view node_key_id) {
  const auto failed = [](std::string text) { return OwnerSignerFailure{false, std::move(text)}; };
  const std::string not_owner =
      "signed in, but not as this node's owner \u2014 signing as the owner is the owner's own act";
  // The session is looked at again: it may have ended since the caller was resolved.
  node::OwnerGateRefusals refusals;
  refusals.store_failed = {503, {}, {}, "identity store unavailable: "};
  refusals.invalid_session.text =
      "not signed in \u2014 an owner session is required to sign as the owner";
  refusals.delegated =
      node::OwnerRefusal{0, {}, {}, "a delegated session cannot sign as the owner"};
  refusals.not_owner.text = not_owner;
  refusals.empty_bearer = node::EmptyBearer::kUnknownSession;
  auto session = node::owner_gate_of_bearer(bearer, context.cert_store.get(), refusals);
  if (const auto* refused = std::get_if<node::OwnerGateRefused>(&session)) {
    return OwnerSignerFailure{refused->step == node::OwnerGateStep::kDelegated, refused->text};
  }
  // Only the presence of an owner is tested here; the signer is asked for by the owner_key_id
  // passed in.
  if (!context.node_owner(node_key_id)) {
    return failed(
        "this node is not claimed, so it has no owner to sign as \u2014 a background loop's "
        "authority IS the owner binding, and there is not one yet");
  }
  auto signer = folder_owner_signer(context, owner_key_id);
  if (auto* text = std::get_if<std::string>(&signer)) {
    // kFolderNotOwner is a marker and not a message, so it is exchanged for the sentence the gate
    // uses when the session is not the owner's. Other texts pass through unchanged.
    return failed(*text == kFolderNotOwner ? not_owner : std::move(*text));
  }
  return std::move(std::get<AuthorSigner>(signer));
}

std::variant<AuthorSigner, http::Response> household_author_signer(const http::Request& /*request*/,
                                                                   const HouseholdContext& context,
                                                                   const HouseholdCaller& caller) {
  auto signer =
      session_owner_signer(context, caller.bearer, caller.owner_key_id, caller.node_key_id);
  if (auto* failure = std::get_if<OwnerSignerFailure>(&signer)) {
    if (failure->delegated) {
      return family_refusal_plain(403, "family.delegate_may_not_author",
                                  message::kDelegateMayNotAuthor);
    }
    return family_refusal(403, "family.author_signer_unavailable",
                          message::kAuthorSignerUnavailable, failure->text);
  }
  return std::move(std::get<AuthorSigner>(signer));
}

// `quorum:2/3` gives (2, 3). The split is at the first slash, so `quorum:2/3/4` fails on the slash
// left in `3/4`. Whether the numbers make sense is left to household_rule: `quorum:5/2` parses
// here and is refused there.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_quorum_rule(std::string_view text) {
  constexpr std::string_view kPrefix = "quorum:";
  if (!text.starts_with(kPrefix)) return std::nullopt;
  text.remove_prefix(kPrefix.size());
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto m = unsigned_decimal(text.substr(0, slash));
  const auto n = unsigned_decimal(text.substr(slash + 1));
  if (!m || !n) return std::nullopt;
  return std::make_pair(*m, *n);
}

// The limit of 64 counts Unicode scalars and not bytes, so 64 two-byte letters pass although they
// take 128 bytes. White space at either end refuses the name instead of being trimmed; inside the
// name it is allowed.
bool is_valid_role_name(std::string_view role) {
  if (role.empty() || base::utf8_scalar_count(role) > 64) return false;
  return base::leading_unicode_white(role) == 0 && base::trailing_unicode_white(role) == 0;
}

// Counts exact matches of `founder` only; a member without a role adds nothing.
std::size_t count_founders(const std::vector<records::FamilyMember>& roster) {
  std::size_t count = 0;
  for (const auto& member : roster) count += member.role && *member.role == "founder" ? 1 : 0;
  return count;
}

}  // namespace fenra::server::routes::families
