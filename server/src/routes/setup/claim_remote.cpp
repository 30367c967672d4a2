/*
 * Claims a node for the user whose signing seeds live here, by signing an owner-binding and
 * posting it to the target's setup route. claim_remote runs the gates, reads the body, loads the
 * user's signer and hands a TargetLeg to claim_target; only after the target accepts does
 * apply_claim admit its key, record the binding in the local directory and add its seed to the
 * configuration. Errors before the target accepts are answered as refusals, while later ones are
 * logged and turn local_directory_updated false. The network is reached through the exchange
 * function in the state, which curl_exchange supplies.
 */
#include "routes/setup/claim_remote.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "routes/accord/accord_object.hpp"
#include "node/identity/owner_signer.hpp"
#include "node/sign_in/refusal.hpp"
#include "node/replication/replication_kick.hpp"
#include "node/sign_in/store.hpp"
#include "node/sign_in/verify.hpp"
#include "node/owner/owner_repairs.hpp"
#include "node/signer.hpp"
#include "node/context.hpp"
#include "node/config_plane/config_plane.hpp"
#include "node/conformance/delegation_check.hpp"
#include "node/consent/consent_stance.hpp"
#include "routes/federation/peers/node_code.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/base/text.hpp"
#include "fenra/codecs/signed_key_record.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/local_signer.hpp"
#include "fenra/records/signed_key_record.hpp"
#include "fenra/server/config.hpp"
#include "routes/self/identity/key_gate.hpp"
#include "node/owner_gate.hpp"
#include "node/sign_in/claim_pin.hpp"
#include "routes/setup/owner_binding.hpp"
#include "node/identity/user_identity.hpp"
#include "node/reconcile_nudge.hpp"
#include "node/trust_root/acceptance.hpp"

