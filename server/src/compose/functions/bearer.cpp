// Bearer resolution for a host in the node's process: the same authenticate_bearer the HTTP
// surface runs, over the same certificate store, so host and node share one token family.

#include "node/sign_in/session.hpp"
#include "node/sign_in/store.hpp"
#include "node/sign_in/verify.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/runtime.hpp"
#include "fenra/server/error.hpp"
#include "fenra/server/node_functions.hpp"

namespace fenra::server::node_functions {

// Keeps three outcomes apart: a principal for an accepted token, none for one that was judged and
// refused, and a NodeError when it could not be judged. A caller that reads the exception as none
// would turn valid users away whenever the store is down.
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
  std::optional<node::sign_in::AuthenticatedCaller> caller;
  try {
    // The lambda refers to `token` and `engine` by reference, which holds because block_on returns
    // its result while both are still alive.
    caller = runtime->block_on([&] {
      const node::sign_in::WaCertStore store = node::sign_in::WaCertStore::of(engine->parts());
      return node::sign_in::authenticate_bearer(token, store);
    });
  } catch (const node::sign_in::AuthStoreError& e) {
    throw NodeError(std::string("resolve_bearer: identity store unavailable (") + e.what() +
                    ") \u2014 the token was NOT judged; do not treat this as a rejection");
  }
  if (!caller) return std::nullopt;
  BearerPrincipal principal;
  principal.wa_id = caller->wa_id;
  principal.name = caller->name;
  // Role and permissions leave as words, so a host can read them without the sign-in types. The
  // scopes keep the order of the caller's permissions.
  principal.role = std::string(node::sign_in::user_role_word(caller->role));
  for (node::sign_in::Permission permission : caller->permissions) {
    principal.scopes.emplace_back(node::sign_in::permission_word(permission));
  }
  principal.actor = caller->actor;
  return principal;
}

}  // namespace fenra::server::node_functions
