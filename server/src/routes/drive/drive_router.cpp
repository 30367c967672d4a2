// The drive's file routes over the group content store: every handler resolves the owner
// afresh, opens the store's sides over the engine for this request, and blocks on the store,
// so every route runs on the blocking pool.


#include "routes/drive/routes.hpp"

#include <memory>

#include "fenra/edge/rooms/scope_lifecycle.hpp"
#include "node/context.hpp"
#include "node/signer.hpp"
#include "routes/drive/drive_state.hpp"

namespace fenra::server::routes::drive {

http::Router drive_router(const node::NodeRouterParts& parts) {
  if (!parts.cert_store) return {};
  http::Router router;
  if (parts.node.engine == nullptr || !parts.cert_store) return router;
  auto state = std::make_shared<DriveState>();
  state->drive = DriveContext::of(parts);
  state->household = routes::families::HouseholdContext::of(parts);
  state->config = node::conformance::plane_reader(parts);
  state->engine = parts.node.engine;
  if (parts.scope_lifecycle) state->scope_table = parts.scope_lifecycle->table();
  if (parts.node.signer != nullptr) {
    state->node_classical = parts.node.signer->ed25519;
    state->identity_key_id = parts.node.signer->key_id;
  }
  router.post(
      "/v1/files", [state](const http::Request& request) { return upload_file(*state, request); },
      http::Run::kBlocking);
  router.route(
      "/v1/drive", "GET",
      [state](const http::Request& request) { return list_drive(*state, request); },
      http::Run::kBlocking);
  router.route(
      "/v1/files/{attestation_id}", "GET",
      [state](const http::Request& request) { return read_file(*state, request); },
      http::Run::kBlocking);
  router.route(
      "/v1/files/{attestation_id}/custody", "GET",
      [state](const http::Request& request) { return custody_of_file(*state, request); },
      http::Run::kBlocking);
  return router;
}

}  // namespace fenra::server::routes::drive
