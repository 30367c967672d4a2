// The graph node reads on PostgreSQL: one pooled connection per call, no transaction, every
// caller value a bound parameter.

#include "fenra/store/graph.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "fenra/codecs/detail/walk.hpp"
#include "fenra/store/common/audit/audit_rows.hpp"
#include "fenra/store/common/graph/graph_rows.hpp"
#include "fenra/store/common/graph/node_filter_sql.hpp"
#include "fenra/store/common/store_error.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/graph_store.hpp"
#include "fenra/store/postgres/pg.hpp"
#include "fenra/store/postgres/sql_params.hpp"
#include "fenra/store/postgres/visibility.hpp"

namespace fenra::store::postgres {

namespace {

using namespace store::graph;

// foreign_key_violation and check_violation are invalid arguments ("{op} FK: ", "{op} CHECK: "),
// unique_violation a conflict, anything else (client-side failures included) a backend error.
GraphError map_graph_postgres_error(const PgError& error, std::string_view operation) {
  const std::string op(operation);
  const auto& state = error.sqlstate();
  if (state == "23503") return GraphError::invalid_argument(op + " FK: " + error.what());
  if (state == "23505") return GraphError::conflict(op + ": " + error.what());
  if (state == "23514") return GraphError::invalid_argument(op + " CHECK: " + error.what());
  return GraphError::backend(op + ": " + error.what());
}

// Turns a reader's base::Error into a GraphError, so a failing version column reads "decode
// version: " plus the cause. The label serves the message only and can differ from the column, as
// "source" does for source_node_id.
template <typename F>
decltype(auto) decoded(std::string_view label, F&& read) {
  try {
    return std::forward<F>(read)();
  } catch (const base::Error& error) {
    throw GraphError::backend("decode " + std::string(label) + ": " + error.what());
  }
}

// Reads columns by name, so it serves get_node, query_nodes and traverse_k_hop alike, and the
// extra depth column of the last does no harm. A scope word that cannot be parsed is an error, not
// a default, because the scope is part of a node's key.
GraphNode decode_graph_node_row(const PgResult& result, int row) {
  GraphNode node;
  const std::string scope = decoded("scope", [&] { return result.text(row, "scope"); });
  const auto parsed = parse_scope_word(scope);
  if (!parsed) throw GraphError::backend("unknown scope: " + scope);
  node.scope = *parsed;
  node.node_id = decoded("node_id", [&] { return result.text(row, "node_id"); });
  node.node_type = decoded("node_type", [&] { return result.text(row, "node_type"); });
  node.attributes = decoded("attributes", [&] {
    base::json::Value value = result.json(row, "attributes");
    // PostgreSQL's jsonb does not keep the order in which keys were written; it sorts shorter keys
    // first, so {"aa":1,"b":2} comes back with b in front. Reordering here keeps that storage
    // order from reaching callers.
    codecs::detail::order_keys(value);
    return value;
  });
  node.version = decoded("version", [&] { return result.int32(row, "version"); });
  node.updated_by = decoded("updated_by", [&] { return result.text(row, "updated_by"); });
  node.updated_at = decoded("updated_at", [&] { return result.instant(row, "updated_at"); });
  node.created_at = decoded("created_at", [&] { return result.instant(row, "created_at"); });
  node.signature = decoded("signature", [&] { return result.opt_text(row, "signature"); });
  node.signing_key_id =
      decoded("signing_key_id", [&] { return result.opt_text(row, "signing_key_id"); });
  node.signature_verified =
      decoded("signature_verified", [&] { return result.boolean(row, "signature_verified"); });
  return node;
}

// The edge counterpart of the node decoder. Labels for columns that both tables have, such as
// scope and created_at, carry the word edge so that an error tells which kind of row failed.
GraphEdge decode_graph_edge_row(const PgResult& result, int row) {
  GraphEdge edge;
  const std::string scope = decoded("edge scope", [&] { return result.text(row, "scope"); });
  const auto parsed = parse_scope_word(scope);
  if (!parsed) throw GraphError::backend("unknown edge scope: " + scope);
  edge.scope = *parsed;
  edge.edge_id = decoded("edge_id", [&] { return result.text(row, "edge_id"); });
  edge.source_node_id = decoded("source", [&] { return result.text(row, "source_node_id"); });
  edge.target_node_id = decoded("target", [&] { return result.text(row, "target_node_id"); });
  edge.relationship = decoded("relationship", [&] { return result.text(row, "relationship"); });
  // A NULL weight stays absent and is not turned into 0, so an unweighted edge remains distinct
  // from one of weight zero.
  edge.weight = decoded("weight", [&] { return result.opt_float64(row, "weight"); });
  edge.attributes = decoded("edge attributes", [&] {
    base::json::Value value = result.json(row, "attributes");
    codecs::detail::order_keys(value);
    return value;
  });
  edge.created_at = decoded("edge created_at", [&] { return result.instant(row, "created_at"); });
  return edge;
}

std::vector<PgParam> params_of(const graph::detail::RenderedSql& sql) {
  return pg_params(sql.params);
}

// Keeps a negative value from wrapping in the cast: -1 gives 0 and not 18446744073709551615.
std::uint64_t count_of(std::int64_t count) {
  return count < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(count);
}

// Holds no state but the shared backend, so calls depend on each other only through the database.
// Most methods go through run, which takes a client for one statement; delete_node takes its own
// client because it may issue two. Pool, statement and column decoding failures all leave as
// GraphError.
class PostgresGraphStore final : public GraphStore {
 public:
  explicit PostgresGraphStore(std::shared_ptr<store::postgres::PostgresBackend> backend)
      : backend_(std::move(backend)) {}

