// The correlation store on SQLite: every call on the writer connection under its mutex; the
// record between "BEGIN IMMEDIATE" and "COMMIT" (a failed step rolls back, its own failure
// ignored), the status update one statement. Timestamps are six-digit UTC text, JSON columns
// compact text.

#include "fenra/store/sqlite/agent_record_stores.hpp"

#include <string>
#include <utility>

#include "fenra/store/common/audit/audit_rows.hpp"
#include "fenra/store/common/lens/correlation_rows.hpp"
#include "fenra/store/correlations.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/sql_params.hpp"
#include "tasks/record_rows.hpp"

namespace fenra::store::correlations {

namespace {

using sqlite::Connection;
using sqlite::Statement;
using sqlite::records::rollback_quietly;
using sqlite::records::RowReader;
using sqlite::records::step;

// Columns in table order; the enumerations are parsed as soon as each is read, the JSON and
// timestamp texts after every column is read.
Correlation decode_row(const Statement& row) {
  const RowReader r(kService, row);
  // Reads a word and turns it into its enumeration value. A word the parser does not know fails
  // the whole row with a message such as "unknown status: " and the word, so no default stands in
  // for it.
  const auto enumerated = [&](int index, std::string_view column, auto parse) {
    const std::string word = r.text(index, column);
    const auto value = parse(word);
    if (!value) {
      throw tasks::detail::backend(kService, "unknown " + std::string(column) + ": " + word);
    }
    return *value;
  };
  // Columns are read by position, counted from 0, while the insert binds from 1: status is read at
  // 6 and bound as ?7, agent_occurrence_id at 19 and ?20. A change to the column list has to be
  // carried through here and in the binds.
  Correlation c;
  c.correlation_id = r.text(0, "correlation_id");
  c.service_type = r.text(1, "service_type");
  c.handler_name = r.text(2, "handler_name");
  c.action_type = r.text(3, "action_type");
  const auto request = r.opt_text(4, "request_data");
  const auto response = r.opt_text(5, "response_data");
  c.status = enumerated(6, "status", parse_correlation_status);
  const std::string created_at = r.text(7, "created_at");
  const std::string updated_at = r.text(8, "updated_at");
  c.correlation_type = enumerated(9, "correlation_type", parse_correlation_type);
  const auto timestamp = r.opt_text(10, "timestamp");
  c.metric_name = r.opt_text(11, "metric_name");
  c.metric_value = r.opt_real(12, "metric_value");
  c.log_level = r.opt_text(13, "log_level");
  c.trace_id = r.opt_text(14, "trace_id");
  c.span_id = r.opt_text(15, "span_id");
  c.parent_span_id = r.opt_text(16, "parent_span_id");
  const auto tags = r.opt_text(17, "tags");
  c.retention_policy = enumerated(18, "retention_policy", parse_correlation_retention);
  c.agent_occurrence_id = r.text(19, "agent_occurrence_id");
  c.request_data = r.json(request);
  c.response_data = r.json(response);
  c.created_at = r.instant(created_at);
  c.updated_at = r.instant(updated_at);
  // The event timestamp may be NULL and then stays unset, whereas created_at and updated_at are
  // parsed for every row.
  if (timestamp) c.timestamp = r.instant(*timestamp);
  c.tags = r.json(tags);
  return c;
}

std::optional<std::string> micros(const std::optional<base::Instant>& at) {
  if (!at) return std::nullopt;
  return store::micros_text(*at);
}

// A correlation_id that is already stored leaves the old row untouched and raises no error, so
// recording the same correlation again is harmless but does not update it.
const std::string kInsert =
    "INSERT INTO fenralens_service_correlations (" + std::string(detail::kColumns) +
    ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, "
    "?19, ?20) ON CONFLICT(correlation_id) DO NOTHING";
const std::string kById = "SELECT " + std::string(detail::kColumns) +
                          " FROM fenralens_service_correlations WHERE correlation_id = ?1";

// Each call runs as a task on the shared writer connection. Validation, JSON encoding and time
// formatting come before the task, so bad input is refused without taking the connection.
class SqliteCorrelationStore final : public CorrelationStore {
 public:
  explicit SqliteCorrelationStore(std::shared_ptr<sqlite::SqliteBackend> backend)
      : backend_(std::move(backend)) {}

