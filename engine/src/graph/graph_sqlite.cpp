// The graph node reads on SQLite. Every call runs on the writer connection under its mutex,
// from the preparation of its statement through its last row; statements are prepared at every
// call and none is kept. Timestamps are six-digit UTC text, so text order is time order.

#include <sqlite3.h>

#include <cstdio>
#include <string>
#include <utility>

#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "fenra/engine/graph/graph_store.hpp"
#include "fenra/store/common/audit/audit_rows.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "graph_rows.hpp"
#include "node_filter_sql.hpp"

namespace fenra::engine::graph {

namespace {

using store::sqlite::Connection;
using store::sqlite::SqliteError;
using store::sqlite::Statement;

// A constraint violation is a conflict, a datatype mismatch an invalid argument, anything
// else a backend failure; "{operation}: {sqlite error}".
GraphError map_graph_sqlite_error(const SqliteError& error, std::string_view operation) {
  const std::string text = std::string(operation) + ": " + error.what();
  // The low byte is the primary result code, the higher bits the extended one: a unique violation,
  // 2067, and a foreign key violation, 787, both reduce to 19, SQLITE_CONSTRAINT. Without the
  // mask, extended codes would fall through to backend.
  switch (error.code() & 0xff) {
    case SQLITE_CONSTRAINT:
      return GraphError::conflict(text);
    case SQLITE_MISMATCH:
      return GraphError::invalid_argument(text);
    default:
      return GraphError::backend(text);
  }
}

// Runs one stage of a call and maps its SqliteError under the given name, so "get_node prepare:
// ..." can be told from "get_node: ...". Only SqliteError is caught: a GraphError thrown by a row
// decoder inside passes with its own text and kind.
template <typename F>
decltype(auto) step(std::string_view operation, F&& fn) {
  try {
    return std::forward<F>(fn)();
  } catch (const SqliteError& error) {
    throw map_graph_sqlite_error(error, operation);
  }
}

// Looks the name up by exact comparison, scanning the result columns from the left, so decoding
// does not depend on the order of kNodeColumns. A missing column is a backend error, not an index
// of -1 that callers would have to check.
int column_index(const Statement& row, std::string_view name) {
  for (int i = 0; i < row.column_count(); ++i) {
    if (name == sqlite3_column_name(row.handle(), i)) return i;
  }
  throw GraphError::backend("decode " + std::string(name) + ": no such column");
}

template <typename F>
auto column(const Statement& row, std::string_view name, F&& read) {
  // Stays outside the try, so the error for a missing column is not wrapped in a second "decode
  // ..." prefix.
  const int index = column_index(row, name);
  try {
    return read(index);
  } catch (const SqliteError& error) {
    throw GraphError::backend("decode " + std::string(name) + ": " + error.what());
  } catch (const base::Error& error) {
    throw GraphError::backend("decode " + std::string(name) + ": " + error.what());
  }
}

// The parse runs inside column, so a base::Error it throws is reported with the name of the
// timestamp column.
base::Instant instant_column(const Statement& row, std::string_view name) {
  return column(row, name, [&](int i) { return store::parse_datetime_column(row.column_text(i)); });
}

// The attributes column: text, or raw bytes that must be UTF-8, then JSON.
base::json::Value attributes_column(const Statement& row, const std::string& node_id) {
  // Does not go through column because its errors also carry the node id, which tells the bad row
  // apart when a whole page is being decoded.
  const int index = column_index(row, "attributes");
  const std::string head = "decode attributes: node_id=" + node_id + ": ";
  std::string raw;
  try {
    raw = row.column_text(index);
  } catch (const SqliteError& error) {
    throw GraphError::backend(head + "raw read failed: " + error.what());
  }
  // SQLite does not check that stored text is valid UTF-8, so the bytes are checked before the
  // parser sees them, and a bad byte is reported as such and not as a JSON error.
  if (const auto fault = find_invalid_utf8(raw)) {
    throw GraphError::backend(head + describe_invalid_utf8(raw, *fault));
  }
  try {
    base::json::Value value = base::json::parse(raw);
    // Same step as in the PostgreSQL decoder; the two have to stay alike for a node to read the
    // same from either store.
    codecs::detail::order_keys(value);
    return value;
  } catch (const base::json::ParseError& error) {
    throw GraphError::backend(head + error.what());
  }
}

// Decodes the row the statement currently stands on, so it must run after a step that returned
// true and before the next one. node_id is read first because attributes_column puts it in its
// errors.
GraphNode decode_graph_node_row(const Statement& row) {
  GraphNode node;
  node.node_id = column(row, "node_id", [&](int i) { return row.column_text(i); });
  const std::string scope = column(row, "scope", [&](int i) { return row.column_text(i); });
  const auto parsed = parse_scope_word(scope);
  if (!parsed) throw GraphError::backend("unknown scope: " + scope);
  node.scope = *parsed;
  node.node_type = column(row, "node_type", [&](int i) { return row.column_text(i); });
  node.attributes = attributes_column(row, node.node_id);
  // SQLite integers are 64-bit, so the version is narrowed on reading; inside column, a
  // base::Error from the narrowing names the column.
  node.version = column(row, "version", [&](int i) { return narrow_version(row.column_int64(i)); });
  node.updated_by = column(row, "updated_by", [&](int i) { return row.column_text(i); });
  node.updated_at = instant_column(row, "updated_at");
  node.created_at = instant_column(row, "created_at");
  node.signature = column(row, "signature", [&](int i) { return row.column_optional_text(i); });
  node.signing_key_id =
      column(row, "signing_key_id", [&](int i) { return row.column_optional_text(i); });
  // SQLite has no boolean type: 0 reads as false, any other integer as true.
  node.signature_verified =
      column(row, "signature_verified", [&](int i) { return row.column_int64(i) != 0; });
  return node;
}

// Placeholders count from 1 while sql.params counts from 0, so the index goes up before each bind:
// the first value lands on ?1. Everything but an integer is bound from param.text, so an instant
// must already carry its text form there.
void bind_params(Statement& statement, const detail::RenderedSql& sql) {
  int index = 0;
  for (const detail::SqlParam& param : sql.params) {
    ++index;
    if (param.kind == detail::SqlParam::Kind::kInt64) {
      statement.bind(index, param.number);
    } else {
      statement.bind(index, param.text);
    }
  }
}

// Each method prepares, binds, steps and decodes inside one writer task, and its Statement is
// local to that task, so it is finalized before the task returns. Only finished values leave the
// task, never a live row.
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
        statement.bind(1, node_id).bind(2, scope_word(scope));
        // No row means no node with this id in this scope, which is an answer and not a failure.
        if (!statement.step()) return std::nullopt;
        return decode_graph_node_row(statement);
      });
    });
  }

  // Preparation, binding and reading share one step, so any SQLite failure here reads
  // "count_nodes: ...".
  std::uint64_t count_nodes(const NodeFilter& filter) override {
    const detail::RenderedSql sql = detail::render_node_filter(filter, detail::Dialect::kSqlite);
    return backend_->run_writer_task([&](Connection& db) {
      return step("count_nodes", [&] {
        Statement statement =
            db.prepare_uncached("SELECT COUNT(*) FROM ruvevavuza_nodes WHERE " + sql.where());
        bind_params(statement, sql);
        const std::int64_t count = statement.step() ? statement.column_int64(0) : 0;
        // A negative count becomes 0; a direct cast would turn -1 into a huge number.
        return count < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(count);
      });
    });
  }

  // Types without a node in the scope do not appear at all, and the order of the pairs is left to
  // SQLite.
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
          // Index 1 is the count and index 0 the type, as in the SELECT list; both must be read
          // before the next step moves the row.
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
    // Refuses a bad request before the writer connection is taken.
    detail::require_scope(filter);
    detail::check_page_limit(limit);
    detail::RenderedSql sql = detail::render_node_filter(filter, detail::Dialect::kSqlite);
    if (cursor) detail::add_cursor_condition(sql, *cursor);
    // The limit joins the bound values after those of the filter and cursor; bind_params later
    // walks the same list, so its placeholder and its position agree.
    const std::string limit_at = sql.add_int64(limit);
    // The text is built outside the task, so the writer connection is held only for the statement
    // itself. The sort matches the PostgreSQL store, with node_id deciding between equal
    // timestamps.
    const std::string text = "SELECT " + std::string(kNodeColumns) +
                             " FROM ruvevavuza_nodes WHERE " + sql.where() +
                             " ORDER BY updated_at DESC, node_id DESC LIMIT " + limit_at;
    NodeListPage page = backend_->run_writer_task([&](Connection& db) {
      Statement statement = step("query_nodes prepare", [&] { return db.prepare_uncached(text); });
      step("query_nodes query", [&] { bind_params(statement, sql); });
      NodeListPage out;
      // A row that fails to step or decode throws out of the task and drops the rows gathered so
      // far: the caller gets a full page or an error.
      step("query_nodes row", [&] {
        while (statement.step()) out.items.push_back(decode_graph_node_row(statement));
      });
      return out;
    });
    // Needs only the finished page and the limit, so it runs after the writer connection has been
    // given back.
    set_next_cursor(page, limit);
    return page;
  }

 private:
  std::shared_ptr<store::sqlite::SqliteBackend> backend_;
};

}  // namespace

// The store shares ownership of the backend and opens no connection of its own.
std::unique_ptr<GraphStore> make_sqlite_graph_store(
    std::shared_ptr<store::sqlite::SqliteBackend> backend) {
  return std::make_unique<SqliteGraphStore>(std::move(backend));
}

}  // namespace fenra::engine::graph