  // Node ids are unique per scope, so the same id in another scope is another node. The query does
  // not look at the _deleted mark, so a softly deleted node is still returned.
  std::optional<GraphNode> get_node(std::string_view node_id, GraphScope scope) override {
    const PgResult result = run("get_node",
                                "SELECT " + std::string(kNodeColumns) +
                                    " FROM ruvevavuza.nodes WHERE node_id = $1 AND scope = $2",
                                {PgParam(node_id), PgParam(scope_word(scope))});
    if (result.rows() == 0) return std::nullopt;
    return decode_graph_node_row(result, 0);
  }

  std::uint64_t count_nodes(const NodeFilter& filter) override {
    // The rendered condition and its parameters belong together: the placeholders in the text
    // refer to positions in that list, so neither may be changed alone.
    const graph::detail::RenderedSql sql =
        graph::detail::render_node_filter(filter, graph::detail::Dialect::kPostgres);
    const PgResult result =
        run("count_nodes", "SELECT COUNT(*)::BIGINT FROM ruvevavuza.nodes WHERE " + sql.where(),
            params_of(sql));
    // COUNT without GROUP BY yields one row even when nothing matches, so any other number of rows
    // is an error and not a count of zero.
    if (result.rows() != 1) {
      throw GraphError::backend("count_nodes: expected one row, got " +
                                std::to_string(result.rows()));
    }
    return count_of(decoded("count", [&] { return result.int64(0, 0); }));
  }

  // Types without nodes in the scope are missing from the list, not listed with 0, and the order
  // is the server's choice. The columns are read by position, so the SELECT list and the indexes 0
  // and 1 must stay in step.
  std::vector<std::pair<std::string, std::uint64_t>> count_nodes_by_type(
      GraphScope scope) override {
    const PgResult result =
        run("count_nodes_by_type",
            "SELECT node_type, COUNT(*)::BIGINT FROM ruvevavuza.nodes WHERE scope = $1 GROUP BY "
            "node_type",
            {PgParam(scope_word(scope))});
    std::vector<std::pair<std::string, std::uint64_t>> out;
    for (int row = 0; row < result.rows(); ++row) {
      out.emplace_back(decoded("node_type", [&] { return result.text(row, 0); }),
                       count_of(decoded("count", [&] { return result.int64(row, 1); })));
    }
    return out;
  }

