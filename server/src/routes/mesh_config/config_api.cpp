/*
 * Serves the configuration rows through five blocking handlers that share one immutable state. A
 * request passes the gates first, then its key and body are checked, and the configuration plane
 * is read or written last. Refusals travel as the Response side of a variant or as a filled
 * optional, and a handler returns at the first one it meets. The writing handlers signal the wake
 * after the plane call has returned without an exception, so a failed write signals nothing.
 */
#include "routes/mesh_config/config_api.hpp"

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "node/sign_in/gate.hpp"
#include "node/sign_in/refusal.hpp"
#include "node/sign_in/store.hpp"
#include "node/sign_in/verify.hpp"
#include "node/signer.hpp"
#include "node/context.hpp"
#include "node/config_plane/config_plane.hpp"
#include "node/config_plane/reconcile.hpp"
#include "node/config_plane/setting_rules.hpp"
#include "node/conformance/delegation_check.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/server/error.hpp"
#include "routes/mesh_config/request_body.hpp"
#include "routes/traces/query.hpp"

namespace fenra::server::routes::mesh_config {

namespace {

namespace json = base::json;
using node::config_plane::ConfigEntry;
using node::config_plane::ConfigScope;
using node::config_plane::ConfigValue;

constexpr std::string_view kTarget = "fenra_server::config_api";
constexpr std::string_view kUnowned =
    "this node has no responsible party (owner-binding) \u2014 config refused; an unowned node "
    "serves cleartext from the canonical root only (VR 3.2 / VR 1.13.5). Claim ownership first "
    "via POST /v1/setup/root.";

using Gated = std::variant<http::Response, node::sign_in::AuthenticatedCaller>;

// Owner binding first (an unowned node refuses before any bearer is read), then the owner's
// full-access session. Nothing is kept between requests.
Gated config_gates(const http::Request& request, const ConfigApiState& state) {
  // The owner binding is looked up by this id, so it has to be resolved first. A failure answers
  // 503 and not 403, which keeps an unresolved identity apart from an unowned node.
  std::string node_key_id;
  try {
    node_key_id = node::config_plane::node_federation_key_id(*state.plane);
  } catch (const std::exception& e) {
    return node::sign_in::json_error(503, "resolve node identity: " + failure_text(e));
  }
  if (!node::sign_in::resolve_node_owner(state.owners, node_key_id)) return node::sign_in::json_error(403, kUnowned);
  // The result is passed on unchanged: a refusal, or the caller whose `wa_id` and `delegation` the
  // write handlers use.
  return node::sign_in::require_owner_session(request, state.certs.get(),
                                     "config management requires the owner (SYSTEM_ADMIN) role");
}

// An empty text counts as blank, since the loop finds nothing to reject. The six ASCII whitespace
// characters are compared directly, so the result does not depend on the locale.
bool blank(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  }
  return true;
}

// A value the key's setting cannot hold: 400 naming the key, the value and what is expected.
std::optional<http::Response> refuse_value(std::string_view key, const ConfigValue& value) {
  if (auto misfit = node::config_plane::setting_misfit(key, value)) {
    return node::sign_in::json_error(400, node::config_plane::refusal_text(*misfit));
  }
  return std::nullopt;
}

// The key checks the writes share: a refusal, or none.
std::optional<http::Response> refuse_key(std::string_view key) {
  // Blank keys are caught first to get their own message; for the rest the text of the thrown
  // NodeError becomes the 400 body.
  if (blank(key)) return node::sign_in::json_error(400, "config key must not be empty");
  try {
    node::config_plane::validate_config_key(key);
  } catch (const NodeError& e) {
    return node::sign_in::json_error(400, e.what());
  }
  return std::nullopt;
}

// The decoded POST body; `scope` stays Local when the body leaves it out.
struct SetRequest {
  std::string key;
  ConfigValue value;
  ConfigScope scope = ConfigScope::Local;
};

SetRequest read_set_request(std::string_view body) {
  // The members are addressed by position below (0 key, 1 value, 2 scope), so the array order and
  // the indexes must change together. The first two are dereferenced without a test and rely on
  // the reader having filled them.
  std::array<BodyMember, 3> members{{{"key", {}}, {"value", {}}, {"scope", {}}}};
  read_body_members(body, members, 2, "struct SetConfigRequest");
  SetRequest out;
  // A key given as 5 throws with the text "invalid type: 5, expected a string for `key`".
  if (!members[0].value->is_string()) {
    throw NodeError("invalid type: " + json::write_compact(*members[0].value) +
                    ", expected a string for `key`");
  }
  out.key = members[0].value->as_string();
  out.value = ConfigValue::read(*members[1].value);
  // An absent scope keeps the default; a present one is left to read_config_scope to judge.
  if (members[2].value) out.scope = node::config_plane::read_config_scope(*members[2].value);
  return out;
}

// The decoded PUT body. The key comes from the path, and the reason goes to the log, not into the
// written row.
struct UpdateRequest {
  ConfigValue value;
  std::optional<std::string> reason;
};

UpdateRequest read_update_request(std::string_view body) {
  // Position 0 is the value, which is dereferenced untested; position 1 is the reason, which may
  // be missing.
  std::array<BodyMember, 2> members{{{"value", {}}, {"reason", {}}}};
  read_body_members(body, members, 1, "struct UpdateConfigRequest");
  UpdateRequest out;
  out.value = ConfigValue::read(*members[0].value);
  // An explicit null counts as no reason, while another non-string value throws.
  if (members[1].value && !members[1].value->is_null()) {
    if (!members[1].value->is_string()) {
      throw NodeError("invalid type: " + json::write_compact(*members[1].value) +
                      ", expected a string for `reason`");
    }
    out.reason = members[1].value->as_string();
  }
  return out;
}

// Call this after write_config_entry has returned; signalled earlier, the reconcile loop could run
// before the row exists.
void wake(const ConfigApiState& state) {
  if (state.wake) state.wake->notify();
}

// A missing parameter becomes the empty string, which PUT and DELETE refuse as blank and GET looks
// up like another key.
std::string path_key(const http::Request& request) {
  return std::string(request.param("key").value_or(""));
}

http::Response get_config(const http::Request& request, const ConfigApiState& state) {
  auto gated = config_gates(request, state);
  if (auto* refused = std::get_if<http::Response>(&gated)) return std::move(*refused);
  // The key is looked up as received: a key no row can have simply has no row.
  const std::string key = path_key(request);
  // Declared outside the try so that a failed read (500) and a missing row (404) stay separate
  // answers.
  std::optional<ConfigEntry> entry;
  try {
    entry = node::config_plane::read_config_value(*state.plane, key);
  } catch (const std::exception& e) {
    return node::sign_in::json_error(500, "get config: " + failure_text(e));
  }
  // The key is quoted as a JSON string, so quotes and control characters inside it arrive escaped
  // in the message.
  if (!entry)
    return node::sign_in::json_error(404, "no config for key " + json::write_compact(json::Value(key)));
  return http::Response::json(200, node::config_plane::config_entry_json(*entry));
}

http::Response list_config(const http::Request& request, const ConfigApiState& state) {
  auto gated = config_gates(request, state);
  if (auto* refused = std::get_if<http::Response>(&gated)) return std::move(*refused);
  routes::traces::QueryParams query;
  if (auto refused = routes::traces::read_query(request.query, query)) return std::move(*refused);
  // The map iterates in ascending key order, which fixes the order of the members in the answer.
  std::map<std::string, ConfigEntry> rows;
  try {
    rows = node::config_plane::config_snapshot(*state.plane, query.get("prefix").value_or(""));
  } catch (const std::exception& e) {
    return node::sign_in::json_error(500, "list config: " + failure_text(e));
  }
  // The object is assembled as text because config_entry_json already yields rendered JSON;
  // putting it through a string value would quote it a second time.
  std::string body = "{";
  for (const auto& [key, entry] : rows) {
    // The body starts as one character, so a larger size means a member precedes this one and a
    // comma is due. No rows give {}, and keys a and b give {"a":...,"b":...}.
    if (body.size() > 1) body += ',';
    body += json::write_compact(json::Value(key));
    body += ':';
    body += node::config_plane::config_entry_json(entry);
  }
  body += '}';
  return http::Response::json(200, std::move(body));
}

// Gates and the delegation check of a write: the caller, or the refusal.
Gated write_gates(const http::Request& request, const ConfigApiState& state) {
  auto gated = config_gates(request, state);
  // A refusal from config_gates skips this block and is returned as it came; the delegation check
  // needs an admitted caller.
  if (auto* caller = std::get_if<node::sign_in::AuthenticatedCaller>(&gated)) {
    if (auto denied = node::conformance::delegation_denied_response(
            caller->delegation, node::conformance::DelegatedAction::ConfigWrite)) {
      return std::move(*denied);
    }
  }
  return gated;
}

http::Response set_config(const http::Request& request, const ConfigApiState& state) {
  auto gated = write_gates(request, state);
  if (auto* refused = std::get_if<http::Response>(&gated)) return std::move(*refused);
  // This refers into `gated`, which must stay alive and unmoved until the write has used `wa_id`.
  const auto& caller = std::get<node::sign_in::AuthenticatedCaller>(gated);
  SetRequest body;
  try {
    body = read_set_request(request.body);
  } catch (const base::Error& e) {
    return node::sign_in::json_error(400, "bad request: " + std::string(e.what()));
  }
  // The key goes first because the value is judged against the setting that the key names.
  if (auto refused = refuse_key(body.key)) return std::move(*refused);
  if (auto refused = refuse_value(body.key, body.value)) return std::move(*refused);
  ConfigEntry written;
  try {
    written = node::config_plane::write_config_entry(*state.plane, body.key, body.value, caller.wa_id,
                                               body.scope);
  } catch (const std::exception& e) {
    return node::sign_in::json_error(500, "set config: " + failure_text(e));
  }
  wake(state);
  return http::Response::json(200, node::config_plane::config_entry_json(written));
}

http::Response put_config(const http::Request& request, const ConfigApiState& state) {
  auto gated = write_gates(request, state);
  if (auto* refused = std::get_if<http::Response>(&gated)) return std::move(*refused);
  const auto& caller = std::get<node::sign_in::AuthenticatedCaller>(gated);
  const std::string key = path_key(request);
  // The key is judged before the body: a bad key with a bad body is refused for the key.
  if (auto refused = refuse_key(key)) return std::move(*refused);
  UpdateRequest body;
  try {
    body = read_update_request(request.body);
  } catch (const base::Error& e) {
    return node::sign_in::json_error(400, "bad request: " + std::string(e.what()));
  }
  if (auto refused = refuse_value(key, body.value)) return std::move(*refused);
  ConfigEntry written;
  try {
    // A PUT always writes the local scope; the identity scope is set through POST.
    written = node::config_plane::write_config_entry(*state.plane, key, body.value, caller.wa_id,
                                               ConfigScope::Local);
  } catch (const std::exception& e) {
    return node::sign_in::json_error(500, "set config: " + failure_text(e));
  }
  // Logged after the write succeeded, so a reason in the log belongs to a row that was written.
  if (body.reason) {
    base::log::info(kTarget, "config upsert (PUT /v1/config/{key})",
                    {{"key", key}, {"reason", *body.reason}});
  }
  wake(state);
  return http::Response::json(200, node::config_plane::config_entry_json(written));
}

http::Response delete_config(const http::Request& request, const ConfigApiState& state) {
  auto gated = write_gates(request, state);
  if (auto* refused = std::get_if<http::Response>(&gated)) return std::move(*refused);
  const auto& caller = std::get<node::sign_in::AuthenticatedCaller>(gated);
  const std::string key = path_key(request);
  if (auto refused = refuse_key(key)) return std::move(*refused);
  try {
    // The deletion row keeps the scope of the row it ends; an absent key deletes as local and
    // still adds a version.
    const std::optional<ConfigEntry> current = node::config_plane::read_config_value(*state.plane, key);
    const ConfigScope scope = current ? current->scope : ConfigScope::Local;
    // The default-constructed value marks the deletion. It skips refuse_value, so a key whose
    // setting demands some type can still be deleted.
    node::config_plane::write_config_entry(*state.plane, key, ConfigValue(), caller.wa_id, scope);
  } catch (const std::exception& e) {
    return node::sign_in::json_error(500, "delete config: " + failure_text(e));
  }
  wake(state);
  // The answer is a fixed object and not the written entry, and it is the same 200 whether or not
  // the key had a row.
  json::Object answer;
  answer.push_back("key", key);
  answer.push_back("status", "deleted");
  return http::Response::json(200, json::write_compact(json::Value(std::move(answer))));
}

}  // namespace

