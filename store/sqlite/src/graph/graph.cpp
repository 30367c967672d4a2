// The graph node reads on SQLite. Every call runs on the writer connection under its mutex,
// from the preparation of its statement through its last row; statements are prepared at every
// call and none is kept. Timestamps are six-digit UTC text, so text order is time order.

#include "fenra/store/graph.hpp"

#include <sqlite3.h>

#include <cstdio>
#include <limits>
#include <string>
#include <utility>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "fenra/store/common/audit/audit_rows.hpp"
#include "fenra/store/common/graph/graph_rows.hpp"
#include "fenra/store/common/graph/node_filter_sql.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/graph_store.hpp"
#include "fenra/store/sqlite/sql_params.hpp"

namespace fenra::store::sqlite {

namespace {

using namespace store::graph;

// A constraint violation is a conflict, a datatype mismatch an invalid argument, anything
// else a backend failure; "{operation}: {sqlite error}".
GraphError map_graph_sqlite_error(const SqliteError& error, std::string_view operation) {
  const std::string text = std::string(operation) + ": " + error.what();
  // SQLite's extended result codes keep the primary code in the low byte. A unique violation,
  // 2067, masked with 0xff gives 19, which is SQLITE_CONSTRAINT, so all kinds of constraint
  // failure are treated alike.
  switch (error.code() & 0xff) {
    case SQLITE_CONSTRAINT:
      return GraphError::conflict(text);
    case SQLITE_MISMATCH:
      return GraphError::invalid_argument(text);
    default:
      return GraphError::backend(text);
  }
}

// Translates only SqliteError. A GraphError from a row decoder that runs inside fn passes through
// with its own text, without the operation in front.
template <typename F>
decltype(auto) step(std::string_view operation, F&& fn) {
  try {
    return std::forward<F>(fn)();
  } catch (const SqliteError& error) {
    throw map_graph_sqlite_error(error, operation);
  }
}

// The decoders find columns by name through this search, so the order of a SELECT list may change
// without breaking them, but the names may not. The match is exact, and the first one counts.
int column_index(const Statement& row, std::string_view name) {
  for (int i = 0; i < row.column_count(); ++i) {
    if (name == sqlite3_column_name(row.handle(), i)) return i;
  }
  throw GraphError::backend("decode " + std::string(name) + ": no such column");
}

template <typename F>
auto column(const Statement& row, std::string_view name, F&& read) {
  // The lookup stays outside the try, so a missing column keeps the message of column_index and is
  // not wrapped a second time.
  const int index = column_index(row, name);
  try {
    return read(index);
  } catch (const SqliteError& error) {
    throw GraphError::backend("decode " + std::string(name) + ": " + error.what());
  } catch (const base::Error& error) {
    throw GraphError::backend("decode " + std::string(name) + ": " + error.what());
  }
}

// A timestamp column's text as an instant; a text that does not read fails with the text as
// stored.
base::Instant instant_of(const std::string& text) {
  // The stored text is added to the message, so the bad value can be read from the error alone.
  try {
    return store::parse_datetime_column(text);
  } catch (const base::Error& error) {
    throw GraphError::backend("datetime parse: " + std::string(error.what()) + " (raw=" + text +
                              ")");
  }
}

// The attributes column: text, or raw bytes that must be UTF-8; parsed later.
std::string attributes_text(const Statement& row, const std::string& node_id) {
  // The node id goes into each message built here, which is why the row decoder has to read
  // node_id before it calls this.
  const int index = column_index(row, "attributes");
  const std::string head = "decode attributes: node_id=" + node_id + ": ";
  std::string raw;
  try {
    raw = row.column_text(index);
  } catch (const SqliteError& error) {
    throw GraphError::backend(head + "raw read failed: " + error.what());
  }
  // SQLite does not check that text is valid UTF-8, so the bytes are checked here, before the JSON
  // parser sees them.
  if (const auto fault = find_invalid_utf8(raw)) {
    throw GraphError::backend(head + describe_invalid_utf8(raw, *fault));
  }
  return raw;
}

base::json::Value parse_attributes_json(const std::string& text) {
  try {
    base::json::Value value = base::json::parse(text);
    // Edge attributes get the same call after parsing, so a change to the key order has to be made
    // in both decoders.
    codecs::detail::order_keys(value);
    return value;
  } catch (const base::json::ParseError& error) {
    throw GraphError::backend(std::string("attributes JSON decode: ") + error.what());
  }
}

// The columns in the order their failures are reported: the key, the raw texts, then the
// parsed values.
GraphNode decode_graph_node_row(const Statement& row) {
  GraphNode node;
  const std::string scope = column(row, "scope", [&](int i) { return row.column_text(i); });
  // A scope word that the parser does not know fails the row and is quoted in the error.
  const auto parsed = parse_scope_word(scope);
  if (!parsed) throw GraphError::backend("unknown scope: " + scope);
  node.scope = *parsed;
  node.node_id = column(row, "node_id", [&](int i) { return row.column_text(i); });
  const std::string attributes = attributes_text(row, node.node_id);
  // The two instants are only copied here and parsed near the end. A row with bad attributes JSON
  // and a bad updated_at therefore reports the attributes.
  const std::string updated_at =
      column(row, "updated_at", [&](int i) { return row.column_text(i); });
  const std::string created_at =
      column(row, "created_at", [&](int i) { return row.column_text(i); });
  node.node_type = column(row, "node_type", [&](int i) { return row.column_text(i); });
  node.attributes = parse_attributes_json(attributes);
  // The narrowing runs inside the callback, so a base::Error it raises is reported as "decode
  // version: " and the cause.
  node.version = column(row, "version", [&](int i) { return narrow_version(row.column_int64(i)); });
  node.updated_by = column(row, "updated_by", [&](int i) { return row.column_text(i); });
  node.updated_at = instant_of(updated_at);
  node.created_at = instant_of(created_at);
  node.signature = column(row, "signature", [&](int i) { return row.column_optional_text(i); });
  node.signing_key_id =
      column(row, "signing_key_id", [&](int i) { return row.column_optional_text(i); });
  // Any nonzero number counts as verified; upsert_node writes 1 or 0.
  node.signature_verified =
      column(row, "signature_verified", [&](int i) { return row.column_int64(i) != 0; });
  return node;
}

// The edge columns in the order their failures are reported: the scope, the texts, the weight,
// then the parsed attributes and instant.
GraphEdge decode_graph_edge_row(const Statement& row) {
  // Takes a label besides the column name because the two differ in the messages: a failure on
  // source_node_id reads "decode source: " and the cause.
  const auto text = [&](std::string_view name, std::string_view label) {
    try {
      return row.column_text(column_index(row, name));
    } catch (const base::Error& error) {
      throw GraphError::backend("decode " + std::string(label) + ": " + error.what());
    }
  };
  GraphEdge edge;
  const std::string scope = text("scope", "edge scope");
  const auto parsed = parse_scope_word(scope);
  if (!parsed) throw GraphError::backend("unknown edge scope: " + scope);
  edge.scope = *parsed;
  edge.edge_id = text("edge_id", "edge_id");
  edge.source_node_id = text("source_node_id", "source");
  edge.target_node_id = text("target_node_id", "target");
  edge.relationship = text("relationship", "relationship");
  try {
    const int index = column_index(row, "weight");
    // SQLite would give 0.0 for a NULL read as a double. The test keeps an edge without a weight
    // apart from one whose weight is 0.
    if (!row.column_is_null(index)) edge.weight = row.column_double(index);
  } catch (const base::Error& error) {
    throw GraphError::backend(std::string("decode weight: ") + error.what());
  }
  const std::string attributes = text("attributes", "edge attributes");
  try {
    edge.attributes = base::json::parse(attributes);
    codecs::detail::order_keys(edge.attributes);
  } catch (const base::Error& error) {
    throw GraphError::backend(std::string("decode edge attributes: ") + error.what());
  }
  const std::string created_at = text("created_at", "edge created_at");
  try {
    edge.created_at = store::parse_datetime_column(created_at);
  } catch (const base::Error& error) {
    throw GraphError::backend("decode edge created_at: " + std::string(error.what()) +
                              " (raw=" + created_at + ")");
  }
  return edge;
}

// The labels as the JSON array json_each(?3) walks; a failure is internal with `label` first.
std::string labels_json(const std::vector<std::string>& labels, std::string_view label) {
  // An empty list becomes [], for which json_each yields no rows, so an IN over it matches
  // nothing.
  base::json::Array array;
  for (const std::string& one : labels) array.emplace_back(one);
  try {
    return base::json::write_compact(base::json::Value(std::move(array)));
  } catch (const base::Error& error) {
    throw GraphError::internal(std::string(label) + error.what());
  }
}

void bind_params(Statement& statement, const graph::detail::RenderedSql& sql) {
  bind_sqlite_params(statement, sql.params);
}

// Methods that name their phases use separate steps for prepare, query and row, so the message
// tells where SQLite failed. Filters, attributes and timestamps are rendered before the writer is
// taken, so a refusal there never touches the connection.
class SqliteGraphStore final : public GraphStore {
 public:
  explicit SqliteGraphStore(std::shared_ptr<store::sqlite::SqliteBackend> backend)
      : backend_(std::move(backend)) {}

