#pragma once

// The graph memory store (fenra/store/graph.hpp) over a SQLite backend.

#include <memory>

namespace fenra::store::graph {
class GraphStore;
}

namespace fenra::store::sqlite {

class SqliteBackend;

std::unique_ptr<graph::GraphStore> make_graph_store(std::shared_ptr<SqliteBackend> backend);

}  // namespace fenra::store::sqlite
