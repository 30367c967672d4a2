/*
 * Builds the engine's graph store, on PostgreSQL when the parts hold that handle and on SQLite
 * otherwise.
 */
#include "fenra/engine/graph/graph_store.hpp"

#include "fenra/engine/engine.hpp"

namespace fenra::engine::graph {

std::unique_ptr<GraphStore> graph_store_of(const EngineParts& parts) {
  if (parts.postgres) return make_postgres_graph_store(parts.postgres);
  return make_sqlite_graph_store(parts.sqlite);
}

}  // namespace fenra::engine::graph
