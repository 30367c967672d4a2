#include "safety/safety_routes.hpp"

#include <memory>

#include "fenra/engine/engine.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "safety/moderation.hpp"

namespace fenra::server::safety {

engine::EngineServices store_services(const engine::EngineParts& engine) {
  engine::EngineServices services = engine.services;
  if (engine.postgres) {
    services.directory = store::postgres::PostgresDirectory::create(engine.postgres);
  } else {
    services.directory = store::sqlite::SqliteDirectory::create(engine.sqlite);
  }
  return services;
}

http::Router safety_router(const engine::EngineParts& engine) {
  // One directory over the node's store for the run, shared by every request.
  auto services = std::make_shared<const engine::EngineServices>(store_services(engine));
  http::Router router;
  // Directory reads, the admission walk and two store writes: on the blocking pool.
  router.post(
      "/v1/safety/moderation",
      [services](const http::Request& request) {
        return file_moderation_report(*services, request);
      },
      http::Run::kBlocking);
  return router;
}

}  // namespace fenra::server::safety
