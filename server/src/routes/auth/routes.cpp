/*
 * Assembles the sign-in routes of a node and the state they run on. auth_router starts from
 * sign_in_router, which builds the session, OAuth and device-grant groups around the certificate
 * store, then adds the password login and the self routes. Without a certificate store only the
 * self routes can remain. The environment and the node configuration are read while the routers
 * are built, so the state holds the values of that moment.
 */
#include "routes/auth/routes.hpp"

#include <cstdlib>

#include "routes/auth/device_grant.hpp"
#include "routes/auth/login.hpp"
#include "routes/auth/login_throttle.hpp"
#include "routes/auth/oauth.hpp"
#include "node/sign_in/oauth_client.hpp"
#include "routes/auth/self_routes.hpp"
#include "routes/auth/session_routes.hpp"
#include "node/sign_in/store.hpp"
#include "node/sign_in/text.hpp"
#include "node/context.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/server/config.hpp"

namespace fenra::server::routes::auth {

namespace {

// The null check is needed because building a std::string from a null pointer is undefined.
// Callers cannot tell an unset variable from an empty one.
std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// The first of FENRA_OAUTH_CALLBACK_BASE_URL and OAUTH_CALLBACK_BASE_URL that is not blank,
// else plain http on 127.0.0.1 at the read API's port.
std::string fallback_callback_base(const node::NodeRouterParts& parts) {
  for (const char* name : {"FENRA_OAUTH_CALLBACK_BASE_URL", "OAUTH_CALLBACK_BASE_URL"}) {
    const std::string value = env_or_empty(name);
    if (!text::trim(value).empty()) return value;
  }
  const std::uint16_t port =
      parts.node.config != nullptr ? parts.node.config->listen_addr.next_port().port : 4243;
  return "http://127.0.0.1:" + std::to_string(port);
}

}  // namespace

namespace {

// POST /v1/auth/login.
http::Router login_router(std::shared_ptr<const node::sign_in::WaCertStore> store) {
  // The throttle sits behind a shared_ptr so that copies of the handler count against the same
  // object. The store is dereferenced unchecked, so callers must pass a non-null one.
  http::Router router;
  // The password check is 100000 PBKDF2 rounds: it runs on the blocking pool so that a burst
  // of sign-ins leaves the I/O workers to every other request.
  router.post(
      "/v1/auth/login",
      [store = std::move(store), throttle = std::make_shared<LoginThrottle>()](
          const http::Request& request) { return handle_login(request, *store, *throttle); },
      http::Run::kBlocking);
  return router;
}

http::Router sign_in_router(const node::NodeRouterParts& parts) {
  http::Router router;
  if (!parts.cert_store) return router;
  router.merge(session_routes(parts.cert_store));

  OAuthState oauth;
  oauth.fallback_callback_base = fallback_callback_base(parts);
  oauth.store = parts.cert_store;
  oauth.engine = parts.node.engine;
  oauth.client = std::make_shared<const OAuthProviderClient>(OAuthProviderClient::from_environment());
  // The built-in provider: its credentials are deployment settings, read from the environment
  // and never answered or logged.
  ProviderConfig google;
  google.client_id = env_or_empty("FENRA_GOOGLE_OAUTH_CLIENT_ID");
  google.client_secret = env_or_empty("FENRA_GOOGLE_OAUTH_CLIENT_SECRET");
  base::json::Object metadata;
  metadata.push_back("builtin", true);
  metadata.push_back("client_type", "desktop");
  google.metadata = base::json::Value(std::move(metadata));
  oauth.registry->insert("google", std::move(google));

  router.merge(oauth_router(oauth));
  // The guard wraps the hand-off router before the merge; wrapping the merged router would put the
  // other sign-in routes behind it too.
  router.merge(http::with_loopback_guard(oauth_handoff_router(oauth)));

  DeviceGrantContext grants;
  grants.store = std::make_shared<DeviceGrantStore>();
  grants.certs = parts.cert_store;
  grants.directory = parts.cert_store->directory();
  if (parts.node.engine != nullptr) {
    // Works on a copy of the engine's services, so filling in a missing directory from the
    // certificate store leaves the engine's own set unchanged.
    auto services = std::make_shared<engine::EngineServices>(parts.node.engine->parts().services);
    if (!services->directory) services->directory = grants.directory;
    grants.services = std::move(services);
  }
  if (parts.node.config != nullptr) {
    // A node_key_id of "n1" gives the alias "n1-user". Without a configuration both fields keep
    // their defaults.
    grants.keys_dir = parts.node.config->identity_dir / "user";
    grants.default_alias = parts.node.config->node_key_id + "-user";
  }
  router.merge(device_grant_router(std::move(grants)));
  return router;
}

}  // namespace

http::Router auth_router(const node::NodeRouterParts& parts) {
  http::Router router = sign_in_router(parts);
  if (parts.cert_store) router.merge(login_router(parts.cert_store));
  router.merge(self_router(parts));
  return router;
}

}  // namespace fenra::server::routes::auth