  std::optional<GraphNode> get_node(std::string_view node_id, GraphScope scope) override {
    return backend_->run_writer_task([&](Connection& db) -> std::optional<GraphNode> {
      Statement statement = step("get_node prepare", [&] {
        return db.prepare_uncached("SELECT " + std::string(kNodeColumns) +
                                   " FROM ruvevavuza_nodes WHERE node_id = ?1 AND scope = ?2");
      });
      return step("get_node", [&]() -> std::optional<GraphNode> {
        // A node is identified by id and scope together; the same id can exist in several scopes.
        // A soft-deleted node is still returned, because the query does not look at the mark.
        statement.bind(1, node_id).bind(2, scope_word(scope));
        if (!statement.step()) return std::nullopt;
        return decode_graph_node_row(statement);
      });
    });
  }

  std::uint64_t count_nodes(const NodeFilter& filter) override {
    // The renderer gives the condition and its parameters together. The text and the binds must
    // come from the same RenderedSql, or the placeholders would not match their values.
    const graph::detail::RenderedSql sql =
        graph::detail::render_node_filter(filter, graph::detail::Dialect::kSqlite);
    return backend_->run_writer_task([&](Connection& db) {
      return step("count_nodes", [&] {
        Statement statement =
            db.prepare_uncached("SELECT COUNT(*) FROM ruvevavuza_nodes WHERE " + sql.where());
        bind_params(statement, sql);
        const std::int64_t count = statement.step() ? statement.column_int64(0) : 0;
        // COUNT is not negative, so the test only guards the cast to an unsigned type.
        return count < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(count);
      });
    });
  }

