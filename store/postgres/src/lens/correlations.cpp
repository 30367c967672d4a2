// The correlation store on PostgreSQL: one pooled connection per call, every operation one
// statement in autocommit. The REAL metric value is written rounded to single precision and
// read back widened.

#include "fenra/store/postgres/agent_record_stores.hpp"

#include <string>
#include <utility>

#include "fenra/store/common/lens/correlation_rows.hpp"
#include "fenra/store/correlations.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/sql_params.hpp"
#include "tasks/record_rows.hpp"

namespace fenra::store::correlations {

namespace {

using postgres::PgParam;
using postgres::PgResult;
using postgres::records::at;
using postgres::records::decoded;
using postgres::records::ordered;
using postgres::records::PooledCall;

// The three enumerations first, then the other columns by name.
Correlation decode_row(const PgResult& r, int row) {
  // These helpers capture the result and row by reference and pass the column name twice, once to
  // decoded and once to the read, so a failed read is tied to its own column. They must not
  // outlive this call.
  const auto text = [&](const char* column) {
    return decoded(kService, column, [&] { return r.text(row, column); });
  };
  const auto opt_text = [&](const char* column) {
    return decoded(kService, column, [&] { return r.opt_text(row, column); });
  };
  const auto json = [&](const char* column) {
    return decoded(kService, column, [&] { return ordered(r.opt_json(row, column)); });
  };
  // The word is read as text first and then parsed, so a null or unreadable column fails in text,
  // while a readable word that the parser refuses fails here. A status of x that has no match
  // throws "unknown status: x".
  const auto enumerated = [&](const char* column, auto parse) {
    const std::string word = text(column);
    const auto value = parse(word);
    if (!value) {
      throw tasks::detail::backend(kService, "unknown " + std::string(column) + ": " + word);
    }
    return *value;
  };
  Correlation c;
  // A row with several bad columns reports the first one read, so moving these lines changes which
  // error a caller sees.
  c.status = enumerated("status", parse_correlation_status);
  c.correlation_type = enumerated("correlation_type", parse_correlation_type);
  c.retention_policy = enumerated("retention_policy", parse_correlation_retention);
  c.correlation_id = text("correlation_id");
  c.service_type = text("service_type");
  c.handler_name = text("handler_name");
  c.action_type = text("action_type");
  c.request_data = json("request_data");
  c.response_data = json("response_data");
  c.created_at = decoded(kService, "created_at", [&] { return r.instant(row, "created_at"); });
  c.updated_at = decoded(kService, "updated_at", [&] { return r.instant(row, "updated_at"); });
  // Unlike created_at and updated_at, this instant may be null, so it goes through the optional
  // read and stays empty.
  c.timestamp = decoded(kService, "timestamp", [&] { return r.opt_instant(row, "timestamp"); });
  c.metric_name = opt_text("metric_name");
  c.metric_value =
      decoded(kService, "metric_value", [&] { return r.opt_float64(row, "metric_value"); });
  c.log_level = opt_text("log_level");
  c.trace_id = opt_text("trace_id");
  c.span_id = opt_text("span_id");
  c.parent_span_id = opt_text("parent_span_id");
  c.tags = json("tags");
  c.agent_occurrence_id = text("agent_occurrence_id");
  return c;
}

// Going through float and back drops the digits that a REAL column can't hold: 0.1 becomes
// 0.10000000149011612, which the $13::real cast then stores without further loss. An absent value
// stays absent and is bound as null, not as zero.
std::optional<double> single_precision(const std::optional<double>& value) {
  if (!value) return std::nullopt;
  return static_cast<double>(static_cast<float>(*value));
}

// The twenty placeholders follow the order of kPgInsertColumns, and record_correlation builds its
// parameters in that same order. A new column has to be added in all three places at the same
// position. On a repeated correlation_id the first row wins and is left untouched.
const std::string kInsert =
    "INSERT INTO fenralens.service_correlations (" + std::string(detail::kPgInsertColumns) +
    ") VALUES ($1, $2, $3, $4, $5::jsonb, $6::jsonb, $7, $8::timestamptz, $9::timestamptz, $10, "
    "$11::timestamptz, $12, $13::real, $14, $15, $16, $17, $18::jsonb, $19, $20) ON CONFLICT "
    "(correlation_id) DO NOTHING";
// The conflict target in kInsert needs a unique index on correlation_id, so this finds at most one
// row.
const std::string kById = "SELECT " + std::string(detail::kPgSelectColumns) +
                          " FROM fenralens.service_correlations WHERE correlation_id = $1";

// The store keeps no state between calls apart from the shared backend, and each method takes its
// own connection for as long as its PooledCall lives.
class PostgresCorrelationStore final : public CorrelationStore {
 public:
  explicit PostgresCorrelationStore(std::shared_ptr<postgres::PostgresBackend> backend)
      : backend_(std::move(backend)) {}