namespace fenra::server::routes::setup {

namespace {

namespace json = base::json;
constexpr std::string_view kTarget = "fenra_server::claim_remote";
constexpr std::string_view kSelfKeyRecordPath = "/v1/federation/self-key-record";

// The request as read, before trimming: claim_remote trims the cohort scope and the OAuth pair
// itself. The optional members keep absent apart from empty, because an absent one is not written
// into the target's body.
struct ClaimRemoteRequest {
  std::string node_code;
  std::string claim_pin;
  std::string cohort_scope;
  std::optional<std::string> target_url;
  std::optional<std::string> owner_password;
  std::optional<std::string> owner_username;
  std::optional<std::string> owner_oauth_provider;
  std::optional<std::string> owner_oauth_external_id;
};

// Absent and null both give none. A value of another type, such as 5, throws instead of being
// dropped, and claim_remote turns that into a 400.
std::optional<std::string> optional_text(const json::Value& object, std::string_view name) {
  const json::Value* v = object.find(name);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string()) {
    throw std::runtime_error("invalid type: " + json::write_compact(*v) +
                             ", expected a string for `" + std::string(name) + "`");
  }
  return v->as_string();
}

// The separate find tells a missing member from one that is null, so each gets its own message. An
// empty string passes.
std::string required_text(const json::Value& object, std::string_view name) {
  if (object.find(name) == nullptr) {
    throw std::runtime_error("missing field `" + std::string(name) + "`");
  }
  auto text = optional_text(object, name);
  if (!text) {
    throw std::runtime_error("invalid type: null, expected a string for `" + std::string(name) +
                             "`");
  }
  return std::move(*text);
}

// Throws std::runtime_error with the reader's description (a repeated member among them).
ClaimRemoteRequest read_request(std::string_view body) {
  // Members are read in a fixed order, so a body with several faults reports the first of them.
  // Members with other names are not looked at here.
  const json::Value value = routes::accord::parse_strict(body);
  if (!value.is_object()) {
    throw std::runtime_error("invalid type: " + json::write_compact(value) +
                             ", expected struct ClaimRemoteRequest");
  }
  ClaimRemoteRequest out;
  out.node_code = required_text(value, "node_code");
  out.claim_pin = required_text(value, "claim_pin");
  out.cohort_scope = required_text(value, "cohort_scope");
  out.target_url = optional_text(value, "target_url");
  out.owner_password = optional_text(value, "owner_password");
  out.owner_username = optional_text(value, "owner_username");
  out.owner_oauth_provider = optional_text(value, "owner_oauth_provider");
  out.owner_oauth_external_id = optional_text(value, "owner_oauth_external_id");
  return out;
}

std::string trimmed(std::string_view text) { return std::string(base::trim_unicode_white(text)); }

http::Response refuse(int status, std::string_view reason, std::string_view message) {
  return node::sign_in::auth_refused_response(status, reason, message);
}

// The owner gate: a bearer session of the owner role with full access.
std::variant<node::sign_in::AuthenticatedCaller, http::Response> owner_session(
    const ClaimRemoteState& state, const http::Request& request) {
  // Used only when the node already has an owner; on the first run claim_remote goes on without a
  // session and does not call this.
  auto gated = node::owner_gate(
      request, state.store.get(),
      node::plain_owner_refusals("claim-remote requires the owner (SYSTEM_ADMIN) role"));
  if (const auto* refused = std::get_if<node::OwnerGateRefused>(&gated)) {
    return node::plain_refusal(*refused);
  }
  return std::move(std::get<node::OwnerSession>(gated).caller);
}

// Marks a user without seeds as an ordinary outcome, apart from a failed load, which throws:
// claim_remote answers 503 for the first and 500 for the second.
struct NoIdentity {};
// The responsible user's signer kept at the active alias of the seed folder.
std::variant<UserIdentity, NoIdentity> resolve_user_signer(const ClaimRemoteState& state,
                                                           bool first_run) {
  const std::string alias = routes::auth::read_active_user_alias(state.keys_dir, state.default_alias);
  if (!user_identity_present(state.keys_dir, alias)) return NoIdentity{};
  // A claim that began without a session must not sign for a node that meanwhile has an owner.
  if (first_run && !is_first_run(*state.store)) {
    // The store is asked a second time, just before the seeds are loaded, because first_run was
    // read at the start of the request and another claim may have finished since.
    throw std::runtime_error(
        "this node was claimed while the first-run claim was under way \u2014 sign in as its "
        "owner and claim again");
  }
  return load_user_identity(state.keys_dir, alias);
}

// Keeps the decoded code beside the binding signed for it, so the address and key id used later
// come from the same code that the signature was made for.
struct TargetBinding {
  routes::federation::peers::NodeCode code;
  SignedOwnerBinding binding;
};

// Names the stage at which a claim stopped; target_refusal turns each into a status and a reason
// id. Only Refused fills status and body, since only there did the target answer with an error.
enum class TargetErrorKind { NodeCode, CohortScope, OwnerBinding, NoRoute, Unreachable, Refused };
struct ClaimTargetError {
  TargetErrorKind kind;
  std::string text;
  long status = 0;
  std::string body = {};
};

// Called twice in one claim: by claim_target for the binding sent to the target and by apply_claim
// for the local directory, each time signing anew. Failures come back as a kind and a text, not as
// an exception.
std::variant<TargetBinding, ClaimTargetError> build_claim_owner_binding(
    const std::string& node_code, const std::string& cohort_scope, const UserIdentity& user) {
  TargetBinding out;
  try {
    out.code = routes::federation::peers::parse_node_code(node_code);
  } catch (const std::exception& e) {
    return ClaimTargetError{TargetErrorKind::NodeCode,
                            "decode target NodeCode: " + std::string(e.what())};
  }
  try {
    std::vector<std::string> roles(std::begin(kClaimBindingRoles), std::end(kClaimBindingRoles));
    out.binding = sign_owner_binding(hybrid_signer_of(user.signer), user.minted_key_id,
                                     out.code.key_id, std::move(roles), cohort_scope);
  } catch (const std::exception& e) {
    return ClaimTargetError{TargetErrorKind::OwnerBinding,
                            "build owner-binding: " + std::string(e.what())};
  }
  return out;
}

// Lets a path that begins with a slash be appended without doubling it: "box//" becomes "box", and
// a text of slashes alone becomes empty.
std::string without_trailing_slashes(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// What claim_target needs beyond the state and the user. request points at claim_remote's local
// body, so the leg must not outlive that call. base_candidate is a fallback address, used when the
// code carries none.
struct TargetLeg {
  const ClaimRemoteRequest* request;
  std::string cohort;
  std::optional<std::string> base_candidate;
  std::optional<std::pair<std::string, std::string>> oauth_pair;
};

// Returns the target's own answer on success. The checks run before the exchange, so a bad cohort,
// an unreadable code or a missing address costs no network call, and the cohort is tested before
// anything is signed.
std::variant<json::Value, ClaimTargetError> claim_target(const ClaimRemoteState& state,
                                                         const TargetLeg& leg,
                                                         const UserIdentity& user) {
  // 1. Cohort.
  if (leg.cohort != "self" && leg.cohort != "family" && leg.cohort != "community") {
    std::string quoted;
    json::write_string(leg.cohort, quoted);
    // The comparison is exact, so "Self" is refused. "federation" is not accepted either: a
    // binding reaches that scope through the announce route.
    return ClaimTargetError{
        TargetErrorKind::CohortScope,
        "cohort_scope: invalid " + quoted + " \u2014 must be one of self|family|community"};
  }
  // 2. The owner-binding.
  auto built = build_claim_owner_binding(leg.request->node_code, leg.cohort, user);
  if (auto* error = std::get_if<ClaimTargetError>(&built)) return std::move(*error);
  TargetBinding& target = std::get<TargetBinding>(built);
  // 3, 4. Address.
  std::string base;
  // The code's own hint wins over the candidate, and a hint of blanks counts as none. A target_url
  // in the request is therefore used for this call only when the code has no usable hint.
  if (target.code.transport_hint && !trimmed(*target.code.transport_hint).empty()) {
    base = trimmed(*target.code.transport_hint);
  } else if (leg.base_candidate) {
    base = *leg.base_candidate;
  } else {
    return ClaimTargetError{
        TargetErrorKind::NoRoute,
        "target NodeCode carries no transport_hint \u2014 cannot reach the node to claim it"};
  }
  const std::string url = without_trailing_slashes(base) + "/v1/setup/root";
  // 5. The body, members in their order, none written as null.
  json::Object body;
  body.push_back("node_code", json::Value(leg.request->node_code));
  body.push_back("cohort_scope", json::Value(leg.cohort));
  body.push_back("claim_pin", json::Value(leg.request->claim_pin));
  body.push_back("owner_binding", signed_owner_binding_value(target.binding));
  // A non-empty password or username gets this far only in a claim of this very node; claim_remote
  // has refused it for another device.
  if (leg.request->owner_password) {
    body.push_back("owner_password", json::Value(*leg.request->owner_password));
  }
  if (leg.request->owner_username) {
    body.push_back("owner_username", json::Value(*leg.request->owner_username));
  }
  if (leg.oauth_pair) {
    body.push_back("owner_oauth_provider", json::Value(leg.oauth_pair->first));
    body.push_back("owner_oauth_external_id", json::Value(leg.oauth_pair->second));
  }
  // The record is held as text and parsed again, so that it goes into the body as a JSON value and
  // not as a quoted string.
  if (state.self_key_record) {
    try {
      body.push_back("claimer_key_record", routes::accord::parse_strict(*state.self_key_record));
    } catch (const std::exception&) {
      // An unreadable record of our own is not sent; the target claims without it.
    }
  }
  // 6 to 8. The exchange.
  auto reply = state.http(url, json::write_compact(json::Value(std::move(body))));
  // A string in the reply means that no HTTP answer came; an HTTP error status arrives as an
  // HttpReply and is handled next.
  if (auto* failure = std::get_if<std::string>(&reply)) {
    return ClaimTargetError{TargetErrorKind::Unreachable, "reach target node: " + *failure};
  }
  const HttpReply& answer = std::get<HttpReply>(reply);
  // A redirect counts as a refusal too: curl_exchange leaves libcurl's default of not following
  // one, so a 302 ends here with its body.
  if (answer.status < 200 || answer.status > 299) {
    return ClaimTargetError{
        TargetErrorKind::Refused,
        "target rejected the claim (HTTP " + std::to_string(answer.status) + "): " + answer.body,
        answer.status, answer.body};
  }
  // The target has accepted by now, so a body that is not JSON must not turn the claim into a
  // failure. It becomes null, and claim_remote reports it under "target".
  try {
    return json::parse_bytes(answer.body);
  } catch (const std::exception&) {
    return json::Value();
  }
}

// Failures on this side get claim.* reason ids, and an unreachable target is a 502. A refusal by
// the target itself leaves the switch and is translated below, with its status and reason added as
// extra members.
http::Response target_refusal(const ClaimTargetError& error) {
  const std::string message = "claim-remote failed: " + error.text;
  switch (error.kind) {
    case TargetErrorKind::NodeCode:
      return refuse(400, "claim.node_code_invalid", message);
    case TargetErrorKind::CohortScope:
      return refuse(400, "claim.cohort_invalid", message);
    case TargetErrorKind::OwnerBinding:
      return refuse(500, "claim.binding_unsigned", message);
    case TargetErrorKind::NoRoute:
      return refuse(400, "claim.no_route",
                    "this node code carries no address this device can reach, and it is not "
                    "this device \u2014 scan the code on the same network as the new device, or "
                    "give its address");
    case TargetErrorKind::Unreachable:
      return refuse(502, "claim.target_unreachable", message);
    case TargetErrorKind::Refused:
      break;
  }
  std::optional<std::string> target_reason;
  try {
    // The body comes from another node and may be anything. A parse failure, or a reason_id that
    // is not a string, leaves the reason empty, and then the status decides.
    const json::Value body = json::parse_bytes(error.body);
    if (const json::Value* reason = body.is_object() ? body.find("reason_id") : nullptr;
        reason != nullptr && reason->is_string()) {
      target_reason = reason->as_string();
    }
  } catch (const std::exception&) {
  }
  // The target's status is passed on as it came. One outside 100 to 999, such as 0, has no place
  // in an HTTP answer and becomes 502.
  const int status =
      error.status >= 100 && error.status <= 999 ? static_cast<int>(error.status) : 502;
  json::Object extra;
  extra.push_back("target_status", json::Value(static_cast<std::int64_t>(error.status)));
  extra.push_back("target_reason_id", target_reason ? json::Value(*target_reason) : json::Value());
  const json::Value members(std::move(extra));
  // False for any id when the target gave no reason, which is why the status tests below ask for
  // the missing reason themselves.
  const auto is = [&](std::string_view id) { return target_reason && *target_reason == id; };
  if (is("auth.claim.wrong_node")) {
    return node::sign_in::auth_refused_response(
        status, "auth.claim.wrong_node",
        "supplied NodeCode does not match this node's identity \u2014 you may have reached the "
        "wrong node",
        members);
  }
  // A reason from the target outranks its status. Only without one is a plain 401 read as a wrong
  // PIN, and a missing PIN is reported under the same id as an invalid one.
  if (is("auth.claim.pin_invalid") || is("auth.claim.pin_missing") ||
      (!target_reason && status == 401)) {
    return node::sign_in::auth_refused_response(status, "auth.claim.pin_invalid",
                                       "invalid one-time claim PIN", members);
  }
  // A target that is not armed is reported as already claimed, and so is a bare 409. A 409 with
  // some other reason falls through to the general refusal, where target_reason_id still shows it.
  if (is("auth.claim.already_claimed") || is("auth.claim.not_armed") ||
      (!target_reason && status == 409)) {
    return node::sign_in::auth_refused_response(status, "auth.claim.already_claimed",
                                       "root already claimed; first-run setup is closed", members);
  }
  return node::sign_in::auth_refused_response(status, "claim.target_refused", message, members);
}

// The seed "<host>:4242" a claimed target's address gives, or none.
std::optional<std::string> rns_seed_from_url(std::string_view address) {
  // Works by cutting pieces off a view: scheme, path, user part, then port. "me@box:8080/x"
  // becomes "box:8080" and ends as "box:4242"; the address's own port serves the HTTP calls and is
  // dropped.
  std::string_view rest = address;
  if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest.remove_prefix(scheme + 3);
  }
  rest = rest.substr(0, rest.find('/'));
  // The path is already gone here, so an @ inside it cannot be taken for the end of a user part.
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (rest.empty()) return std::nullopt;
  std::string host;
  // A bracketed IPv6 host has colons of its own, so it ends at the closing bracket and not at the
  // first colon, and the brackets are put back before the port is added.
  if (rest.front() == '[') {
    const std::string_view inner = rest.substr(1, rest.find(']') - 1);
    host = "[" + std::string(inner) + "]";
  } else {
    host = std::string(rest.substr(0, rest.find(':')));
  }
  if (host.empty()) return std::string(rest);
  return host + ":4242";
}

// The target's full hybrid key, fetched from the target and checked against the code; the
// failure text, or none once the key is known here.
std::optional<std::string> admit_target_key(const ClaimRemoteState& state,
                                            const routes::federation::peers::NodeCode& code,
                                            const std::optional<std::string>& base) {
  const auto& directory = *state.services.directory;
  try {
    // A key already in the directory needs no fetch and ends the step as a success, even when no
    // address is known.
    if (directory.lookup_public_key(code.key_id)) return std::nullopt;
  } catch (const std::exception&) {
    // An unreadable directory fetches as if the key were unknown.
  }
  // The code does not hold enough to register the key: the full record has to come from the
  // target, so without an address nothing is written.
  if (!base) {
    return std::string(
        "no reachable target URL to fetch the full hybrid key record \u2014 refusing to write "
        "a hybrid-pending bookmark (it could never root over RNS)");
  }
  // Passing no body makes this a GET in curl_exchange.
  const std::string url = without_trailing_slashes(*base) + std::string(kSelfKeyRecordPath);
  auto reply = state.http(url, std::nullopt);
  if (auto* failure = std::get_if<std::string>(&reply)) return "fetch " + url + ": " + *failure;
  const HttpReply& answer = std::get<HttpReply>(reply);
  if (answer.status < 200 || answer.status > 299) {
    return "fetch " + url + ": HTTP " + std::to_string(answer.status) +
           (answer.reason.empty() ? "" : " " + answer.reason);
  }
  records::SignedKeyRecord record;
  try {
    record = codecs::read_signed_key_record_text(base::trim_unicode_white(answer.body));
  } catch (const std::exception& e) {
    return "parse self-key-record from " + url + ": " + e.what();
  }
  // The record comes from whatever answers at the address, while the code is what the request
  // supplied, so the code decides: key id and Ed25519 key must both match before the record is
  // registered.
  if (record.record.key_id != code.key_id) {
    return "self-key-record key_id " + record.record.key_id + " != claimed NodeCode key_id " +
           code.key_id + " (identity substitution?)";
  }
  // Compared as base64 text and not as decoded bytes, so both sides need the same encoding of the
  // key.
  if (record.record.pubkey_ed25519_base64 != code.pubkey_ed25519_base64) {
    return std::string(
        "self-key-record Ed25519 does not match the offered NodeCode Ed25519 (identity "
        "substitution?)");
  }
  // Tested on the fetched record before the gate is called, so a key of this type is not
  // registered here however well it matches the code.
  if (record.record.identity_type == "accord_holder") {
    return std::string(
        "refusing to admit an accord_holder key via claim \u2014 accord holders must go through "
        "the custody-gated POST /v1/accord/holder");
  }
  try {
    // A throw from the gate becomes failure text like the other cases; apply_claim logs it and
    // carries on.
    routes::self::identity::register_federation_key_gated(std::move(record), directory);
  } catch (const std::exception& e) {
    return "register target hybrid key (strict gate): " + std::string(e.what());
  }
  return std::nullopt;
}

// Runs once the binding is stored. The first two steps each have their own try, so a failed heal
// of the owner record does not keep the root acceptance from running, and such failures are logged
// without changing apply_claim's result.
void heal_after_claim(const ClaimRemoteState& state, const UserIdentity& user,
                      const std::string& owner_key_id) {
  try {
    (void)boot::heal_owner_record(state.services);
  } catch (const std::exception& e) {
    base::log::warn(kTarget, "claim-remote: owner registration heal FAILED (non-fatal)",
                    {{"error", e.what()}});
  }
  try {
    // The provider below captures its own copy of the signer, so it does not depend on the
    // lifetime of user.
    const auto signer = user.signer;
    (void)routes::trust_root::owner_root_acceptance(state.services, owner_key_id,
                                            [signer] { return signer; });
  } catch (const std::exception& e) {
    base::log::warn(kTarget, "claim-remote: the owner's root acceptance FAILED (non-fatal)",
                    {{"error", e.what()}});
  }
  // The hook is optional and may be unset; its result is not used.
  if (state.anchor_agent) (void)state.anchor_agent();
}

// False only when reading or writing the configuration throws. No usable seed, no plane, or a seed
// already in the list all count as success, since there is nothing to do.
bool add_bootstrap_seed(const ClaimRemoteState& state, const std::string& address) {
  const std::optional<std::string> seed = rns_seed_from_url(address);
  if (!seed || !state.plane) return true;
  try {
    json::Array peers;
    // An absent entry, or one that is not an array, starts from an empty list. Otherwise the
    // existing peers are taken over first, because the whole list is written back below.
    if (const auto entry = node::config_plane::read_config_value(*state.plane, "net.bootstrap_peers");
        entry && entry->value.kind() == node::config_plane::ConfigValue::Kind::Array) {
      peers = entry->value.to_json().as_array();
    }
    // Keeps repeated claims of one target from adding it twice. The finished seed text is
    // compared, so addresses that differ only in scheme, path or port count as the same peer.
    for (const json::Value& peer : peers) {
      if (peer.is_string() && peer.as_string() == *seed) {
        base::log::debug(kTarget, "claim-remote: target RNS seed already in net.bootstrap_peers",
                         {{"addr", *seed}});
        return true;
      }
    }
    peers.push_back(json::Value(*seed));
    node::config_plane::write_config_entry(*state.plane, "net.bootstrap_peers",
                                     node::config_plane::ConfigValue::read(json::Value(std::move(peers))),
                                     "claim-remote", node::config_plane::ConfigScope::Local);
    base::log::info(kTarget,
                    "claim-remote: added target RNS seed to net.bootstrap_peers (mesh-reachable "
                    "next boot)",
                    {{"addr", *seed}});
    return true;
  } catch (const std::exception& e) {
    base::log::warn(kTarget, "claim-remote: net.bootstrap_peers update FAILED (non-fatal)",
                    {{"addr", *seed}, {"error", e.what()}});
    return false;
  }
}

// What this node's own directory learns of the claimed device; true when every step that ran
// succeeded. Never fails the claim: the target is claimed already.
bool apply_claim(const ClaimRemoteState& state, const UserIdentity& user,
                 const std::string& node_code, const std::string& cohort,
                 const std::optional<std::string>& target_url) {
  // 1. The binding again, for this directory.
  auto built = build_claim_owner_binding(node_code, cohort, user);
  // Without the binding there is nothing to record, so this is the one failure that ends the local
  // work early; the later steps log theirs and go on.
  if (auto* error = std::get_if<ClaimTargetError>(&built)) {
    base::log::warn(kTarget,
                    "claim-remote: could not rebuild target binding for the local directory "
                    "record (non-fatal)",
                    {{"error", error->text}});
    return false;
  }
  const TargetBinding& target = std::get<TargetBinding>(built);
  // 2. A claim of this very node: the first-run claim wrote everything.
  if (target.code.key_id == state.node_key_id) {
    base::log::debug(kTarget,
                     "claim-remote: self-claim \u2014 local directory already updated by "
                     "setup/root",
                     {{"target", target.code.key_id}});
    return true;
  }
  bool updated = true;
  std::optional<std::string> base = target_url;
  if (!base && target.code.transport_hint) base = *target.code.transport_hint;
  // 3. The target's key.
  if (auto failure = admit_target_key(state, target.code, base)) {
    base::log::warn(kTarget, "claim-remote: register target hybrid key locally FAILED (non-fatal)",
                    {{"target", target.code.key_id}, {"error", *failure}});
    // A key that could not be admitted does not stop the attempt to record the binding; it only
    // marks the result as incomplete.
    updated = false;
  }
  // 4, 5. The owner-binding, then the heals.
  try {
    // The heals need the owner's key id, which this call returns, so they come after it. If it
    // throws, the heals and the replication kick are both skipped.
    const PersistedOwnerBinding persisted =
        persist_owner_binding(state.services, target.code.key_id, cohort, target.binding);
    heal_after_claim(state, user, persisted.identity_key_id);
    node::replication::kick_replication("claim applied");
    base::log::info(kTarget,
                    "claim-remote: recorded owner-binding locally (owned-nodes now lists the "
                    "claimed target)",
                    {{"target", target.code.key_id},
                     {"owner", persisted.identity_key_id},
                     {"attestation_id", persisted.attestation_id}});
  } catch (const std::exception& e) {
    base::log::warn(kTarget, "claim-remote: local owner-binding persist FAILED (non-fatal)",
                    {{"target", target.code.key_id}, {"error", e.what()}});
    updated = false;
  }
  // 6. The target's seed for the next start's dial set.
  if (base && !trimmed(*base).empty() && !add_bootstrap_seed(state, trimmed(*base))) {
    // An absent or blank address has no seed to add and leaves the result as it was.
    updated = false;
  }
  return updated;
}

// Tells a claim of this device from a claim of another one, and so decides whether a password is
// accepted, the loopback address is offered and the session members are returned. If the node's
// own ids cannot be worked out the answer is false, the stricter of the two.
bool names_this_node(const ClaimRemoteState& state, const std::string& key_id) {
  if (key_id == state.node_key_id) return true;
  try {
    const std::string federation = engine::federation_key_id_of(state.services);
    const std::vector<std::string> own = node::consent::self_key_ids(federation);
    return std::find(own.begin(), own.end(), key_id) != own.end();
  } catch (const std::exception&) {
    return false;
  }
}

// libcurl takes any return value other than the number of bytes it passed as an error and ends the
// transfer, so the full size * count is returned. One body may arrive in several calls, hence the
// append.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// Called for each header line; those that do not begin with HTTP/ are passed over. The data is not
// null-terminated, so the view is built from the length.
std::size_t collect_status_line(char* data, std::size_t size, std::size_t count, void* out) {
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 404 Not Found\r\n": the phrase after the code.
    const auto code = line.find(' ');
    // In "HTTP/1.1 404 Not Found" the first blank is at index 8 and the second at 12, so the
    // phrase starts at 13. A status line without a phrase leaves the reason empty.
    const auto phrase = code == std::string_view::npos ? code : line.find(' ', code + 1);
    std::string& reason = *static_cast<std::string*>(out);
    // One transfer can bring more than one status line, as with a 100 before the final answer, so
    // each clears the phrase before it and the last one stays.
    reason.clear();
    if (phrase != std::string_view::npos) {
      std::string_view rest = line.substr(phrase + 1);
      while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
      reason = std::string(rest);
    }
  }
  return size * count;
}

}  // namespace