  // A type without nodes in this scope is absent from the result rather than listed with 0. The
  // query has no ORDER BY, so callers cannot rely on the order of the pairs.
  std::vector<std::pair<std::string, std::uint64_t>> count_nodes_by_type(
      GraphScope scope) override {
    return backend_->run_writer_task([&](Connection& db) {
      Statement statement = step("count_nodes_by_type prepare", [&] {
        return db.prepare_uncached(
            "SELECT node_type, COUNT(*) FROM ruvevavuza_nodes WHERE scope = ?1 GROUP BY "
            "node_type");
      });
      step("count_nodes_by_type query", [&] { statement.bind(1, scope_word(scope)); });
      std::vector<std::pair<std::string, std::uint64_t>> out;
      step("count_nodes_by_type row", [&] {
        while (statement.step()) {
          const std::int64_t count = statement.column_int64(1);
          out.emplace_back(statement.column_text(0),
                           count < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(count));
        }
      });
      return out;
    });
  }

  NodeListPage query_nodes(const NodeFilter& filter, const std::optional<ListCursor>& cursor,
                           std::int64_t limit) override {
    // limit_at is the text placed after LIMIT. The renderer returns it apart from the condition
    // because the ORDER BY has to stand between the two.
    auto [sql, limit_at] =
        graph::detail::render_node_page(filter, cursor, limit, graph::detail::Dialect::kSqlite);
    // Newest first, with node_id settling rows that share an updated_at. The cursor continues a
    // listing in this order, so a change to the ORDER BY also concerns the cursor condition from
    // render_node_page.
    const std::string text = "SELECT " + std::string(kNodeColumns) +
                             " FROM ruvevavuza_nodes WHERE " + sql.where() +
                             " ORDER BY updated_at DESC, node_id DESC LIMIT " + limit_at;
    NodeListPage page = backend_->run_writer_task([&](Connection& db) {
      Statement statement = step("query_nodes prepare", [&] { return db.prepare_uncached(text); });
      step("query_nodes query", [&] { bind_params(statement, sql); });
      NodeListPage out;
      step("query_nodes row", [&] {
        while (statement.step()) out.items.push_back(decode_graph_node_row(statement));
      });
      return out;
    });
    // Runs after the writer has been released, on the finished page; it needs only the items and
    // the limit.
    set_next_cursor(page, limit);
    return page;
  }

