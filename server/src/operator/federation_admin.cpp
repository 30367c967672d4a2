#include "operator/federation_admin.hpp"

#include <memory>

#include "admin/routes.hpp"
#include "compose/federation_signer.hpp"
#include "compose/node_router.hpp"
#include "config_plane/config_plane.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/signed_key_record.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "reconcile/reconcile_loop.hpp"

namespace fenra::server::operator_acts {

std::shared_ptr<const std::string> node_self_key_record(const engine::EngineHandle& engine,
                                                        const std::string& key_id) {
  try {
    const auto directory = engine.parts().services.directory;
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

http::Router federation_admin_router(const compose::NodeRouterParts& parts) {
  FederationAdminState state;
  state.admin = admin::admin_node_of(parts);
  if (parts.node.engine != nullptr) {
    state.services = std::make_shared<const engine::EngineServices>(
        config_plane::config_plane_of(*parts.node.engine,
                                      parts.node.signer ? parts.node.signer->ed25519 : nullptr)
            .services);
    state.configuration = conformance::plane_reader(parts);
    state.sqlite = parts.node.engine->parts().sqlite;
    state.postgres = parts.node.engine->parts().postgres;
  }
  // The process's replication wake, which the reconciler waits on when this serve runs one.
  state.replication_wake = reconcile::replication_reconcile_signal();
  state.self_key_record = parts.self_key_record;
  return federation_admin_router(std::move(state));
}

http::Router federation_admin_router(FederationAdminState state) {
  auto shared = std::make_shared<const FederationAdminState>(std::move(state));
  http::Router router;
  if (shared->self_key_record) {
    router.get("/v1/federation/self-key-record", [shared](const http::Request&) {
      return http::Response::json(200, *shared->self_key_record);
    });
  }
  // The owner checks, the grant authoring and the guarded row update read and write the store:
  // the blocking pool serves them.
  router.post(
      "/v1/federation/consent",
      [shared](const http::Request& request) { return federation_consent(request, *shared); },
      http::Run::kBlocking);
  router.post(
      "/v1/federation/erase-agent-traces",
      [shared](const http::Request& request) { return erase_agent_traces(request, *shared); },
      http::Run::kBlocking);
  router.post(
      "/v1/federation/adopt-scrubbed",
      [shared](const http::Request& request) { return adopt_scrubbed(request, shared->admin); },
      http::Run::kBlocking);
  return router;
}

}  // namespace fenra::server::operator_acts