http::Router config_api_router(const ConfigApiState& state) {
  // The state is copied once and each route holds a share of it, so the routes outlive the
  // argument.
  auto shared = std::make_shared<const ConfigApiState>(state);
  using Fn = http::Response (*)(const http::Request&, const ConfigApiState&);
  // Adapts a two-argument handler to the router's one-argument form; the handler is captured as a
  // plain function pointer.
  const auto bind = [shared](Fn fn) {
    return [shared, fn](const http::Request& request) { return fn(request, *shared); };
  };
  // Every route scans (and the writes sign): the blocking pool serves them.
  http::Router router;
  router.route("/v1/config", "POST", bind(&set_config), http::Run::kBlocking);
  router.route("/v1/config", "GET", bind(&list_config), http::Run::kBlocking);
  router.route("/v1/config/{key}", "GET", bind(&get_config), http::Run::kBlocking);
  router.route("/v1/config/{key}", "PUT", bind(&put_config), http::Run::kBlocking);
  router.route("/v1/config/{key}", "DELETE", bind(&delete_config), http::Run::kBlocking);
  return router;
}

http::Router config_api_router(const node::NodeRouterParts& parts) {
  if (parts.node.engine == nullptr || parts.node.signer == nullptr) return {};
  ConfigApiState state;
  // The plane is built before the other members because the owner directory is taken from its
  // services.
  state.plane = std::make_shared<const node::config_plane::ConfigPlane>(
      node::config_plane::config_plane_of(*parts.node.engine, parts.node.signer->ed25519));
  state.owners = state.plane->services.directory;
  state.certs = parts.cert_store;
  state.wake = parts.config_wake;
  return config_api_router(state);
}

}  // namespace fenra::server::routes::mesh_config