  NodeListPage query_nodes(const NodeFilter& filter, const std::optional<ListCursor>& cursor,
                           std::int64_t limit) override {
    // limit_at is the SQL text that stands for the limit, and whatever it refers to is already
    // among the parameters of sql, so nothing may be inserted into that list afterwards.
    auto [sql, limit_at] =
        graph::detail::render_node_page(filter, cursor, limit, graph::detail::Dialect::kPostgres);
    const PgResult result =
        run("query_nodes",
            "SELECT " + std::string(kNodeColumns) + " FROM ruvevavuza.nodes WHERE " + sql.where() +
                " ORDER BY updated_at DESC, node_id DESC LIMIT " + limit_at,
            params_of(sql));
    NodeListPage page;
    for (int row = 0; row < result.rows(); ++row) {
      page.items.push_back(decode_graph_node_row(result, row));
    }
    // Has to run after the loop, since the page's items must be in place first. The ORDER BY above
    // and the cursor condition in the rendered filter must describe the same order, or following
    // pages would skip or repeat nodes.
    set_next_cursor(page, limit);
    return page;
  }

  // Inserts a new node with the version it carries, or updates a stored one only if its version
  // equals expected_version. With version 3 stored, expecting 3 writes version 4 whatever
  // node.version says, while expecting 2 changes nothing and throws a conflict. An update leaves
  // the stored created_at alone, as the SET list omits it.
  void upsert_node(const GraphNode& node, std::int32_t expected_version,
                   bool bulk_import) override {
    // Checking and encoding come before the statement, so a refusal here takes no connection.
    const std::string attributes = checked_upsert_attributes(node, expected_version, bulk_import);
    // The row lock taken by the conflicting insert makes a second writer at the same expected
    // version wait, then see the raised version and change nothing.
    const PgResult result = run(
        "upsert_node",
        "INSERT INTO ruvevavuza.nodes (node_id, scope, node_type, attributes, version, "
        "updated_by, updated_at, created_at, signature, signing_key_id, signature_verified, "
        "persist_row_hash) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12) ON "
        "CONFLICT (node_id, scope) DO UPDATE SET node_type = EXCLUDED.node_type, attributes = "
        "EXCLUDED.attributes, version = ruvevavuza.nodes.version + 1, updated_by = "
        "EXCLUDED.updated_by, updated_at = EXCLUDED.updated_at, signature = EXCLUDED.signature, "
        "signing_key_id = EXCLUDED.signing_key_id, signature_verified = "
        "EXCLUDED.signature_verified, persist_row_hash = EXCLUDED.persist_row_hash WHERE "
        "ruvevavuza.nodes.version = $13",
        {PgParam(node.node_id), PgParam(scope_word(node.scope)), PgParam(node.node_type),
         PgParam(attributes), PgParam(node.version), PgParam(node.updated_by),
         PgParam(to_micros(node.updated_at)), PgParam(to_micros(node.created_at)),
         PgParam(node.signature), PgParam(node.signing_key_id), PgParam(node.signature_verified),
         PgParam(node.signature), PgParam(expected_version)});
    // PostgreSQL reports no error when the WHERE of DO UPDATE is false; the affected count of 0 is
    // the only sign that the write was skipped.
    if (result.affected() == 0) {
      throw GraphError::conflict(
          "version mismatch: expected_version=" + std::to_string(expected_version) +
          " did not match current row (or insert raced with concurrent "
          "writer)");
    }
  }

  std::vector<GraphEdge> get_edges_for_node(
      std::string_view node_id, GraphScope scope, EdgeDirection direction,
      const std::optional<std::vector<std::string>>& relationships) override {
    // edge_id is cast to text for the text reader, and the alias keeps the column name that the
    // row decoder looks up.
    std::string text =
        "SELECT edge_id::text AS edge_id, source_node_id, target_node_id, scope, relationship, "
        "weight, attributes, created_at FROM ruvevavuza.edges WHERE " +
        edge_direction_condition(direction, true);
    std::vector<PgParam> params{PgParam(node_id), PgParam(scope_word(scope))};
    if (relationships) {  // an empty list matches no edge
      // The condition and its parameter are added together, because PostgreSQL refuses a statement
      // that is given more or fewer parameters than it uses. Without a list the query runs with
      // two.
      text += " AND relationship = ANY($3::text[])";
      params.push_back(text_array_param(*relationships));
    }
    // Newest first; edges with the same created_at have no fixed order among themselves.
    text += " ORDER BY created_at DESC";
    const PgResult result = run("get_edges_for_node", text, params);
    std::vector<GraphEdge> out;
    for (int row = 0; row < result.rows(); ++row) out.push_back(decode_graph_edge_row(result, row));
    return out;
  }

