#pragma once

// The graph memory store over the node's SQL backend: SQLite (table ruvevavuza_nodes) or
// PostgreSQL (ruvevavuza.nodes). Both implementations keep one contract, the same checks in
// the same order and the same texts; they differ only where the SQL dialects do (attribute
// comparison, LIKE case rules, placeholders).
//
// Every operation names a scope and never crosses it. A soft-deleted node (attribute
// `_deleted` true) is an ordinary node to every read. Failures are GraphError: argument
// refusals before any statement runs, database failures mapped by operation name.
//
// Writers arbitrate by the node's version: an update names the version it read, the one
// statement that writes compares it with the stored one, and an accepted update or soft delete
// raises the stored version by exactly one. Of two writers naming one version, one wins and
// the other is refused with a conflict.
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

#include "fenra/store/common/graph/graph_node.hpp"

namespace fenra::store::graph {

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

  // Inserts a node new to its (node_id, scope) at its own version, or replaces the stored one
  // when its version equals `expected_version` (created_at kept, version + 1). Refuses a
  // negative expected version, a node version below 1 and, unless `bulk_import`, attributes
  // over the cap; a version mismatch is a conflict and changes nothing.
  virtual void upsert_node(const GraphNode& node, std::int32_t expected_version,
                           bool bulk_import) = 0;
  // The scope's edges of the node in `direction`, newest created_at first (equal instants in no
  // defined order); `relationships`, when given, keeps only the edges with one of its labels (an
  // empty list keeps none).
  virtual std::vector<GraphEdge> get_edges_for_node(
      std::string_view node_id, GraphScope scope, EdgeDirection direction,
      const std::optional<std::vector<std::string>>& relationships) = 0;
  // Inserts the edge once: a second write of a stored edge_id succeeds and keeps the first
  // edge. Attributes over the cap are refused unless `bulk_import`; on PostgreSQL an edge_id
  // that is no UUID is an invalid argument "edge_id parse: {}".
  virtual void upsert_edge(const GraphEdge& edge, bool bulk_import) = 0;
  // How many edges the scope holds; a negative database count is 0.
  virtual std::uint64_t count_edges(GraphScope scope) = 0;
  // The nodes reached from a node the scope holds, each once at its fewest hops, by depth then
  // node id; dangling edges are walked through, only stored nodes reported. The configuration
  // is refused before any statement (check_traversal). PostgreSQL bounds each level by
  // per_level_limit, SQLite the whole result by max_depth x per_level_limit.
  virtual std::vector<KhopEntry> traverse_k_hop(std::string_view start_node_id, GraphScope scope,
                                                const TraversalConfig& config) = 0;
  // Soft: marks the node (`_deleted` true), version + 1, updated_at now. Hard: removes the
  // scope's edges touching the id, then the node; the two statements are no transaction, so
  // removed edges stay removed when the second fails. True when a node row was changed.
  virtual bool delete_node(std::string_view node_id, GraphScope scope, bool hard) = 0;
};

inline constexpr std::uint64_t kDefaultAttributesCap = 1048576;
inline constexpr std::string_view kAttributesCapVariable =
    "FENRA_PERSIST_GRAPH_MAX_ATTRIBUTES_BYTES";

// The cap on a written node's attributes text, read from the environment at every call:
// decimal digits with an optional leading "+"; unset, empty or anything else (a "-", blanks,
// other characters, a value beyond 64 bits) is the 1 MiB default.
std::uint64_t attributes_cap();
// The attributes as the compact JSON text both stores keep, measured in bytes against the cap
// unless `bulk_import`; attributes_too_large past it, a text exactly at the cap passes.
std::string encode_attributes(const base::json::Value& attributes, bool bulk_import);

}  // namespace fenra::store::graph
