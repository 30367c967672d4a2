// The graph memory's node and edge reads and writes as Engine methods: each decodes its arguments after
// the usable check, then runs the operation of the engine's backend (SQLite or PostgreSQL). A
// refused JSON argument or scope word is a ValueError and nothing is written.

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "persist/document_args.hpp"
#include "binding/pending_error.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/store/backend.hpp"
#include "fenra/store/graph.hpp"
#include "persist/graph_methods.hpp"

namespace fenra::py::persist_engine {

namespace {

namespace graph = store::graph;

// Raises the kind that the module reports as a ValueError. Being noreturn, it lets scope_argument
// dereference its optional right after the check.
[[noreturn]] void refuse(const std::string& text) {
  throw engine::EngineError(engine::EngineError::Kind::kInvalidArgument, text);
}

// Turns the caller's scope word into the enum, or refuses with the prefix followed by the word
// exactly as given: prefix "unknown scope: " and a rejected word foo give "unknown scope: foo".
// The prefix is a parameter because the two per-scope counts word it differently from the other
// methods, so keep each caller's text when editing.
graph::GraphScope scope_argument(const std::string& word, std::string_view refusal) {
  const auto scope = graph::parse_scope_word(word);
  if (!scope) refuse(std::string(refusal) + word);
  return *scope;
}

// The store's failure as the exception its code token names, with its display text.
template <typename F>
decltype(auto) on_store(engine::EngineHandle& h, F&& fn) {
  // Only a GraphError raised while reaching or running the store operation is converted here; any
  // other exception passes through unchanged. Argument decoding and result writing happen outside
  // this call, so their errors never take this route.
  try {
    // The callable runs before on_store returns, which is why the lambdas below may capture their
    // locals by reference. With decltype(auto) its result type carries through, including void for
    // the upserts.
    return std::forward<F>(fn)(*h.parts().backend->graph());
  } catch (const graph::GraphError& error) {
    throw lens_error_to_py(error.code(), error.what());
  }
}

}  // namespace

std::optional<std::string> ruvevavuza_get_node(engine::EngineHandle& h, const std::string& node_id,
                                               const std::string& scope) {
  // Decoded ahead of the store call, so a bad scope word is reported even when the node does not
  // exist.
  const graph::GraphScope decoded = scope_argument(scope, "unknown GraphScope: ");
  const auto node =
      on_store(h, [&](graph::GraphStore& store) { return store.get_node(node_id, decoded); });
  // A missing node is an empty answer, not an error.
  if (!node) return std::nullopt;
  return graph::write_graph_node(*node);
}

std::size_t ruvevavuza_count_nodes(engine::EngineHandle& h, const std::string& filter_json) {
  const auto filter = decode<graph::NodeFilter>("NodeFilter", filter_json, graph::read_node_filter);
  return on_store(h, [&](graph::GraphStore& store) { return store.count_nodes(filter); });
}

std::string ruvevavuza_count_nodes_by_type(engine::EngineHandle& h, const std::string& scope) {
  const graph::GraphScope decoded = scope_argument(scope, "unknown scope: ");
  // The writer takes the finished result of on_store, so the text is built only after the store
  // operation has succeeded.
  return graph::write_type_counts(
      on_store(h, [&](graph::GraphStore& store) { return store.count_nodes_by_type(decoded); }));
}

std::string ruvevavuza_query_nodes(engine::EngineHandle& h, const std::string& filter_json,
                                   const std::optional<std::string>& cursor_json,
                                   std::int64_t limit) {
  const auto filter = decode<graph::NodeFilter>("NodeFilter", filter_json, graph::read_node_filter);
  // Stays empty when the caller sends no cursor, and the store receives that absence as it is. The
  // limit is likewise handed over without a range check here.
  std::optional<graph::ListCursor> cursor;
  if (cursor_json) {
    cursor = decode<graph::ListCursor>("ListCursor", *cursor_json, graph::read_list_cursor);
  }
  return graph::write_node_list_page(on_store(
      h, [&](graph::GraphStore& store) { return store.query_nodes(filter, cursor, limit); }));
}

void ruvevavuza_upsert_node(engine::EngineHandle& h, const std::string& node_json,
                            std::int32_t expected_version, bool bulk_import) {
  const auto node = decode<graph::GraphNode>("GraphNode", node_json, graph::read_graph_node);
  // The expected version and the bulk flag go to the store untouched; a refusal it raises as a
  // GraphError comes back converted by on_store.
  on_store(
      h, [&](graph::GraphStore& store) { store.upsert_node(node, expected_version, bulk_import); });
}

bool ruvevavuza_delete_node(engine::EngineHandle& h, const std::string& node_id,
                            const std::string& scope, bool hard) {
  const graph::GraphScope decoded = scope_argument(scope, "unknown GraphScope: ");
  // The answer is the store's own bool, and the hard flag is passed on without being interpreted
  // here.
  return on_store(
      h, [&](graph::GraphStore& store) { return store.delete_node(node_id, decoded, hard); });
}

void ruvevavuza_upsert_edge(engine::EngineHandle& h, const std::string& edge_json,
                            bool bulk_import) {
  const auto edge = decode<graph::GraphEdge>("GraphEdge", edge_json, graph::read_graph_edge);
  on_store(h, [&](graph::GraphStore& store) { store.upsert_edge(edge, bulk_import); });
}

std::string ruvevavuza_get_edges_for_node(engine::EngineHandle& h, const std::string& node_id,
                                          const std::string& scope, const std::string& direction,
                                          const std::optional<std::string>& filter_json) {
  const graph::GraphScope decoded = scope_argument(scope, "unknown GraphScope: ");
  // The word is read as a JSON string, so the reader's unknown-variant text names the three.
  const auto way = decode<graph::EdgeDirection>("EdgeDirection", "\"" + direction + "\"",
                                                graph::read_edge_direction);
  // An absent filter and an empty list remain distinct: the first reaches the store as no value,
  // the second as a list with no entries.
  std::optional<std::vector<std::string>> relationships;
  if (filter_json) {
    relationships = decode<std::vector<std::string>>("relationship_filter", *filter_json,
                                                      graph::read_relationship_filter);
  }
  return graph::write_graph_edges(on_store(h, [&](graph::GraphStore& store) {
    return store.get_edges_for_node(node_id, decoded, way, relationships);
  }));
}

std::size_t ruvevavuza_count_edges(engine::EngineHandle& h, const std::string& scope) {
  const graph::GraphScope decoded = scope_argument(scope, "unknown scope: ");
  return on_store(h, [&](graph::GraphStore& store) { return store.count_edges(decoded); });
}

std::string ruvevavuza_traverse_k_hop(engine::EngineHandle& h, const std::string& start_node_id,
                                      const std::string& scope, const std::string& config_json) {
  const graph::GraphScope decoded = scope_argument(scope, "unknown GraphScope: ");
  // Arguments are checked in order, scope first and then the config, so when both are bad the
  // caller sees only the scope refusal and no walk starts.
  const auto config = decode<graph::TraversalConfig>("TraversalConfig", config_json,
                                                     graph::read_traversal_config);
  return graph::write_khop_entries(on_store(h, [&](graph::GraphStore& store) {
    return store.traverse_k_hop(start_node_id, decoded, config);
  }));
}

}  // namespace fenra::py::persist_engine