  // Only adds: if the edge_id is already stored, the old row keeps its weight, attributes and
  // endpoints, and the caller is not told.
  void upsert_edge(const GraphEdge& edge, bool bulk_import) override {
    std::string edge_id;
    try {
      // Parsing the id here makes a malformed one an invalid argument. Left to the server, it
      // would fail with a code that map_graph_postgres_error does not single out and so be
      // reported as a backend error.
      edge_id = store::canonical_uuid(edge.edge_id);
    } catch (const base::Error& error) {
      throw GraphError::invalid_argument(std::string("edge_id parse: ") + error.what());
    }
    const std::string attributes = encode_attributes(edge.attributes, bulk_import);
    run("upsert_edge",
        "INSERT INTO ruvevavuza.edges (edge_id, source_node_id, target_node_id, scope, "
        "relationship, weight, attributes, created_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8) "
        "ON CONFLICT (edge_id) DO NOTHING",
        {PgParam(edge_id), PgParam(edge.source_node_id), PgParam(edge.target_node_id),
         PgParam(scope_word(edge.scope)), PgParam(edge.relationship), PgParam(edge.weight),
         PgParam(attributes), PgParam(to_micros(edge.created_at))});
  }

  std::uint64_t count_edges(GraphScope scope) override {
    const PgResult result =
        run("count_edges", "SELECT COUNT(*)::BIGINT FROM ruvevavuza.edges WHERE scope = $1",
            {PgParam(scope_word(scope))});
    if (result.rows() != 1) {
      throw GraphError::backend("count_edges: expected one row, got " +
                                std::to_string(result.rows()));
    }
    return count_of(decoded("count", [&] { return result.int64(0, 0); }));
  }

  // Returns the start node at depth 0 and each node reached at its smallest depth, nearest first.
  // With edges A to B, B to C and A to C, followed outwards to depth 2, the frontier holds A at 0,
  // B and C at 1 and C again at 2, and MIN reports C at 1. A start node that does not exist gives
  // an empty list.
  std::vector<KhopEntry> traverse_k_hop(std::string_view start_node_id, GraphScope scope,
                                        const TraversalConfig& config) override {
    check_traversal(config);
    // Each level is cut inside the recursive step, which has no order: which rows of an
    // oversized level survive is not defined. The final result is not cut.
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // LIMIT takes a signed 64-bit value, so a larger unsigned limit is lowered to that maximum
    // before the cast; otherwise the highest value would become -1, which PostgreSQL rejects.
    const auto per_level = static_cast<std::int64_t>(std::min(config.per_level_limit, kMax));
    // UNION drops a row only if node, scope and depth all match, so a cycle keeps adding rows at
    // new depths and it is the depth bound $4 that ends it. The last join also drops edge ends
    // that have no row in nodes.
    const std::string text =
        "WITH RECURSIVE frontier AS (SELECT node_id, scope, 0 AS depth FROM ruvevavuza.nodes "
        "WHERE node_id = $1 AND scope = $2 UNION SELECT next_node_id, $2 AS scope, depth + 1 AS "
        "depth FROM (SELECT " +
        std::string(khop_next_node(config.direction)) +
        " AS next_node_id, f.depth FROM frontier f JOIN ruvevavuza.edges e ON " +
        khop_join_condition(config.direction, true) +
        " WHERE f.depth < $4 LIMIT $5) AS step) SELECT " + std::string(kKhopNodeColumns) +
        ", MIN(f.depth) AS depth FROM frontier f JOIN ruvevavuza.nodes n ON n.node_id = "
        "f.node_id AND n.scope = f.scope GROUP BY " +
        std::string(kKhopNodeColumns) + " ORDER BY depth ASC, n.node_id ASC";
    const PgResult result =
        run("traverse_k_hop", text,
            {PgParam(start_node_id), PgParam(scope_word(scope)),
             text_array_param(config.edge_relationships),
             PgParam(static_cast<int>(config.max_depth)), PgParam(per_level)});
    std::vector<KhopEntry> out;
    for (int row = 0; row < result.rows(); ++row) {
      KhopEntry entry;
      entry.node = decode_graph_node_row(result, row);
      const std::int32_t depth = decoded("khop depth", [&] { return result.int32(row, "depth"); });
      entry.depth = depth < 0 ? 0 : static_cast<std::uint64_t>(depth);
      out.push_back(std::move(entry));
    }
    return out;
  }

