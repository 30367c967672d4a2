/*
 * Mounts the routes through which an owner adds devices, and settles who is admin-eligible at self
 * login. Both groups need the engine; the login group needs the certificate store as well, so
 * without one only the occurrence route is mounted.
 */
#include "routes/auth/self_routes.hpp"

#include <exception>

#include "routes/auth/occurrence.hpp"
#include "routes/auth/self_login.hpp"
#include "node/signer.hpp"
#include "node/context.hpp"
#include "node/config_plane/config_plane.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/engine.hpp"

namespace fenra::server::routes::auth {

http::Router self_router(const node::NodeRouterParts& parts) {
  http::Router router;
  if (parts.node.engine == nullptr) return router;
  router.merge(occurrence_router(parts.node.engine));

  SelfLoginState login;
  login.engine = parts.node.engine;
  login.certs = parts.cert_store;
  // Resolved once, as the node starts; a later change takes effect at the next start.
  try {
    const auto plane = node::config_plane::config_plane_of(
        *parts.node.engine, parts.node.signer != nullptr ? parts.node.signer->ed25519 : nullptr);
    // An absent setting gives an empty list. A throw leaves the list at its empty default too, so
    // the login route still works but mints no certificate.
    login.admin_key_ids =
        node::config_plane::read_config_string_list(plane, "auth.admin_key_ids")
            .value_or(std::vector<std::string>{});
  } catch (const std::exception& error) {
    base::log::warn("fenra_server::auth::self_login",
                    "could not read auth.admin_key_ids \u2014 no key is admin-eligible at self "
                    "login this run",
                    {{"error", error.what()}});
  }
  router.merge(self_login_router(std::move(login)));
  return router;
}

}  // namespace fenra::server::routes::auth
