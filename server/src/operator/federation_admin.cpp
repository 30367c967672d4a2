#include "operator/federation_admin.hpp"

#include <memory>

#include "admin/gate.hpp"
#include "admin/routes.hpp"
#include "compose/node_router.hpp"

namespace fenra::server::operator_acts {

http::Router federation_admin_router(const compose::NodeRouterParts& parts) {
  return federation_admin_router(admin::admin_node_of(parts));
}

http::Router federation_admin_router(admin::AdminNode node) {
  auto shared = std::make_shared<const admin::AdminNode>(std::move(node));
  http::Router router;
  // The owner checks and the guarded row update read and write the store: the blocking pool.
  router.post(
      "/v1/federation/adopt-scrubbed",
      [shared](const http::Request& request) { return adopt_scrubbed(request, *shared); },
      http::Run::kBlocking);
  return router;
}

}  // namespace fenra::server::operator_acts