  void upsert_node(const GraphNode& node, std::int32_t expected_version,
                   bool bulk_import) override {
    // Attributes are checked and encoded before the writer is taken, so a refused node changes
    // nothing.
    const std::string attributes = checked_upsert_attributes(node, expected_version, bulk_import);
    const std::string updated_at = store::micros_text(node.updated_at);
    const std::string created_at = store::micros_text(node.created_at);
    const std::string_view scope = scope_word(node.scope);
    // The statement and its post-check run under one hold of the writer, so no other graph
    // call lands between them; a row gone by then (deleted through another connection) leaves
    // nothing to conflict with.
    backend_->run_writer_task([&](Connection& db) {
      // A new row takes node.version as given. An existing row is changed only if its version
      // equals expected_version, and its version then goes up by one, whatever node.version says.
      // With version 4 stored, expecting 4 writes version 5; expecting 3 changes no row and leads
      // to the conflict below. created_at is not in the update list, so the first value stays.
      const std::int64_t changed = step("upsert_node", [&] {
        db.prepare_uncached(
              "INSERT INTO ruvevavuza_nodes (node_id, scope, node_type, attributes, version, "
              "updated_by, updated_at, created_at, signature, signing_key_id, "
              "signature_verified, persist_row_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
              "?10, ?11, ?12) ON CONFLICT (node_id, scope) DO UPDATE SET node_type = "
              "excluded.node_type, attributes = excluded.attributes, version = "
              "ruvevavuza_nodes.version + 1, updated_by = excluded.updated_by, updated_at = "
              "excluded.updated_at, signature = excluded.signature, signing_key_id = "
              "excluded.signing_key_id, signature_verified = excluded.signature_verified, "
              "persist_row_hash = excluded.persist_row_hash WHERE ruvevavuza_nodes.version = "
              "?13")
            .bind(1, node.node_id)
            .bind(2, scope)
            .bind(3, node.node_type)
            .bind(4, attributes)
            .bind(5, static_cast<std::int64_t>(node.version))
            .bind(6, node.updated_by)
            .bind(7, updated_at)
            .bind(8, created_at)
            .bind(9, node.signature)
            .bind(10, node.signing_key_id)
            .bind(11, static_cast<std::int64_t>(node.signature_verified ? 1 : 0))
            .bind(12, node.signature)
            .bind(13, static_cast<std::int64_t>(expected_version))
            .run();
        // SQLite reports the count of the latest insert, update or delete on the connection, so
        // this must be read before any other write. It is 0 when the version condition stopped the
        // update.
        return db.changes();
      });
      if (changed > 0) return;
      // No change alone does not prove a conflict, so the row is looked up before one is reported.
      const bool present = step("upsert_node post-check", [&] {
        Statement statement =
            db.prepare_uncached("SELECT 1 FROM ruvevavuza_nodes WHERE node_id = ?1 AND scope = ?2");
        statement.bind(1, node.node_id).bind(2, scope);
        return statement.step();
      });
      if (present) {
        throw GraphError::conflict(
            "version mismatch: expected_version=" + std::to_string(expected_version) +
            " did not match current row for (" + node.node_id + ", " + std::string(scope) + ")");
      }
    });
  }

  std::vector<GraphEdge> get_edges_for_node(
      std::string_view node_id, GraphScope scope, EdgeDirection direction,
      const std::optional<std::vector<std::string>>& relationships) override {
    // The condition for the direction uses ?1 for the node and ?2 for the scope, which leaves ?3
    // for the optional filter.
    std::string text = "SELECT " + std::string(kEdgeColumns) + " FROM ruvevavuza_edges WHERE " +
                       edge_direction_condition(direction, false);
    std::optional<std::string> filter;
    // No list at all means no filter: edges of every relationship are returned.
    if (relationships) {  // an empty list matches no edge
      filter = labels_json(*relationships, "relationship_filter serialize: ");
      text += " AND relationship IN (SELECT value FROM json_each(?3))";
    }
    text += " ORDER BY created_at DESC";
    return backend_->run_writer_task([&](Connection& db) {
      Statement statement =
          step("get_edges_for_node prepare", [&] { return db.prepare_uncached(text); });
      step("get_edges_for_node query", [&] {
        statement.bind(1, node_id).bind(2, scope_word(scope));
        // Bound only when the clause was added. SQLite rejects a bind to a parameter that the
        // statement does not have.
        if (filter) statement.bind(3, *filter);
      });
      std::vector<GraphEdge> out;
      step("get_edges_for_node row", [&] {
        while (statement.step()) out.push_back(decode_graph_edge_row(statement));
      });
      return out;
    });
  }

