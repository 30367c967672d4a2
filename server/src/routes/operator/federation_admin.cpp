/*
 * Gathers what the federation handlers and the mesh status route read from a node. One builder
 * fills the state the handlers share; another wires the status route to the engine's store through
 * callbacks. Both accept a node without an engine: the first leaves the engine-backed members
 * null, the second mounts no route. The engine must outlive the status route, whose spawn callback
 * refers to it.
 */
#include "routes/operator/federation_admin.hpp"

#include <memory>

#include "routes/admin/routes.hpp"
#include "node/identity_pins.hpp"
#include "node/signer.hpp"
#include "node/context.hpp"
#include "node/config_plane/config_plane.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/signed_key_record.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/store/backend.hpp"
#include "node/reconcile_nudge.hpp"

namespace fenra::server::routes::operator_acts {

std::shared_ptr<const std::string> node_self_key_record(const engine::EngineHandle& engine,
                                                        const std::string& key_id) {
  try {
    const auto directory = engine.parts().services.directory;
    // A null directory and a missing record both fall through to the first warning, while a throw
    // is logged with its error. In each case the caller gets null and can carry on.
    if (directory) {
      if (const auto record = directory->lookup_public_key(key_id)) {
        return std::make_shared<const std::string>(
            codecs::write_signed_key_record(records::SignedKeyRecord{*record}));
      }
    }
    base::log::warn("fenra_server::federation_admin",
                    "this node holds no key record of its own — "
                    "/v1/federation/self-key-record is not served",
                    {{"key_id", key_id}});
  } catch (const std::exception& error) {
    base::log::warn("fenra_server::federation_admin",
                    "this node's own key record could not be read — "
                    "/v1/federation/self-key-record is not served",
                    {{"key_id", key_id}, {"error", error.what()}});
  }
  return nullptr;
}

namespace {

// The mesh status's reads over the engine's store. The refresh holds its own shares of the
// backends and services, so a refresh still running when the serve ends touches nothing freed.
std::shared_ptr<const MeshStatusSource> mesh_status_source(const engine::EngineHandle& engine,
                                                           const engine::EngineServices& services) {
  auto source = std::make_shared<MeshStatusSource>();
  std::shared_ptr<const store::Backend> backend = engine.parts().backend;
  // A missing backend throws when the counts are read, not when the route is built;
  // refresh_mesh_status turns that into null counts with a reason.
  source->store_counts = [backend]() -> std::pair<std::uint64_t, std::uint64_t> {
    if (!backend) throw base::Error("this node's engine keeps no relational store");
    const store::StoreCounts counts = backend->count_keys_and_traces();
    return {counts.federation_keys, counts.trace_events};
  };
  source->derived_key_id = [services] { return engine::federation_key_id_of(services); };
  source->pinned_key_id = [] { return node::pinned_wire_identity(); };
  // Captured by reference, unlike the backend and services above. It is called while a request is
  // being answered, so the engine has to be alive for as long as the route serves.
  source->spawn = [&engine](std::function<void()> fn) { engine.spawn_detached(std::move(fn)); };
  return source;
}

}  // namespace

FederationAdminState federation_admin_state_of(const node::NodeRouterParts& parts) {
  FederationAdminState state;
  state.admin = routes::admin::admin_node_of(parts);
  if (parts.node.engine != nullptr) {
    // The state gets its own services object, shared by pointer from here on. A node without a
    // signer passes a null ed25519 key to the plane.
    state.services = std::make_shared<const engine::EngineServices>(
        node::config_plane::config_plane_of(*parts.node.engine,
                                      parts.node.signer ? parts.node.signer->ed25519 : nullptr)
            .services);
    state.configuration = node::conformance::plane_reader(parts);
    state.trace_records = parts.node.engine->parts().backend->trace_records();
  }
  // The process's replication wake, which the reconciler waits on when this serve runs one.
  state.replication_wake = node::replication_reconcile_signal();
  state.self_key_record = parts.self_key_record;
  return state;
}

http::Router mesh_status_router(const node::NodeRouterParts& parts) {
  http::Router router;
  // Merging an empty router adds no route, so callers need no special case.
  if (parts.node.engine == nullptr) return router;
  const engine::EngineServices services =
      node::config_plane::config_plane_of(*parts.node.engine,
                                          parts.node.signer ? parts.node.signer->ed25519 : nullptr)
          .services;
  // The route's handler and each refresh it spawns share ownership of the source, so a refresh
  // still running keeps it alive after the router is gone.
  std::shared_ptr<const MeshStatusSource> source = mesh_status_source(*parts.node.engine, services);
  // A node coming up starts from no snapshot: its first request behaves as the first after start.
  clear_mesh_status_snapshot();
  // Answered from the cache without waiting on the store; any caller.
  router.get("/v1/mesh/status",
             [source](const http::Request&) { return get_mesh_status(source); });
  return router;
}

}  // namespace fenra::server::routes::operator_acts