  void record_correlation(const Correlation& c) override {
    validate_correlation(c);
    const auto request = tasks::detail::json_text(kService, c.request_data);
    const auto response = tasks::detail::json_text(kService, c.response_data);
    const auto tags = tasks::detail::json_text(kService, c.tags);
    const std::string created_at = store::micros_text(c.created_at);
    const std::string updated_at = store::micros_text(c.updated_at);
    const auto timestamp = micros(c.timestamp);
    backend_->run_writer_task([&](Connection& db) {
      // Kept outside the try block: if BEGIN fails there is no transaction, and the rollback in
      // the handler would have nothing to undo.
      step(kService, "record_correlation begin", [&] { db.execute_batch("BEGIN IMMEDIATE"); });
      try {
        // The insert statement is confined to this step and released before COMMIT is executed.
        step(kService, "record_correlation insert", [&] {
          Statement insert = db.prepare(kInsert);
          insert.bind(1, c.correlation_id)
              .bind(2, c.service_type)
              .bind(3, c.handler_name)
              .bind(4, c.action_type)
              .bind(5, request)
              .bind(6, response)
              .bind(7, as_sql_str(c.status))
              .bind(8, created_at)
              .bind(9, updated_at)
              .bind(10, as_sql_str(c.correlation_type))
              .bind(11, timestamp)
              .bind(12, c.metric_name)
              .bind(13, c.metric_value)
              .bind(14, c.log_level)
              .bind(15, c.trace_id)
              .bind(16, c.span_id)
              .bind(17, c.parent_span_id)
              .bind(18, tags)
              .bind(19, as_sql_str(c.retention_policy))
              .bind(20, c.agent_occurrence_id);
          insert.run();
        });
        step(kService, "record_correlation commit", [&] { db.execute_batch("COMMIT"); });
      } catch (...) {
        // Also covers a failed COMMIT, which in SQLite can leave the transaction open; without the
        // rollback the next BEGIN on this connection would fail. The rethrow passes on the
        // original error.
        rollback_quietly(db);
        throw;
      }
    });
  }

  // Sets the status, and the response where one is given, for an existing correlation. The result
  // is false when no row has the id; setting the status it already has still counts as a change
  // and returns true.
  bool update_correlation_status(std::string_view correlation_id, CorrelationStatus status,
                                 const std::optional<base::json::Value>& response) override {
    tasks::detail::require_id(kService, "correlation_id", correlation_id);
    // Taken before the writer task starts, so updated_at marks the time of the call and not the
    // end of a wait for the connection.
    const std::string now = store::micros_text(base::Instant::now());
    const auto response_text = tasks::detail::json_text(kService, response);
    return backend_->run_writer_task([&](Connection& db) {
      return step(kService, "update_correlation_status exec", [&] {
        // COALESCE keeps the stored response_data when ?3 is NULL, so a plain status change does
        // not erase an earlier response.
        Statement statement = db.prepare(
            "UPDATE fenralens_service_correlations SET status = ?1, updated_at = ?2, "
            "response_data = COALESCE(?3, response_data) WHERE correlation_id = ?4");
        statement.bind(1, as_sql_str(status))
            .bind(2, now)
            .bind(3, response_text)
            .bind(4, correlation_id);
        statement.run();
        return db.changes() > 0;
      });
    });
  }

  // An unknown id gives an empty result, whereas a stored row that cannot be decoded throws.
  std::optional<Correlation> get_correlation(std::string_view correlation_id) override {
    tasks::detail::require_id(kService, "correlation_id", correlation_id);
    return backend_->run_writer_task([&](Connection& db) -> std::optional<Correlation> {
      return step(kService, "get_correlation query", [&]() -> std::optional<Correlation> {
        Statement statement = db.prepare(kById);
        statement.bind(1, correlation_id);
        if (!statement.step()) return std::nullopt;
        return decode_row(statement);
      });
    });
  }

  CorrelationListPage query_correlations(const CorrelationFilter& filter,
                                         const std::optional<CorrelationCursor>& cursor,
                                         std::int64_t limit) override {
    // Receives the SQL from the renderer, while the returned object carries the parameters; the
    // two belong together and are used as a pair below.
    std::string text;
    const detail::RenderedSql sql =
        detail::render_correlation_query(filter, cursor, limit, detail::Dialect::kSqlite, text);
    CorrelationListPage page = backend_->run_writer_task([&](Connection& db) {
      // Prepared without the cache because the SQL is rendered anew from the filter and cursor,
      // unlike the two fixed statements above.
      Statement statement =
          step(kService, "query_correlations prepare", [&] { return db.prepare_uncached(text); });
      step(kService, "query_correlations query",
           [&] { sqlite::bind_sqlite_params(statement, sql.params); });
      CorrelationListPage out;
      // The whole row loop is one step, so a failure on a later row drops the items already
      // collected.
      step(kService, "query_correlations row", [&] {
        while (statement.step()) out.items.push_back(decode_row(statement));
      });
      return out;
    });
    // Done after the task has returned, because it works on the finished page and needs no
    // connection. The callback supplies the correlation_id of an item for the cursor.
    tasks::detail::set_next_cursor(page, limit,
                                   [](const Correlation& c) { return c.correlation_id; });
    return page;
  }

 private:
  std::shared_ptr<sqlite::SqliteBackend> backend_;
};

}  // namespace

}  // namespace fenra::store::correlations

namespace fenra::store::sqlite {

// Sits in the sqlite namespace, apart from the class it builds, and returns the store through its
// interface.
std::unique_ptr<correlations::CorrelationStore> make_correlation_store(
    std::shared_ptr<SqliteBackend> backend) {
  return std::make_unique<correlations::SqliteCorrelationStore>(std::move(backend));
}

}  // namespace fenra::store::sqlite