  // An edge whose edge_id is already stored stays as it was, weight and attributes included, and
  // the caller is not told. Only a clash on edge_id is passed over; another violated constraint is
  // still raised as a conflict.
  void upsert_edge(const GraphEdge& edge, bool bulk_import) override {
    const std::string attributes = encode_attributes(edge.attributes, bulk_import);
    const std::string created_at = store::micros_text(edge.created_at);
    backend_->run_writer_task([&](Connection& db) {
      step("upsert_edge", [&] {
        db.prepare_uncached(
              "INSERT INTO ruvevavuza_edges (edge_id, source_node_id, target_node_id, scope, "
              "relationship, weight, attributes, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
              "?7, ?8) ON CONFLICT (edge_id) DO NOTHING")
            .bind(1, edge.edge_id)
            .bind(2, edge.source_node_id)
            .bind(3, edge.target_node_id)
            .bind(4, scope_word(edge.scope))
            .bind(5, edge.relationship)
            .bind(6, edge.weight)
            .bind(7, attributes)
            .bind(8, created_at)
            .run();
      });
    });
  }

  std::uint64_t count_edges(GraphScope scope) override {
    return backend_->run_writer_task([&](Connection& db) {
      return step("count_edges", [&] {
        Statement statement =
            db.prepare_uncached("SELECT COUNT(*) FROM ruvevavuza_edges WHERE scope = ?1");
        statement.bind(1, scope_word(scope));
        const std::int64_t count = statement.step() ? statement.column_int64(0) : 0;
        return count < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(count);
      });
    });
  }

  std::vector<KhopEntry> traverse_k_hop(std::string_view start_node_id, GraphScope scope,
                                        const TraversalConfig& config) override {
    // The division further down needs a depth above 0, so the configuration has to be checked
    // before it is used.
    check_traversal(config);
    const std::string relationships = labels_json(config.edge_relationships, "rels serialize: ");
    // The whole result is cut, not each level: max_depth x per_level_limit rows, saturating.
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    const auto depth = static_cast<std::int64_t>(config.max_depth);
    // The limit is unsigned and SQLite's integers are signed, so a value above the int64 maximum
    // is cut to that maximum.
    const std::int64_t per_level = config.per_level_limit > static_cast<std::uint64_t>(kMax)
                                       ? kMax
                                       : static_cast<std::int64_t>(config.per_level_limit);
    // Dividing first avoids a signed overflow, which is undefined in C++. A depth of 3 with 100
    // per level gives 300. With per_level at the maximum and a depth of 2, per_level exceeds kMax
    // / 2, so the bound stays at kMax.
    const std::int64_t bound = per_level > kMax / depth ? kMax : per_level * depth;
    // The walk starts at depth 0 and follows one edge per round. UNION drops a repeated node only
    // at the same depth, so on a cycle it is the depth limit that ends the recursion. MIN then
    // keeps the shortest distance: for A to B to A with max_depth 2, the frontier holds A at 0, B
    // at 1 and A at 2, and the result is A at 0 and B at 1. The start node is part of the result
    // and counts against the limit; if it is not stored, the result is empty.
    const std::string text =
        "WITH RECURSIVE frontier(node_id, scope, depth) AS (SELECT node_id, scope, 0 FROM "
        "ruvevavuza_nodes WHERE node_id = ?1 AND scope = ?2 UNION SELECT " +
        std::string(khop_next_node(config.direction)) +
        ", ?2, f.depth + 1 FROM frontier f JOIN ruvevavuza_edges e ON " +
        khop_join_condition(config.direction, false) + " WHERE f.depth < ?4) SELECT " +
        std::string(kKhopNodeColumns) + ", MIN(f.depth) AS depth FROM frontier f JOIN ruvevavuza_nodes n ON " +
        "n.node_id = f.node_id AND n.scope = f.scope GROUP BY " + std::string(kKhopNodeColumns) +
        " ORDER BY depth ASC, n.node_id ASC LIMIT ?5";
    return backend_->run_writer_task([&](Connection& db) {
      Statement statement =
          step("traverse_k_hop prepare", [&] { return db.prepare_uncached(text); });
      step("traverse_k_hop query", [&] {
        // The order of the numbers matches the query text: start, scope, relationships, depth
        // limit and row limit. ?2 is used several times there but bound once.
        statement.bind(1, start_node_id)
            .bind(2, scope_word(scope))
            .bind(3, relationships)
            .bind(4, depth)
            .bind(5, bound);
      });
      std::vector<KhopEntry> out;
      step("khop row", [&] {
        while (statement.step()) {
          KhopEntry entry;
          // The node decoder looks its columns up by name, so the extra depth column does not
          // disturb it. The list in kKhopNodeColumns must yield the same column names as a plain
          // node query.
          entry.node = decode_graph_node_row(statement);
          const std::int64_t reached = column(statement, "depth", [&](int i) {
            return statement.column_int64(i);
          });
          entry.depth = reached < 0 ? 0 : static_cast<std::uint64_t>(reached);
          out.push_back(std::move(entry));
        }
      });
      return out;
    });
  }

