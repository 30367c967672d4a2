// The SQLite LLM-call page: one statement on a reader of the blocking pool, with "?N"
// placeholders numbered by the values' places in the bind list. Instants bind in the text form
// the trace tables store them in (UTC "+00:00", 0, 3, 6 or 9 fraction digits), whose byte
// order is their time order, so the keyset comparison runs on the stored text.

#include <string>
#include <variant>
#include <vector>

#include "fenra/engine/trace/trace_reads.hpp"
#include "fenra/store/common/read_query/read_error.hpp"
#include "fenra/store/postgres/paged_reads.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/trace_reads.hpp"
#include "fenra/store/sqlite/trace_rows.hpp"
#include "trace_read_columns.hpp"

namespace fenra::engine::trace {

namespace {

namespace sq = store::sqlite;
using rq::ReadError;

// The conditions of one statement and their values, in bind order.
class Conditions {
 public:
  // The placeholder of `value`, appended to the bind list.
  std::string bind(rq::SqlValue value) {
    // The value is stored first, so the size is already its 1-based place: the first call returns
    // "?1", which run_page fills at index 1.
    values_.push_back(std::move(value));
    return "?" + std::to_string(values_.size());
  }
  void where(std::string condition) { conditions_.push_back(std::move(condition)); }
  // An unset filter adds neither a condition nor a value. A set but empty string still counts as a
  // filter and matches only empty text.
  void equal(std::string_view column, const std::optional<std::string>& value) {
    if (value) where(std::string(column) + " = " + bind(*value));
  }
  // Returns an empty string when there are no conditions, which lets the caller leave the clause
  // out altogether.
  std::string where_clause() const {
    std::string out;
    for (const std::string& condition : conditions_) {
      out += out.empty() ? "WHERE " : " AND ";
      out += condition;
    }
    return out;
  }
  const std::vector<rq::SqlValue>& values() const { return values_; }

 private:
  std::vector<std::string> conditions_;
  std::vector<rq::SqlValue> values_;
};

ReadError labelled(std::string_view label, const std::exception& cause) {
  return ReadError::backend(std::string(label) + ": " + cause.what());
}

std::vector<records::LlmCallRow> run_page(sq::Connection& connection, const std::string& sql,
                                          const std::vector<rq::SqlValue>& values) {
  // Preparing inside a lambda lets the statement be initialized in one step while a prepare
  // failure still gets its own label.
  sq::Statement statement = [&] {
    try {
      return connection.prepare_uncached(sql);
    } catch (const sq::SqliteError& error) {
      throw labelled("list_llm_calls prepare", error);
    }
  }();
  try {
    int index = 1;
    for (const rq::SqlValue& value : values) {
      // The visit picks the bind overload for the type the variant holds, so an integer is not
      // bound as text.
      std::visit([&](const auto& v) { statement.bind(index, v); }, value);
      ++index;
    }
  } catch (const sq::SqliteError& error) {
    throw labelled("list_llm_calls query", error);
  }
  // A failure while stepping or decoding discards the rows read so far; the caller gets a full
  // page or an error.
  std::vector<records::LlmCallRow> rows;
  try {
    while (statement.step()) rows.push_back(sq::decode_llm_call_row(statement));
  } catch (const sq::SqliteError& error) {
    throw labelled("list_llm_calls row", error);
  } catch (const sq::RowError& error) {
    throw labelled("list_llm_calls row", error);
  }
  return rows;
}

}  // namespace

std::string list_llm_calls_sqlite(sq::SqliteBackend& backend, const LlmCallFilter& filter,
                                  const std::optional<LlmCallCursor>& cursor, std::int64_t limit) {
  // The limit is checked before any SQL is built, so a bad one never reaches the database.
  store::postgres::check_page_limit(limit);

  Conditions c;
  if (filter.time_window) {
    // The window is half open: a call exactly at "since" is included and one exactly at "until" is
    // not, so adjoining windows do not return the same call twice.
    c.where("lc.ts >= " + c.bind(rq::record_instant_text(filter.time_window->since)));
    c.where("lc.ts < " + c.bind(rq::record_instant_text(filter.time_window->until)));
  }
  c.equal("e.agent_id_hash", filter.agent_id_hash);
  c.equal("e.agent_name", filter.agent_name);
  c.equal("e.deployment_domain", filter.deployment_domain);
  c.equal("lc.model", filter.model);
  if (filter.status) c.where("lc.status = " + c.bind(std::string(records::word(*filter.status))));
  c.equal("lc.trace_id", filter.trace_id);
  c.equal("lc.thought_id", filter.thought_id);
  // These three filters test columns of the event row under the alias "e", so the join below must
  // be present whenever one of them is set. A new "e." filter has to be added here too.
  const bool joined = filter.agent_id_hash || filter.agent_name || filter.deployment_domain;

  if (cursor) {
    if (cursor->version != rq::kCursorVersion) {
      throw ReadError::invalid_cursor("LlmCallCursor version " + cursor->version +
                                      " unsupported; v1 only");
    }
    const std::string ts = c.bind(rq::record_instant_text(cursor->last_ts));
    const std::string trace_id = c.bind(cursor->last_trace_id);
    const std::string attempt = c.bind(static_cast<std::int64_t>(cursor->last_attempt_index));
    // Row values compare left to right, so this selects what follows the cursor in descending
    // order. After (T, "b", 2) come (T, "b", 1) and (T, "a", 9), but not (T, "b", 3). The columns
    // and their order must match the ORDER BY, or pages would skip or repeat rows.
    c.where("(lc.ts, lc.trace_id, lc.attempt_index) < (" + ts + ", " + trace_id + ", " + attempt +
            ")");
  }
  const std::string where = c.where_clause();
  // Bound last, so it takes the number after all the conditions: with only model and status set,
  // those are ?1 and ?2 and the limit is ?3.
  const std::string limit_at = c.bind(limit);
  std::string sql = "SELECT " + llm_call_select_list() + " FROM trace_llm_calls lc";
  // This is an inner join, so a call without a matching parent event drops out when an agent or
  // domain filter is set, yet is listed when none is.
  if (joined) {
    sql += " JOIN trace_events e ON e.trace_id = lc.trace_id AND e.event_id = lc.parent_event_id";
  }
  if (!where.empty()) sql += " " + where;
  sql += " ORDER BY lc.ts DESC, lc.trace_id DESC, lc.attempt_index DESC LIMIT " + limit_at;

  LlmCallListPage page;
  page.items = backend.run_reader_task(
      [&](sq::Connection& reader) { return run_page(reader, sql, c.values()); });
  page.next_cursor = next_llm_call_cursor(page.items, limit);
  return write_json(page);
}

}  // namespace fenra::engine::trace
