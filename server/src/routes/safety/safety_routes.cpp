#include "routes/safety/safety_routes.hpp"

#include <memory>

#include "fenra/engine/engine.hpp"
#include "fenra/keyring/hardware_signer.hpp"
#include "routes/safety/age.hpp"
#include "routes/safety/infohazard.hpp"
#include "routes/safety/moderation.hpp"
#include "routes/safety/named.hpp"
#include "routes/safety/watchlist.hpp"
#include "fenra/store/backend.hpp"

namespace fenra::server::routes::safety {

engine::EngineServices store_services(const engine::EngineParts& engine,
                                      std::shared_ptr<const keyring::HardwareSigner> node_ed25519) {
  engine::EngineServices services = engine.services;
  if (node_ed25519) services.classical_signer = std::move(node_ed25519);
  if (services.directory) return services;  // a built engine carries its own
  services.directory = engine.backend->directory();
  return services;
}

http::Router safety_router(const engine::EngineParts& engine,
                           std::shared_ptr<const keyring::HardwareSigner> node_ed25519) {
  // One directory over the node's store for the run, shared by every request.
  auto services = std::make_shared<const engine::EngineServices>(
      store_services(engine, std::move(node_ed25519)));
  http::Router router;
  // Every route reads the directory (and the writes also write the store): on the blocking pool.
  router.post(
      "/v1/safety/age-assurance",
      [services](const http::Request& request) { return set_age_assurance(*services, request); },
      http::Run::kBlocking);
  router.route(
      "/v1/safety/age-assurance/{key_id}", "GET",
      [services](const http::Request& request) {
        return get_age_assurance(*services, request.param("key_id").value_or(""));
      },
      http::Run::kBlocking);
  router.route(
      "/v1/safety/status/{key_id}", "GET",
      [services](const http::Request& request) {
        return get_safety_status(*services, request.param("key_id").value_or(""));
      },
      http::Run::kBlocking);
  router.post(
      "/v1/safety/moderation",
      [services](const http::Request& request) {
        return file_moderation_report(*services, request);
      },
      http::Run::kBlocking);
  router.route(
      "/v1/safety/named-moderator/{community_key_id}", "GET",
      [services](const http::Request& request) {
        return named_moderator_existence(*services->directory,
                                         request.param("community_key_id").value_or(""));
      },
      http::Run::kBlocking);
  router.post(
      "/v1/safety/watchlist",
      [services](const http::Request& request) { return write_watchlist(*services, request); },
      http::Run::kBlocking);
  router.route(
      "/v1/safety/watchlist/{group_key_id}", "GET",
      [services](const http::Request& request) {
        return read_watchlists(*services, request.param("group_key_id").value_or(""));
      },
      http::Run::kBlocking);
  // No substrate_persist signer is composed on this node yet: flags answer 503 after their
  // authority checks, and the reveal honours no withdrawal.
  router.merge(infohazard_routes(services, nullptr));
  return router;
}

}  // namespace fenra::server::routes::safety
