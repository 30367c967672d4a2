/*
 * Builds one router for the owner's self surface by merging the other groups into the identity
 * router; the invitation routes join only when the node has a sign-in store.
 */
#include "routes/self/routes.hpp"

#include "node/context.hpp"
#include "routes/self/contact_code.hpp"
#include "routes/self/identity/self_identity.hpp"
#include "routes/self/invites/self_routes.hpp"
#include "routes/self/sessions_route.hpp"

namespace fenra::server::routes::self {

http::Router self_router(const node::NodeRouterParts& parts) {
  http::Router router = identity::self_identity_router(parts);
  router.merge(self_sessions_router(parts));
  router.merge(self_contact_code_router(parts));
  if (parts.cert_store) router.merge(invites::self_invites_router(parts));
  return router;
}

}  // namespace fenra::server::routes::self
