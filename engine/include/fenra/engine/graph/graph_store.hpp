#pragma once

// The graph memory store over the engine's SQL backend: SQLite (table ruvevavuza_nodes) or
// PostgreSQL (ruvevavuza.nodes). Both implementations keep one contract, the same checks in
// the same order and the same texts; they differ only where the SQL dialects do (attribute
// comparison, LIKE case rules, placeholders).
//
// Every operation names a scope and never crosses it. A soft-deleted node (attribute
// `_deleted` true) is an ordinary node to every read. Failures are GraphError: argument
// refusals before any statement runs, database failures mapped by operation name.
//
// Threads: safe from any thread; every call blocks on its backend. SQLite runs each call on the
// writer connection under its mutex from statement preparation through the last row, so graph
// calls there run one after another; PostgreSQL takes one pooled connection per call and opens
// no transaction, so a walk over several pages is no snapshot.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/engine/graph/graph_node.hpp"

namespace fenra::store::sqlite {
class SqliteBackend;
}
namespace fenra::store::postgres {
class PostgresBackend;
}
namespace fenra::engine {
struct EngineParts;
}

namespace fenra::engine::graph {

inline constexpr std::int64_t kMaxPageLimit = 10000;

class GraphStore {
 public:
  virtual ~GraphStore() = default;

  // None when the scope holds no node with that id.
  virtual std::optional<GraphNode> get_node(std::string_view node_id, GraphScope scope) = 0;
  // Refuses a filter without scope; a negative database count is 0.
  virtual std::uint64_t count_nodes(const NodeFilter& filter) = 0;
  // Each node type present in the scope with its number of nodes, in no defined order.
  virtual std::vector<std::pair<std::string, std::uint64_t>> count_nodes_by_type(
      GraphScope scope) = 0;
  // Newest first (updated_at, then node_id, both descending), at most `limit` in [1, 10000]
  // nodes after `cursor`; a full page carries the cursor of its last node.
  virtual NodeListPage query_nodes(const NodeFilter& filter,
                                   const std::optional<ListCursor>& cursor, std::int64_t limit) = 0;
};

std::unique_ptr<GraphStore> make_sqlite_graph_store(
    std::shared_ptr<store::sqlite::SqliteBackend> backend);
std::unique_ptr<GraphStore> make_postgres_graph_store(
    std::shared_ptr<store::postgres::PostgresBackend> backend);
// The store of whichever backend the engine opened.
std::unique_ptr<GraphStore> graph_store_of(const EngineParts& parts);

}  // namespace fenra::engine::graph
