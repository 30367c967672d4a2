// The graph node reads on PostgreSQL: one pooled connection per call, no transaction, every
// caller value a bound parameter.

#include <string>
#include <utility>

#include "fenra/codecs/detail/walk.hpp"
#include "fenra/engine/graph/graph_store.hpp"
#include "fenra/store/common/store_error.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/pg.hpp"
#include "graph_rows.hpp"
#include "node_filter_sql.hpp"

namespace fenra::engine::graph {

namespace {

using store::postgres::PgError;
using store::postgres::PgParam;
using store::postgres::PgResult;

// foreign_key_violation and check_violation are invalid arguments ("{op} FK: ", "{op} CHECK: "),
// unique_violation a conflict, anything else (client-side failures included) a backend error.
GraphError map_graph_postgres_error(const PgError& error, std::string_view operation) {
  const std::string op(operation);
  const auto& state = error.sqlstate();
  if (state == "23503") return GraphError::invalid_argument(op + " FK: " + error.what());
  if (state == "23505") return GraphError::conflict(op + ": " + error.what());
  if (state == "23514") return GraphError::invalid_argument(op + " CHECK: " + error.what());
  // States without a branch above, such as a 40P01 deadlock, end here, so a caller sees a backend
  // error and not a conflict.
  return GraphError::backend(op + ": " + error.what());
}

// Runs one column read and turns its base::Error into a backend error that names the column, as in
// "decode version: ...". Without it the caller would not learn which column of the row was bad.
template <typename F>
decltype(auto) decoded(std::string_view label, F&& read) {
  try {
    return std::forward<F>(read)();
  } catch (const base::Error& error) {
    throw GraphError::backend("decode " + std::string(label) + ": " + error.what());
  }
}

// Reads by column name, so the order inside kNodeColumns does not matter, but each name used here
// must be in it. The first column that fails ends the decode, and no partial node gets out.
GraphNode decode_graph_node_row(const PgResult& result, int row) {
  GraphNode node;
  node.node_id = decoded("node_id", [&] { return result.text(row, "node_id"); });
  const std::string scope = decoded("scope", [&] { return result.text(row, "scope"); });
  const auto parsed = parse_scope_word(scope);
  // A scope word the parser does not know is bad stored data, not a bad request, hence backend.
  if (!parsed) throw GraphError::backend("unknown scope: " + scope);
  node.scope = *parsed;
  node.node_type = decoded("node_type", [&] { return result.text(row, "node_type"); });
  node.attributes = decoded("attributes", [&] {
    base::json::Value value = result.json(row, "attributes");
    // The SQLite decoder makes the same order_keys call; dropping it from one store alone could
    // make the same node come out differently from the two.
    codecs::detail::order_keys(value);
    return value;
  });
  node.version = decoded("version", [&] { return result.int32(row, "version"); });
  node.updated_by = decoded("updated_by", [&] { return result.text(row, "updated_by"); });
  node.updated_at = decoded("updated_at", [&] { return result.instant(row, "updated_at"); });
  node.created_at = decoded("created_at", [&] { return result.instant(row, "created_at"); });
  // Only signature and signing_key_id are read as optional, so a node may come back without them.
  node.signature = decoded("signature", [&] { return result.opt_text(row, "signature"); });
  node.signing_key_id =
      decoded("signing_key_id", [&] { return result.opt_text(row, "signing_key_id"); });
  node.signature_verified =
      decoded("signature_verified", [&] { return result.boolean(row, "signature_verified"); });
  return node;
}

// Keeps the order of sql.params, since the first value sent answers $1, the second $2 and so on.
// Instants go out as instants here, while the SQLite store binds them as text.
std::vector<PgParam> params_of(const detail::RenderedSql& sql) {
  std::vector<PgParam> out;
  out.reserve(sql.params.size());
  for (const detail::SqlParam& param : sql.params) {
    // Each kind has to append exactly one value; a kind left without a case would shift the values
    // after it onto the wrong placeholders.
    switch (param.kind) {
      case detail::SqlParam::Kind::kText:
        out.emplace_back(param.text);
        break;
      case detail::SqlParam::Kind::kInt64:
        out.emplace_back(param.number);
        break;
      case detail::SqlParam::Kind::kInstant:
        out.emplace_back(param.instant);
        break;
    }
  }
  return out;
}

// Clamps before the cast: -1 cast directly would become 18446744073709551615, here it becomes 0.
std::uint64_t count_of(std::int64_t count) {
  return count < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(count);
}

// Each method builds its SQL, sends it through run and decodes the result after run has returned,
// when the local client is already gone. The only state is the shared backend.
class PostgresGraphStore final : public GraphStore {
 public:
  explicit PostgresGraphStore(std::shared_ptr<store::postgres::PostgresBackend> backend)
      : backend_(std::move(backend)) {}

