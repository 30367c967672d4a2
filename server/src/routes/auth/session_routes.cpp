/*
 * Answers four session routes: ending a session, describing its caller, issuing a further token,
 * and a masked hint of who owns the node. Three of the handlers start from raw_bearer_of and work
 * on the token it cuts out; the owner hint reads no token. Handlers that read the certificate
 * store turn AuthStoreError into a 503, so a store that cannot answer is not mistaken for a
 * rejected token. session_routes binds them to their paths and shares the store with the three
 * that need it.
 */
#include "routes/auth/session_routes.hpp"

#include "node/sign_in/refusal.hpp"
#include "node/sign_in/session.hpp"
#include "node/sign_in/store.hpp"
#include "node/sign_in/text.hpp"
#include "node/sign_in/verify.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"

namespace fenra::server::routes::auth {

namespace json = base::json;

namespace {

constexpr std::string_view kBearerPrefix = "Bearer ";
constexpr std::string_view kGrantPrefix = "dgrant:";
// Upper bound on the root rows read for the owner hint; the earliest is picked among the rows
// returned.
constexpr std::int64_t kOwnerHintScan = 1000;

http::Response no_content() { return http::Response{204, {}, {}}; }

std::string store_text(const node::sign_in::AuthStoreError& error) {
  return "store: " + std::string(error.what());
}

}  // namespace

std::optional<std::string_view> raw_bearer_of(const http::Request& request) {
  const auto header = request.header("authorization");
  if (!header) return std::nullopt;
  for (unsigned char c : *header) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  if (!header->starts_with(kBearerPrefix)) return std::nullopt;
  // The result may be empty or start with a space: "Bearer " alone gives an empty token, and a
  // second space after it stays in the token.
  return header->substr(kBearerPrefix.size());
}

// Ends whichever kind of login the token names. The grant prefix is tested first, since a grant is
// removed by its own call and is answered 204 whatever that call finds; a session token must
// verify before it is revoked, else the answer is 401.
http::Response handle_logout(const http::Request& request) {
  const auto token = raw_bearer_of(request);
  if (!token) {
    return node::sign_in::auth_refused_response(401, "auth.session.missing_bearer",
                                 "missing or malformed bearer token");
  }
  if (token->starts_with(kGrantPrefix)) {
    node::sign_in::remove_delegated_grant(*token);
    return no_content();
  }
  // Logout reads no store: the session of a deleted or deactivated identity can still end.
  if (node::sign_in::verify_session_token(*token)) {
    node::sign_in::revoke_session(*token);
    return no_content();
  }
  return node::sign_in::auth_refused_response(401, "auth.session.invalid_token",
                               "not a session token this node minted — nothing to log out");
}

http::Response handle_me(const http::Request& request, const node::sign_in::WaCertStore& store) {
  const auto token = raw_bearer_of(request);
  if (!token) return node::sign_in::json_error(401, "missing or malformed bearer token");
  std::optional<node::sign_in::AuthenticatedCaller> caller;
  try {
    caller = node::sign_in::authenticate_bearer(*token, store);
  } catch (const node::sign_in::AuthStoreError& error) {
    return node::sign_in::json_error(503, store_text(error));
  }
  if (!caller) return node::sign_in::json_error(401, "unknown or inactive session");
  json::Array permissions;
  for (node::sign_in::Permission permission : caller->permissions) {
    permissions.emplace_back(node::sign_in::permission_word(permission));
  }
  json::Object body;
  body.push_back("user_id", caller->wa_id);
  body.push_back("username", caller->name);
  body.push_back("role", node::sign_in::user_role_word(caller->role));
  body.push_back("permissions", json::Value(std::move(permissions)));
  // A constant, because a caller whose session is unknown or inactive was answered 401 above.
  body.push_back("active", true);
  return http::Response::json(200, json::write_compact(json::Value(std::move(body))));
}

http::Response handle_refresh(const http::Request& request, const node::sign_in::WaCertStore& store) {
  const auto token = raw_bearer_of(request);
  // One answer for a missing header and a dead session. The liveness check also has to come before
  // the parse below, whose result is dereferenced without a test.
  if (!token || !node::sign_in::is_live_session(*token)) {
    return node::sign_in::json_error(401, "missing or malformed bearer token");
  }
  const std::string wa_id(node::sign_in::parse_session_token(*token)->wa_id);
  std::optional<node::sign_in::WaCert> cert;
  try {
    cert = store.get_wa_cert(wa_id);
  } catch (const node::sign_in::AuthStoreError& error) {
    return node::sign_in::json_error(503, store_text(error));
  }
  // A live session is not enough: the identity is read again, so a deleted or deactivated one gets
  // no further token.
  if (!cert || !cert->active) return node::sign_in::json_error(401, "session not active");
  const node::sign_in::UserRole role = node::sign_in::session_role_of(cert->role);
  // Chosen on the certificate's role, not on the session role derived above: root gets 86400,
  // every other role 2592000.
  const std::int64_t expires_in = cert->role == node::sign_in::WaRole::root ? 86400 : 2592000;
  // The presented token stays live: a refresh adds a session and ends none.
  return http::Response::json(200, node::sign_in::token_response(wa_id, role, expires_in));
}

std::string masked_email(std::string_view address) {
  // Splits at the first '@'. An empty side adds no character: "@e.org" gives "***@e***" and "a@"
  // gives "a***@***".
  const std::size_t at = address.find('@');
  if (at == std::string_view::npos) return "***";
  const auto local = text::characters(address.substr(0, at));
  const auto domain = text::characters(address.substr(at + 1));
  std::string out;
  if (!local.empty()) out.append(local.front());
  out.append("***@");
  if (!domain.empty()) out.append(domain.front());
  out.append("***");
  return out;
}

http::Response handle_owner_hint(const node::sign_in::WaCertStore& store) {
  std::vector<node::sign_in::WaCert> roots;
  try {
    roots = store.list_by_role(node::sign_in::WaRole::root, kOwnerHintScan);
  } catch (const node::sign_in::AuthStoreError& error) {
    return node::sign_in::json_error(503, store_text(error));
  }
  // Points into roots, which must stay unchanged until the answer is built.
  const node::sign_in::WaCert* owner = nullptr;
  for (const node::sign_in::WaCert& cert : roots) {
    // Strictly earlier only: on equal instants the first one read stays.
    if (owner == nullptr || cert.created < owner->created) owner = &cert;
  }
  json::Object body;
  if (owner == nullptr) {
    body.push_back("owner_hint", nullptr);
    return http::Response::json(200, json::write_compact(json::Value(std::move(body))));
  }
  // Stays JSON null unless the links are an object with a text member "email"; the address leaves
  // only in masked form.
  json::Value email;
  if (owner->oauth_links && owner->oauth_links->is_object()) {
    const json::Value* member = owner->oauth_links->find("email");
    if (member != nullptr && member->is_string()) email = masked_email(member->as_string());
  }
  const std::string_view first = text::first_word(owner->name);
  json::Object hint;
  hint.push_back("masked_email", std::move(email));
  hint.push_back("first_name", first.empty() ? json::Value() : json::Value(first));
  hint.push_back("auth_type", engine::lens::wa_token_type_word(owner->token_type));
  hint.push_back("oauth_provider",
                 owner->oauth_provider ? json::Value(*owner->oauth_provider) : json::Value());
  body.push_back("owner_hint", json::Value(std::move(hint)));
  return http::Response::json(200, json::write_compact(json::Value(std::move(body))));
}

// Each store route captures the shared pointer by value, so the store lives as long as the
// router's handlers.
http::Router session_routes(std::shared_ptr<const node::sign_in::WaCertStore> store) {
  http::Router router;
  router.post("/v1/auth/logout", [](const http::Request& request) { return handle_logout(request); });
  // These read the store (a delegated bearer's reachability re-check reads the directory).
  router.route(
      "/v1/auth/me", "GET",
      [store](const http::Request& request) { return handle_me(request, *store); },
      http::Run::kBlocking);
  router.post(
      "/v1/auth/refresh",
      [store](const http::Request& request) { return handle_refresh(request, *store); },
      http::Run::kBlocking);
  router.route(
      "/v1/auth/owner-hint", "GET",
      [store](const http::Request&) { return handle_owner_hint(*store); }, http::Run::kBlocking);
  return router;
}

}  // namespace fenra::server::routes::auth
