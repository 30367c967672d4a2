/*
 * Builds the graph store over the database handle the parts carry; PostgreSQL is tested first, so
 * it wins if both are set.
 */
#include "fenra/engine/engine.hpp"
#include "fenra/engine/graph/graph_store.hpp"
#include "fenra/store/postgres/graph_store.hpp"
#include "fenra/store/sqlite/graph_store.hpp"

namespace fenra::engine::graph {

std::unique_ptr<store::graph::GraphStore> graph_store_of(const EngineParts& parts) {
  if (parts.postgres) return store::postgres::make_graph_store(parts.postgres);
  return store::sqlite::make_graph_store(parts.sqlite);
}

}  // namespace fenra::engine::graph