  // A soft delete keeps the row and its edges and only marks the attributes; a hard delete removes
  // the node and the edges that touch it in this scope. The result is false when no such node
  // exists.
  bool delete_node(std::string_view node_id, GraphScope scope, bool hard) override {
    const std::string_view word = scope_word(scope);
    if (!hard) {
      const std::string now = store::micros_text(base::Instant::now());
      return backend_->run_writer_task([&](Connection& db) {
        const bool marked = step("soft delete_node", [&] {
          // json('true') stores a JSON boolean; a plain 'true' would become a string. The version
          // goes up, so an upsert that still expects the old version gets a conflict. Marking a
          // node again succeeds and raises the version once more. Attributes that are not an
          // object are excluded, since the mark needs an object to hold its key.
          db.prepare_uncached(
                "UPDATE ruvevavuza_nodes SET attributes = json_set(attributes, '$._deleted', "
                "json('true')), version = version + 1, updated_at = ?1 WHERE node_id = ?2 AND "
                "scope = ?3 AND json_type(attributes) = 'object'")
              .bind(1, now)
              .bind(2, node_id)
              .bind(3, word)
              .run();
          return db.changes() > 0;
        });
        if (marked) return true;
        // No row marked has two causes: the node is absent, or its attributes are not an object.
        // This lookup, under the same hold of the writer, tells them apart; an existing row goes
        // to refuse_unmarkable.
        const bool present = step("soft delete_node", [&] {
          Statement statement = db.prepare_uncached(
              "SELECT 1 FROM ruvevavuza_nodes WHERE node_id = ?1 AND scope = ?2");
          statement.bind(1, node_id).bind(2, word);
          return statement.step();
        });
        if (present) refuse_unmarkable(node_id, scope);
        return false;
      });
    }
    // Both statements under one hold of the writer; no transaction spans them.
    return backend_->run_writer_task([&](Connection& db) {
      // ?1 stands for both ends, so incoming and outgoing edges go alike. Edges in other scopes
      // stay. This runs even when the node itself is not stored.
      step("delete_node (edges)", [&] {
        db.prepare_uncached(
              "DELETE FROM ruvevavuza_edges WHERE (source_node_id = ?1 OR target_node_id = ?1) "
              "AND scope = ?2")
            .bind(1, node_id)
            .bind(2, word)
            .run();
      });
      return step("delete_node", [&] {
        db.prepare_uncached("DELETE FROM ruvevavuza_nodes WHERE node_id = ?1 AND scope = ?2")
            .bind(1, node_id)
            .bind(2, word)
            .run();
        // The count belongs to the latest statement, the node delete, so removed edges alone do
        // not make the result true.
        return db.changes() > 0;
      });
    });
  }

 private:
  std::shared_ptr<store::sqlite::SqliteBackend> backend_;
};

}  // namespace

// The store shares ownership of the backend, so the backend lives at least as long as the returned
// store.
std::unique_ptr<graph::GraphStore> make_graph_store(std::shared_ptr<SqliteBackend> backend) {
  return std::make_unique<SqliteGraphStore>(std::move(backend));
}

}  // namespace fenra::store::sqlite