  // Both id and scope must match: a node stored under another scope gives nullopt, not an error.
  std::optional<GraphNode> get_node(std::string_view node_id, GraphScope scope) override {
    const PgResult result = run("get_node",
                                "SELECT " + std::string(kNodeColumns) +
                                    " FROM ruvevavuza.nodes WHERE node_id = $1 AND scope = $2",
                                {PgParam(node_id), PgParam(scope_word(scope))});
    if (result.rows() == 0) return std::nullopt;
    return decode_graph_node_row(result, 0);
  }

  // Makes no require_scope call, unlike query_nodes; the filter counts as it is rendered.
  std::uint64_t count_nodes(const NodeFilter& filter) override {
    const detail::RenderedSql sql = detail::render_node_filter(filter, detail::Dialect::kPostgres);
    const PgResult result =
        run("count_nodes", "SELECT COUNT(*)::BIGINT FROM ruvevavuza.nodes WHERE " + sql.where(),
            params_of(sql));
    // COUNT without GROUP BY gives one row even when nothing matches, so zero nodes is a row
    // holding 0 and any other row count is an error.
    if (result.rows() != 1) {
      throw GraphError::backend("count_nodes: expected one row, got " +
                                std::to_string(result.rows()));
    }
    return count_of(decoded("count", [&] { return result.int64(0, 0); }));
  }

  // A type with no node in the scope is missing from the list instead of listed with 0, and
  // without an ORDER BY the order of the pairs is not fixed.
  std::vector<std::pair<std::string, std::uint64_t>> count_nodes_by_type(
      GraphScope scope) override {
    const PgResult result =
        run("count_nodes_by_type",
            "SELECT node_type, COUNT(*)::BIGINT FROM ruvevavuza.nodes WHERE scope = $1 GROUP BY "
            "node_type",
            {PgParam(scope_word(scope))});
    std::vector<std::pair<std::string, std::uint64_t>> out;
    for (int row = 0; row < result.rows(); ++row) {
      // Read by position because the count has no alias; the SELECT list and these indexes must
      // change together.
      out.emplace_back(decoded("node_type", [&] { return result.text(row, 0); }),
                       count_of(decoded("count", [&] { return result.int64(row, 1); })));
    }
    return out;
  }

  NodeListPage query_nodes(const NodeFilter& filter, const std::optional<ListCursor>& cursor,
                           std::int64_t limit) override {
    // Both checks come before any SQL is built, so a refused request takes no connection from the
    // pool.
    detail::require_scope(filter);
    detail::check_page_limit(limit);
    detail::RenderedSql sql = detail::render_node_filter(filter, detail::Dialect::kPostgres);
    if (cursor) detail::add_cursor_condition(sql, *cursor);
    // Adds the limit to sql.params and returns its placeholder: with three values already there it
    // is the fourth, $4. It must come before params_of, or the statement would name a value that
    // is not sent.
    const std::string limit_at = sql.add_int64(limit);
    // node_id breaks ties between nodes with the same updated_at, which gives the rows a fixed
    // order for the cursor to continue from.
    const PgResult result =
        run("query_nodes",
            "SELECT " + std::string(kNodeColumns) + " FROM ruvevavuza.nodes WHERE " + sql.where() +
                " ORDER BY updated_at DESC, node_id DESC LIMIT " + limit_at,
            params_of(sql));
    NodeListPage page;
    for (int row = 0; row < result.rows(); ++row) {
      page.items.push_back(decode_graph_node_row(result, row));
    }
    set_next_cursor(page, limit);
    return page;
  }

 private:
  // The one way to the database for all reads here. It keeps the two kinds of failure apart: no
  // connection gives a backend error starting with "pool: ", a failed statement goes through the
  // SQLSTATE mapping under the operation's name.
  PgResult run(std::string_view operation, const std::string& text,
               const std::vector<PgParam>& params) {
    // The lambda is called on the spot so that the client can be initialized inside a try and
    // still live on for the exec below.
    store::postgres::PgPool::Client client = [&] {
      try {
        return backend_->client();
      } catch (const store::StoreError& error) {
        throw GraphError::backend(std::string("pool: ") + error.what());
      }
    }();
    try {
      return client->exec(text, params);
    } catch (const PgError& error) {
      throw map_graph_postgres_error(error, operation);
    }
  }

  std::shared_ptr<store::postgres::PostgresBackend> backend_;
};

}  // namespace

// The store takes a share of the backend, so the backend lives at least as long as the store.
std::unique_ptr<GraphStore> make_postgres_graph_store(
    std::shared_ptr<store::postgres::PostgresBackend> backend) {
  return std::make_unique<PostgresGraphStore>(std::move(backend));
}

}  // namespace fenra::engine::graph
