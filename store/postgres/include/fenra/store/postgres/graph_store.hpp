#pragma once

// The graph memory store (fenra/store/graph.hpp) over a PostgreSQL backend.

#include <memory>

namespace fenra::store::graph {
class GraphStore;
}

namespace fenra::store::postgres {

class PostgresBackend;

std::unique_ptr<graph::GraphStore> make_graph_store(std::shared_ptr<PostgresBackend> backend);

}  // namespace fenra::store::postgres