// The returned function makes a new handle for each call and shares only the result of the global
// setup. A string in its result means that no HTTP answer was obtained.
HttpExchange curl_exchange() {
  static std::once_flag init;
  static CURLcode init_result = CURLE_OK;
  // call_once keeps threads from running the global setup together. The result is kept so that a
  // failed setup is reported by each later exchange.
  std::call_once(init, [] { init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return [](const std::string& url,
            const std::optional<std::string>& json_body) -> std::variant<HttpReply, std::string> {
    if (init_result != CURLE_OK) return std::string(curl_easy_strerror(init_result));
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
    if (!easy) return std::string("curl easy handle: out of memory");
    CURL* h = easy.get();
    HttpReply reply;
    char error[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = nullptr;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Keeps libcurl from using signals for its timeouts, which does not suit a process with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    // The address can come from a node code or from the request, so the other schemes libcurl may
    // know, such as file, are turned off.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 10'000L);
    // Covers the whole exchange, connecting included, so a silent target holds the blocking worker
    // for two minutes at most.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 120'000L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &collect_status_line);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &reply.reason);
    if (json_body) {
      headers = curl_slist_append(headers, "Content-Type: application/json");
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
      // libcurl does not copy these bytes, so json_body has to stay alive until the transfer ends.
      // The size is given so that the body is not measured as a C string.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, json_body->data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json_body->size()));
    } else {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    const CURLcode result = curl_easy_perform(h);
    // The handle only points at the header list, so the list is freed after the transfer, and
    // before the early return below so that both outcomes release it.
    curl_slist_free_all(headers);
    if (result != CURLE_OK) {
      // The buffer holds the more precise text but can be left empty; the general text for the
      // code then stands in.
      return std::string(error[0] != 0 ? error : curl_easy_strerror(result));
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
    return reply;
  };
}

http::Response claim_remote(const ClaimRemoteState& state, const http::Request& request) {
  // 1 to 3. First run, else the owner's session and what its delegation permits.
  const bool first_run = is_first_run(*state.store);
  // Without an owner there is no session to ask for, so this branch only logs and goes on. The
  // loopback guard on the router is what limits who gets here.
  if (first_run) {
    base::log::info(kTarget,
                    "claim-remote: first-run (no ROOT) \u2014 claiming without an owner session "
                    "(loopback-only)");
  } else {
    auto gated = owner_session(state, request);
    if (auto* refused = std::get_if<http::Response>(&gated)) return std::move(*refused);
    const auto& caller = std::get<node::sign_in::AuthenticatedCaller>(gated);
    // A delegated owner session passes the gate above; whether it may claim a device is decided
    // here.
    if (auto denied = node::conformance::delegation_denied_response(
            caller.delegation, node::conformance::DelegatedAction::ClaimRemote)) {
      return std::move(*denied);
    }
  }
  // 4. Body.
  ClaimRemoteRequest body;
  try {
    body = read_request(request.body);
  } catch (const std::exception& e) {
    return refuse(400, "claim.bad_request", "bad request: " + std::string(e.what()));
  }
  // 5. The responsible user.
  std::variant<UserIdentity, NoIdentity> resolved;
  try {
    resolved = resolve_user_signer(state, first_run);
  } catch (const std::exception& e) {
    return refuse(500, "claim.signer_unavailable", "resolve user signer: " + std::string(e.what()));
  }
  if (std::holds_alternative<NoIdentity>(resolved)) {
    return refuse(503, "claim.no_identity",
                  "no responsible-user identity yet \u2014 create your federation ID (POST "
                  "/v1/self/identity) before claiming ownership");
  }
  const UserIdentity& user = std::get<UserIdentity>(resolved);
  // 6, 7. The code, and whether it is this node's.
  routes::federation::peers::NodeCode code;
  try {
    // Parsed here to learn whose code it is. claim_target and apply_claim read the same text again
    // when they sign for it.
    code = routes::federation::peers::parse_node_code(body.node_code);
  } catch (const std::exception& e) {
    return refuse(400, "claim.node_code_invalid",
                  "the node code could not be read: " + std::string(e.what()));
  }
  const bool is_self = names_this_node(state, code.key_id);
  // 8. Passwords stay on their device.
  if (!is_self && ((body.owner_password && !body.owner_password->empty()) ||
                   (body.owner_username && !trimmed(*body.owner_username).empty()))) {
    // An empty password or a blank username does not count as one and passes. For this node's own
    // code both members are accepted.
    return refuse(400, "claim.password_not_forwarded",
                  "a password is set only on the device it is typed on; claiming another device "
                  "needs none \u2014 the signed owner-binding is the proof, and the owner signs in "
                  "there with their federation ID");
  }
  // 9. The target leg.
  TargetLeg leg{&body, trimmed(body.cohort_scope), std::nullopt, std::nullopt};
  // An explicit target_url is the first choice and the loopback address the second, the latter for
  // a self-claim only. With neither, claim_target depends on the code's own hint.
  if (body.target_url) {
    leg.base_candidate = *body.target_url;
  } else if (is_self) {
    leg.base_candidate = state.loopback_base;
  }
  // The pair goes out whole or not at all: a provider without an external id, or either one blank,
  // is dropped without an error.
  if (body.owner_oauth_provider && body.owner_oauth_external_id) {
    std::string provider = trimmed(*body.owner_oauth_provider);
    std::string external = trimmed(*body.owner_oauth_external_id);
    if (!provider.empty() && !external.empty()) {
      leg.oauth_pair = std::make_pair(std::move(provider), std::move(external));
    }
  }
  // The remote claim comes before the local writes, so a refusal returns before this directory or
  // its configuration is touched.
  auto answered = claim_target(state, leg, user);
  if (auto* error = std::get_if<ClaimTargetError>(&answered)) return target_refusal(*error);
  json::Value target = std::move(std::get<json::Value>(answered));
  // 10, 11. This directory, then replication.
  const bool updated = apply_claim(state, user, body.node_code, leg.cohort, body.target_url);
  // Runs whatever updated says, since the target is claimed either way.
  node::nudge_replication_reconcile("claim-remote linked the owner's new device");
  // 12. The answer: the owner's session on another device stays there.
  json::Object out;
  if (target.is_object()) {
    for (const auto& [name, value] : target.as_object()) {
      // These four belong to the session at the target and are returned only when the target is
      // this node. For another device they are left out, and the remaining members are passed on
      // in their order.
      if (!is_self && (name == "access_token" || name == "token_type" || name == "expires_in" ||
                       name == "user_id")) {
        continue;
      }
      out.push_back(name, value);
    }
  } else {
    // An answer that is not an object, null included, has no members to copy and is kept whole
    // under one name.
    out.push_back("target", std::move(target));
  }
  // False means that the claim stands at the target while some of this node's own records are
  // incomplete.
  out.push_back("local_directory_updated", json::Value(updated));
  return http::Response::json(200, json::write_compact(json::Value(std::move(out))));
}

// The handler holds the state through a shared const pointer, so copies of the handler use one
// state, which lives as long as any of them.
http::Router claim_remote_router(ClaimRemoteState state) {
  http::Router router;
  auto shared = std::make_shared<const ClaimRemoteState>(std::move(state));
  router.post(
      "/v1/setup/claim-remote",
      [shared](const http::Request& request) { return claim_remote(*shared, request); },
      http::Run::kBlocking);
  // Needed because the first-run path asks for no session. The guard wraps the router as a whole,
  // so a route added above falls under it too.
  return http::with_loopback_guard(std::move(router));
}

// Fills the state from the node's parts and hands it to the overload above. The checks come first
// because signer, engine and configuration are dereferenced below; if a part is absent the router
// stays empty.
http::Router claim_remote_router(const node::NodeRouterParts& parts) {
  if (!parts.cert_store || !parts.node.signer || !parts.node.engine || !parts.node.config) {
    return {};
  }
  ClaimRemoteState state;
  state.node_key_id = parts.node.signer->key_id;
  auto plane = std::make_shared<const node::config_plane::ConfigPlane>(
      node::config_plane::config_plane_of(*parts.node.engine, parts.node.signer->ed25519));
  // Read from the plane before the pointer is moved into the state on the next line, after which
  // plane is null.
  state.services = plane->services;
  state.plane = std::move(plane);
  state.store = parts.cert_store;
  state.keys_dir = parts.node.config->identity_dir / "user";
  state.default_alias = parts.node.config->node_key_id + "-user";
  // The read API on the loopback address: an unspecified listen address is reached there.
  const config::SocketAddress api = parts.node.config->listen_addr.next_port();
  std::string host = api.ip;
  if (host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::") host = "::1";
  // An IPv6 host needs brackets to keep its colons apart from the port: :: with port 8081 gives
  // [::1]:8081 after the scheme.
  state.loopback_base =
      "http://" + (api.v6 ? "[" + host + "]" : host) + ":" + std::to_string(api.port);
  state.self_key_record = parts.self_key_record;
  state.http = curl_exchange();
  // Passed as a function so that heal_after_claim can run this step without knowing the engine,
  // which the closure holds itself.
  state.anchor_agent = [engine = parts.node.engine] {
    return boot::anchor_agent_occurrence(*engine);
  };
  return claim_remote_router(std::move(state));
}

}  // namespace fenra::server::routes::setup