  void record_correlation(const Correlation& c) override {
    validate_correlation(c);
    // Position decides the column here: the status word is $7, the two required instants are $8
    // and $9, and the rounded metric is $13. Swapping two text entries would still run and would
    // store the values in the wrong columns.
    std::vector<PgParam> params = {PgParam(c.correlation_id),
                                   PgParam(c.service_type),
                                   PgParam(c.handler_name),
                                   PgParam(c.action_type),
                                   PgParam(tasks::detail::json_text(kService, c.request_data)),
                                   PgParam(tasks::detail::json_text(kService, c.response_data)),
                                   PgParam(as_sql_str(c.status)),
                                   at(c.created_at),
                                   at(c.updated_at),
                                   PgParam(as_sql_str(c.correlation_type)),
                                   at(c.timestamp),
                                   PgParam(c.metric_name),
                                   PgParam(single_precision(c.metric_value)),
                                   PgParam(c.log_level),
                                   PgParam(c.trace_id),
                                   PgParam(c.span_id),
                                   PgParam(c.parent_span_id),
                                   PgParam(tasks::detail::json_text(kService, c.tags)),
                                   PgParam(as_sql_str(c.retention_policy)),
                                   PgParam(c.agent_occurrence_id)};
    // The connection is taken after validation and JSON encoding, so a record that fails either of
    // them never occupies one.
    PooledCall call(*backend_, kService);
    // The affected count is dropped, so a caller can't tell a new row from a repeated id that
    // changed nothing.
    call.exec("record_correlation", kInsert, params);
  }

  bool update_correlation_status(std::string_view correlation_id, CorrelationStatus status,
                                 const std::optional<base::json::Value>& response) override {
    tasks::detail::require_id(kService, "correlation_id", correlation_id);
    // updated_at comes from this process's clock, read before the wait for a connection, and not
    // from the database server.
    const base::Instant now = base::Instant::now();
    const auto response_text = tasks::detail::json_text(kService, response);
    PooledCall call(*backend_, kService);
    // COALESCE keeps the stored response when $3 is null, so a status change without a response
    // doesn't erase an earlier one.
    const PgResult result = call.exec(
        "update_correlation_status",
        "UPDATE fenralens.service_correlations SET status = $1, updated_at = $2::timestamptz, "
        "response_data = COALESCE($3::jsonb, response_data) WHERE correlation_id = $4",
        {PgParam(as_sql_str(status)), at(now), PgParam(response_text), PgParam(correlation_id)});
    // PostgreSQL counts matched rows even if their values stay the same, so false means that no
    // row has this id.
    return result.affected() > 0;
  }

  std::optional<Correlation> get_correlation(std::string_view correlation_id) override {
    tasks::detail::require_id(kService, "correlation_id", correlation_id);
    PooledCall call(*backend_, kService);
    const PgResult result = call.exec("get_correlation", kById, {PgParam(correlation_id)});
    // An unknown id is an empty result, not an error; a row that exists but can't be decoded
    // throws instead.
    if (result.rows() == 0) return std::nullopt;
    return decode_row(result, 0);
  }

  CorrelationListPage query_correlations(const CorrelationFilter& filter,
                                         const std::optional<CorrelationCursor>& cursor,
                                         std::int64_t limit) override {
    // The renderer writes the statement into text and hands back the values to bind, so both must
    // come from the same call: the placeholders in one refer to positions in the other.
    std::string text;
    const detail::RenderedSql sql =
        detail::render_correlation_query(filter, cursor, limit, detail::Dialect::kPostgres, text);
    PooledCall call(*backend_, kService);
    const PgResult result =
        call.exec("query_correlations", text, postgres::pg_params(sql.params));
    CorrelationListPage page;
    // One row that can't be decoded fails the whole page; no partial page is returned.
    for (int row = 0; row < result.rows(); ++row) page.items.push_back(decode_row(result, row));
    // This runs once the items are in place, because the next cursor is worked out from the page,
    // the limit and the correlation_id of an item.
    tasks::detail::set_next_cursor(page, limit,
                                   [](const Correlation& c) { return c.correlation_id; });
    return page;
  }

 private:
  // Shared ownership keeps the pool alive for as long as the store, whatever the caller does with
  // its own pointer.
  std::shared_ptr<postgres::PostgresBackend> backend_;
};

}  // namespace

}  // namespace fenra::store::correlations

namespace fenra::store::postgres {

// The class is local to this source, so other code gets the store through this function and sees
// it as the CorrelationStore interface.
std::unique_ptr<correlations::CorrelationStore> make_correlation_store(
    std::shared_ptr<PostgresBackend> backend) {
  return std::make_unique<correlations::PostgresCorrelationStore>(std::move(backend));
}

}  // namespace fenra::store::postgres
