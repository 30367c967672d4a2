// The SQLite LLM-call reads on a reader of the blocking pool: the page (one statement) and the
// cost rollup (four, one after the other on the same reader). "?N" placeholders are numbered by
// the values' places in the bind list. Instants bind in the text form the trace tables store
// them in (UTC "+00:00", 0, 3, 6 or 9 fraction digits), whose byte order is their time order, so
// window and keyset comparisons run on the stored text.

#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "fenra/store/common/read_query/pages.hpp"
#include "fenra/store/common/read_query/read_error.hpp"
#include "fenra/store/common/trace/llm_call_columns.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/trace_reads.hpp"
#include "fenra/store/sqlite/trace_rows.hpp"
#include "fenra/store/sqlite/trace_store.hpp"

namespace fenra::store::sqlite {

using namespace store::trace;

namespace {

namespace sq = store::sqlite;
using rq::ReadError;

// The conditions of one statement and their values, in bind order.
class Conditions {
 public:
  // The placeholder of `value`, appended to the bind list.
  std::string bind(rq::SqlValue value) {
    // The value is pushed before the size is read, so numbering starts at one: the first value
    // yields "?1", the third "?3". Values are only ever appended, so a placeholder already written
    // into a condition keeps pointing at its value.
    values_.push_back(std::move(value));
    return "?" + std::to_string(values_.size());
  }
  void where(std::string condition) { conditions_.push_back(std::move(condition)); }
  // Returns an empty string when there are no conditions; "a" and "b" give "WHERE a AND b".
  // Conditions are joined as they stand, so one that contains OR must bring its own parentheses.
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

// Where a statement's failure is named: preparing, binding, stepping (and, for the page,
// decoding a row).
struct Steps {
  // These are views, so the text behind them must outlive the each_row call; the callers here pass
  // string literals or constants made from them.
  std::string_view prepare;
  std::string_view query;
  std::string_view row;
};

// Prepares `sql`, binds `values` from ?1 and hands each row to `on_row`, which names its own
// column failures.
template <typename OnRow>
void each_row(sq::Connection& connection, const Steps& steps, const std::string& sql,
              const std::vector<rq::SqlValue>& values, OnRow&& on_row) {
  // The lambda is called on the spot so that the statement can be built inside a try block and
  // still live for the rest of the function. Only a failure to prepare gets the prepare label.
  sq::Statement statement = [&] {
    try {
      return connection.prepare_uncached(sql);
    } catch (const sq::SqliteError& error) {
      throw labelled(steps.prepare, error);
    }
  }();
  try {
    int index = 1;
    for (const rq::SqlValue& value : values) {
      // The visit picks the bind overload for the type the value holds. SQLite counts parameters
      // from 1, so values[0] goes to ?1, the same numbering Conditions::bind gave out.
      std::visit([&](const auto& v) { statement.bind(index, v); }, value);
      ++index;
    }
  } catch (const sq::SqliteError& error) {
    throw labelled(steps.query, error);
  }
  while (true) {
    bool more = false;
    try {
      more = statement.step();
    } catch (const sq::SqliteError& error) {
      throw labelled(steps.row, error);
    }
    if (!more) break;
    // Called outside the try blocks, so an exception from the callback keeps its own wording and
    // is not renamed to steps.row. A callback that reads columns therefore has to turn SqliteError
    // into ReadError itself.
    on_row(statement);
  }
}

std::vector<records::LlmCallRow> run_page(sq::Connection& connection, const std::string& sql,
                                          const std::vector<rq::SqlValue>& values) {
  constexpr std::string_view kRow = "list_llm_calls row";
  std::vector<records::LlmCallRow> rows;
  each_row(connection, {"list_llm_calls prepare", "list_llm_calls query", kRow}, sql, values,
           [&](const sq::Statement& statement) {
             // Both a failed column read and a row that does not decode end the whole page with
             // the same "list_llm_calls row" label; no partial list is returned.
             try {
               rows.push_back(sq::decode_llm_call_row(statement));
             } catch (const sq::SqliteError& error) {
               throw labelled(kRow, error);
             } catch (const sq::RowError& error) {
               throw labelled(kRow, error);
             }
           });
  return rows;
}

// One column of a rollup row, a failure named "<part> <column>".
template <typename Read>
auto column(std::string_view part, std::string_view name, Read&& read) {
  // The return type follows the reader passed in, so one wrapper serves text, optional text,
  // integers and doubles. A failure on the cost of a model row reads "by_model cost_usd: <sqlite
  // error>".
  try {
    return read();
  } catch (const sq::SqliteError& error) {
    throw ReadError::backend(std::string(part) + " " + std::string(name) + ": " + error.what());
  }
}

// The filter's conditions with SQLite's values: instants as the stored record-instant text.
Conditions llm_call_where(const LlmCallFilter& filter) {
  Conditions c;
  const auto bind = [&](const auto& value) -> std::string {
    // The decay is needed because decltype(value) is a const reference, which would never equal
    // base::Instant; without it instants would miss the conversion to stored text.
    if constexpr (std::is_same_v<std::decay_t<decltype(value)>, base::Instant>) {
      return c.bind(rq::record_instant_text(value));
    } else {
      return c.bind(value);
    }
  };
  // Placeholders are numbered when the callback runs, so each condition arrives with its numbers
  // already in its text. A caller that binds more afterwards continues the count: after two filter
  // values the next is ?3.
  for (std::string& condition : llm_call_conditions(filter, bind)) c.where(std::move(condition));
  return c;
}

LlmCostAggregate run_costs(sq::Connection& connection, const LlmCallFilter& filter,
                           const Conditions& c) {
  // One clause and one value list serve all four statements, since each of them is bound afresh
  // from ?1. Nothing may be added to the list here, or it would no longer fit the placeholders in
  // the clause.
  const std::string where = c.where_clause();
  const auto sql = [&](LlmCostPart part) {
    return llm_cost_sql(part, filter, "trace_llm_calls", "trace_events", where, false);
  };
  LlmCostAggregate out;
  // Echoed from the filter, not worked out from the rows found.
  out.time_window = filter.time_window;
  each_row(connection,
           {"agg_llm_costs by_model prepare", "agg_llm_costs by_model query",
            "agg_llm_costs by_model row"},
           sql(LlmCostPart::kByModel), c.values(), [&](const sq::Statement& r) {
             constexpr std::string_view p = "by_model";
             LlmCostByModel row;
             // The column numbers here and in the callbacks below must follow the select list that
             // llm_cost_sql builds for the same part; a change of order there has to be repeated
             // here.
             row.model = column(p, "k", [&] { return r.column_text(0); });
             row.call_count = column(p, "call_count", [&] { return r.column_int64(1); });
             row.prompt_tokens = column(p, "prompt_tokens", [&] { return r.column_int64(2); });
             row.completion_tokens =
                 column(p, "completion_tokens", [&] { return r.column_int64(3); });
             row.cost_usd = column(p, "cost_usd", [&] { return r.column_double(4); });
             row.error_count = column(p, "error_count", [&] { return r.column_int64(5); });
             // The key is copied out first because the row is moved into the map in the same call.
             // A repeated key would replace the earlier entry, not add to it.
             std::string key = row.model;
             out.by_model.insert_or_assign(std::move(key), std::move(row));
           });
  each_row(
      connection,
      {"agg_llm_costs by_agent prepare", "agg_llm_costs by_agent query",
       "agg_llm_costs by_agent row"},
      sql(LlmCostPart::kByAgent), c.values(), [&](const sq::Statement& r) {
        constexpr std::string_view p = "by_agent";
        std::optional<std::string> key = column(p, "k", [&] { return r.column_optional_text(0); });
        LlmCostByAgent row;
        row.agent_name = column(p, "agent_name", [&] { return r.column_optional_text(1); });
        row.call_count = column(p, "call_count", [&] { return r.column_int64(2); });
        row.prompt_tokens = column(p, "prompt_tokens", [&] { return r.column_int64(3); });
        row.completion_tokens = column(p, "completion_tokens", [&] { return r.column_int64(4); });
        row.cost_usd = column(p, "cost_usd", [&] { return r.column_double(5); });
        // Events without an agent id hash form no group: a breakdown is keyed by text.
        if (!key) return;
        // Copied into the row before the next line moves the same text into the map key. All
        // columns were read before the null check, so an unreadable column fails the rollup even
        // in a group that would be skipped.
        row.agent_id_hash = *key;
        out.by_agent.insert_or_assign(std::move(*key), std::move(row));
      });
  each_row(connection,
           {"agg_llm_costs by_domain prepare", "agg_llm_costs by_domain query",
            "agg_llm_costs by_domain row"},
           sql(LlmCostPart::kByDomain), c.values(), [&](const sq::Statement& r) {
             constexpr std::string_view p = "by_domain";
             LlmCostByDomain row;
             row.deployment_domain = column(p, "k", [&] { return r.column_text(0); });
             // Domain rows carry no token or error counts, so the cost sits at index 2 here,
             // against 4 for models and 5 for agents.
             row.call_count = column(p, "call_count", [&] { return r.column_int64(1); });
             row.cost_usd = column(p, "cost_usd", [&] { return r.column_double(2); });
             std::string key = row.deployment_domain;
             out.by_domain.insert_or_assign(std::move(key), std::move(row));
           });
  // Binding, stepping and reading the totals share this one label; only preparing has its own.
  constexpr std::string_view kTotals = "agg_llm_costs totals";
  bool totals_read = false;
  each_row(connection, {"agg_llm_costs totals prepare", kTotals, kTotals},
           sql(LlmCostPart::kTotals), c.values(), [&](const sq::Statement& r) {
             try {
               // The braces fill the totals by position, with the double fourth among integers.
               // They come from their own statement, not from summing the maps, so a group left
               // out of by_agent does not lower them.
               out.totals = LlmCostTotals{r.column_int64(0), r.column_int64(1), r.column_int64(2),
                                          r.column_double(3), r.column_int64(4)};
             } catch (const sq::SqliteError& error) {
               throw labelled(kTotals, error);
             }
             totals_read = true;
           });
  // An aggregate without GROUP BY yields exactly one row.
  if (!totals_read) throw ReadError::backend(std::string(kTotals) + ": no row");
  return out;
}

}  // namespace

std::string list_llm_calls(sq::SqliteBackend& backend, const LlmCallFilter& filter,
                           const std::optional<LlmCallCursor>& cursor, std::int64_t limit) {
  rq::check_page_limit(limit);

  Conditions c = llm_call_where(filter);

  if (cursor) {
    // Checked before any cursor field is used, so a cursor of another version is refused and never
    // read as a position.
    if (cursor->version != rq::kCursorVersion) {
      throw ReadError::invalid_cursor("LlmCallCursor version " + cursor->version +
                                      " unsupported; v1 only");
    }
    // The cursor's values follow the filter's in the bind list: after two filter values they
    // become ?3, ?4 and ?5.
    const std::string ts = c.bind(rq::record_instant_text(cursor->last_ts));
    const std::string trace_id = c.bind(cursor->last_trace_id);
    const std::string attempt = c.bind(static_cast<std::int64_t>(cursor->last_attempt_index));
    // The tuples compare left to right and strictly, so the page starts just after the cursor's
    // row. With a cursor at (T, "b", 2), the row (T, "b", 1) passes, while (T, "b", 2) and (T,
    // "c", 0) do not.
    c.where("(lc.ts, lc.trace_id, lc.attempt_index) < (" + ts + ", " + trace_id + ", " + attempt +
            ")");
  }
  const std::string where = c.where_clause();
  // Bound last, so its number is the size of the whole list; the clause above is already built and
  // does not change.
  const std::string limit_at = c.bind(limit);
  std::string sql = "SELECT " + llm_call_select_list() + " FROM trace_llm_calls lc";
  // The join is added only when the filter needs it. Being an inner join, it also drops calls that
  // have no matching parent event.
  if (llm_call_filter_joins(filter)) {
    sql += " JOIN trace_events e ON e.trace_id = lc.trace_id AND e.event_id = lc.parent_event_id";
  }
  if (!where.empty()) sql += " " + where;
  // The three columns and their shared direction must match the cursor comparison above; otherwise
  // pages would skip or repeat rows.
  sql += " ORDER BY lc.ts DESC, lc.trace_id DESC, lc.attempt_index DESC LIMIT " + limit_at;

  LlmCallListPage page;
  page.items = backend.run_reader_task(
      [&](sq::Connection& reader) { return run_page(reader, sql, c.values()); });
  page.next_cursor = next_llm_call_cursor(page.items, limit);
  return write_json(page);
}

std::string aggregate_llm_costs(sq::SqliteBackend& backend, const LlmCallFilter& filter) {
  const Conditions c = llm_call_where(filter);
  const LlmCostAggregate aggregate =
      backend.run_reader_task([&](sq::Connection& reader) { return run_costs(reader, filter, c); });
  return write_json(aggregate);
}

}  // namespace fenra::store::sqlite