  // A soft delete marks the attributes, leaves the edges and raises the version, so a writer still
  // holding the old version gets a conflict from upsert_node. A hard delete removes the rows.
  // False means that no node was there.
  bool delete_node(std::string_view node_id, GraphScope scope, bool hard) override {
    const std::vector<PgParam> params{PgParam(node_id), PgParam(scope_word(scope))};
    if (!hard) {
      store::postgres::PgPool::Client client = pooled();
      // The jsonb_typeof test keeps jsonb_set away from scalar attributes, on which it raises an
      // error. It also makes 0 affected rows ambiguous: the node is absent, or its attributes are
      // not an object.
      if (exec(*client, "soft delete_node",
               "UPDATE ruvevavuza.nodes SET attributes = jsonb_set(attributes, '{_deleted}', "
               "'true'::jsonb), version = version + 1, updated_at = NOW() WHERE node_id = $1 "
               "AND scope = $2 AND jsonb_typeof(attributes) = 'object'",
               params)
              .affected() > 0) {
        return true;
      }
      // Tells those two cases apart: an existing node goes to refuse_unmarkable, an absent one
      // falls through to false.
      if (exec(*client, "soft delete_node",
               "SELECT 1 FROM ruvevavuza.nodes WHERE node_id = $1 AND scope = $2", params)
              .rows() > 0) {
        refuse_unmarkable(node_id, scope);
      }
      return false;
    }
    // One connection, each statement committing by itself: another writer may act between.
    store::postgres::PgPool::Client client = pooled();
    // Edges go first, in both directions, so if the second statement fails the node remains
    // without edges and no edge is left pointing at a missing node.
    exec(*client, "delete_node (edges)",
         "DELETE FROM ruvevavuza.edges WHERE (source_node_id = $1 OR target_node_id = $1) AND "
         "scope = $2",
         params);
    // Only the node's own row decides the result, so removing edges alone still returns false.
    return exec(*client, "delete_node",
                "DELETE FROM ruvevavuza.nodes WHERE node_id = $1 AND scope = $2", params)
               .affected() > 0;
  }

 private:
  store::postgres::PgPool::Client pooled() {
    try {
      return backend_->client();
    } catch (const store::StoreError& error) {
      throw GraphError::backend(std::string("pool: ") + error.what());
    }
  }

  // Takes the connection from the caller, so that delete_node can send several statements over one
  // client while sharing the error mapping with run.
  static PgResult exec(store::postgres::PgConnection& connection, std::string_view operation,
                       const std::string& text, const std::vector<PgParam>& params) {
    try {
      return connection.exec(text, params);
    } catch (const PgError& error) {
      throw map_graph_postgres_error(error, operation);
    }
  }

  // The client is released on return, yet the result stays readable because it is handed back by
  // value.
  PgResult run(std::string_view operation, const std::string& text,
               const std::vector<PgParam>& params) {
    store::postgres::PgPool::Client client = pooled();
    return exec(*client, operation, text, params);
  }

  std::shared_ptr<store::postgres::PostgresBackend> backend_;
};

}  // namespace

std::unique_ptr<graph::GraphStore> make_graph_store(std::shared_ptr<PostgresBackend> backend) {
  return std::make_unique<PostgresGraphStore>(std::move(backend));
}

}  // namespace fenra::store::postgres
