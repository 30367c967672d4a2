#include "operator/federation_admin.hpp"

#include <memory>

#include "admin/routes.hpp"
#include "compose/federation_signer.hpp"
#include "compose/node_router.hpp"
#include "config_plane/config_plane.hpp"
#include "fenra/engine/engine.hpp"
#include "reconcile/reconcile_loop.hpp"

namespace fenra::server::operator_acts {

http::Router federation_admin_router(const compose::NodeRouterParts& parts) {
  FederationAdminState state;
  state.admin = admin::admin_node_of(parts);
  if (parts.node.engine != nullptr) {
    state.services = std::make_shared<const engine::EngineServices>(
        config_plane::config_plane_of(*parts.node.engine,
                                      parts.node.signer ? parts.node.signer->ed25519 : nullptr)
            .services);
    state.configuration = conformance::plane_reader(parts);
  }
  // The process's replication wake, which the reconciler waits on when this serve runs one.
  state.replication_wake = reconcile::replication_reconcile_signal();
  return federation_admin_router(std::move(state));
}

http::Router federation_admin_router(FederationAdminState state) {
  auto shared = std::make_shared<const FederationAdminState>(std::move(state));
  http::Router router;
  // The owner checks, the grant authoring and the guarded row update read and write the store:
  // the blocking pool serves them.
  router.post(
      "/v1/federation/consent",
      [shared](const http::Request& request) { return federation_consent(request, *shared); },
      http::Run::kBlocking);
  router.post(
      "/v1/federation/adopt-scrubbed",
      [shared](const http::Request& request) { return adopt_scrubbed(request, shared->admin); },
      http::Run::kBlocking);
  return router;
}

}  // namespace fenra::server::operator_acts
