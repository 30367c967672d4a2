// Bearer resolution for a host in the node's process: the same authenticate_bearer the HTTP
// surface runs, over the same certificate store, so host and node share one token family.

#include "routes/auth/session.hpp"
#include "routes/auth/store.hpp"
#include "routes/auth/verify.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/runtime.hpp"
#include "fenra/server/error.hpp"
#include "fenra/server/node_functions.hpp"

namespace fenra::server::node_functions {

std::optional<BearerPrincipal> resolve_bearer(const std::string& token) {
  std::optional<engine::EngineHandle> engine = engine::EngineHandle::current();
  if (!engine) {
    throw NodeError(
        "resolve_bearer: no in-process persist Engine \u2014 the node is not composed in this "
        "process, so this CANNOT be read as 'the token is invalid'");
  }
  engine::Runtime* runtime = delivery_runtime();
  if (runtime == nullptr) {
    throw NodeError(
        "resolve_bearer: federation delivery not started \u2014 cannot verify, which is NOT the "
        "same as a bad token");
  }
  std::optional<routes::auth::AuthenticatedCaller> caller;
  try {
    caller = runtime->block_on([&] {
      const routes::auth::WaCertStore store = routes::auth::WaCertStore::of(engine->parts());
      return routes::auth::authenticate_bearer(token, store);
    });
  } catch (const routes::auth::AuthStoreError& e) {
    throw NodeError(std::string("resolve_bearer: identity store unavailable (") + e.what() +
                    ") \u2014 the token was NOT judged; do not treat this as a rejection");
  }
  if (!caller) return std::nullopt;
  BearerPrincipal principal;
  principal.wa_id = caller->wa_id;
  principal.name = caller->name;
  principal.role = std::string(routes::auth::user_role_word(caller->role));
  for (routes::auth::Permission permission : caller->permissions) {
    principal.scopes.emplace_back(routes::auth::permission_word(permission));
  }
  principal.actor = caller->actor;
  return principal;
}

}  // namespace fenra::server::node_functions
