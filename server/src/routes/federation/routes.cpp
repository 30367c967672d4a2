/*
 * Builds the router for the federation paths by merging one small router per subject. Some parts a
 * node may lack are left out while the router is built, so their paths are not registered at all
 * rather than answered with an error. Handlers registered here capture their state by value or
 * through a shared pointer, which keeps it alive as long as the handler exists.
 */
#include "routes/federation/routes.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "node/context.hpp"
#include "routes/federation/peering/peering.hpp"
#include "routes/federation/peers/node_code.hpp"
#include "routes/federation/peers/peers_routes.hpp"

namespace fenra::server::routes::federation {

http::Router federation_router(const node::NodeRouterParts& parts) {
  http::Router router;
  if (parts.node_code_document) router.merge(peers::node_code_router(parts.node_code_document));
  if (parts.node.engine) router.merge(conformance_router(node::conformance::plane_reader(parts)));
  if (std::optional<setup::AnnounceState> announce = setup::announce_state_of(parts)) {
    router.merge(announce_router(std::move(*announce)));
  }
  router.merge(federation_admin_router(operator_acts::federation_admin_state_of(parts)));
  router.merge(peering::peering_router(parts));
  router.merge(peers::federation_peers_router(parts));
  return router;
}

http::Router conformance_router(node::conformance::ConfigRead read) {
  http::Router router;
  // The configuration read may scan the store: on the blocking pool.
  router.route(
      "/v1/federation/conformance", "GET",
      [read = std::move(read)](const http::Request&) {
        // declared_conformance runs again for each request; no answer is kept here.
        return http::Response::json(200, node::conformance::declaration_json(node::conformance::declared_conformance(read)));
      },
      http::Run::kBlocking);
  return router;
}

http::Router announce_router(setup::AnnounceState state) {
  http::Router router;
  // Shared so that copying the handler does not copy the state.
  auto shared = std::make_shared<const setup::AnnounceState>(std::move(state));
  router.post(
      "/v1/federation/announce",
      [shared](const http::Request& request) { return setup::announce_self(*shared, request); },
      http::Run::kBlocking);
  // The guard wraps this whole router, so announce has a router of its own: adding the route to a
  // shared one would put every path there behind the guard.
  return http::with_loopback_guard(std::move(router));
}

http::Router federation_admin_router(operator_acts::FederationAdminState state) {
  auto shared = std::make_shared<const operator_acts::FederationAdminState>(std::move(state));
  http::Router router;
  // Tested once, while the router is built. Since the state is const from here on, the handler can
  // dereference the record without testing again.
  if (shared->self_key_record) {
    router.get("/v1/federation/self-key-record", [shared](const http::Request&) {
      return http::Response::json(200, *shared->self_key_record);
    });
  }
  // The owner checks, the grant authoring and the guarded row update read and write the store:
  // the blocking pool serves them.
  router.post(
      "/v1/federation/consent",
      [shared](const http::Request& request) { return operator_acts::federation_consent(request, *shared); },
      http::Run::kBlocking);
  router.post(
      "/v1/federation/erase-agent-traces",
      [shared](const http::Request& request) { return operator_acts::erase_agent_traces(request, *shared); },
      http::Run::kBlocking);
  router.post(
      "/v1/federation/adopt-scrubbed",
      [shared](const http::Request& request) { return operator_acts::adopt_scrubbed(request, shared->admin); },
      http::Run::kBlocking);
  return router;
}

}  // namespace fenra::server::routes::federation
