// The PostgreSQL lens pages: trace summaries under the caller's visibility predicate, and LLM
// calls, which carry no cohort columns. Each borrows one pooled connection (one attempt) for its
// single statement and gives it back on every path. Trace ids order, and cursors compare, by
// their bytes (COLLATE "C") whatever the database's collation, as the SQLite pages order them:
// under a linguistic collation a page would break ties otherwise, and a cursor taken from one
// order would skip or repeat rows of the other.

#include <limits>
#include <string>
#include <vector>

#include "fenra/store/common/read_query/read_error.hpp"
#include "fenra/store/common/read_query/trace_pages.hpp"
#include "fenra/store/common/store_error.hpp"
#include "fenra/store/common/trace/llm_call_columns.hpp"
#include "fenra/store/common/trace_summary_columns.hpp"
#include "fenra/store/postgres/paged_reads.hpp"
#include "fenra/store/postgres/pg.hpp"
#include "fenra/store/postgres/trace_detail.hpp"
#include "fenra/store/postgres/trace_store.hpp"
#include "fenra/store/postgres/trace_summary.hpp"
#include "fenra/store/postgres/visibility.hpp"

namespace fenra::store::postgres {

using namespace store::trace;

namespace {

namespace pg = store::postgres;
using rq::ReadError;

// Client failures leave here as ReadError with the label in front, for example "list_llm_calls:
// <client error>", so each caller passes a label that tells its statement apart.
pg::PgResult run(pg::PgConnection& connection, const std::string& sql,
                 const std::vector<pg::PgParam>& params, std::string_view label) {
  try {
    return connection.exec(sql, params);
  } catch (const pg::PgError& error) {
    throw ReadError::backend(std::string(label) + ": " + error.what());
  }
}

// An absent value adds no condition, so it leaves the column unrestricted instead of matching
// NULL. The column name goes into the SQL text as it stands and must be a fixed name from the
// code; the value travels as a parameter.
void equal(pg::PagedQuery& q, std::string_view column, const std::optional<std::string>& value) {
  if (value) q.where(std::string(column) + " = " + q.bind(pg::PgParam(*value)));
}

// The filter's conditions with PostgreSQL's parameters.
pg::PagedQuery llm_call_where(const LlmCallFilter& filter) {
  // The conditions and their parameters must land in the same query object: the callback stores
  // each value in q and hands back the placeholder that the condition text then uses.
  pg::PagedQuery q;
  const auto bind = [&](const auto& value) { return q.bind(pg::PgParam(value)); };
  for (std::string& condition : llm_call_conditions(filter, bind)) q.where(std::move(condition));
  return q;
}

// One column of a rollup row, a failure named "decode column {name}: {cause}".
template <typename Read>
auto column(std::string_view name, Read&& read) {
  // The read comes in as a callable so that it runs inside this try; a value computed by the
  // caller would throw before the column could be named.
  try {
    return read();
  } catch (const std::exception& error) {
    throw ReadError::backend("decode column " + std::string(name) + ": " + error.what());
  }
}

}  // namespace

std::string list_trace_summaries(pg::PgPool& pool, const rq::TraceFilter& filter,
                                 const std::optional<rq::TraceCursor>& cursor, std::int64_t limit,
                                 const rq::CallerScope& scope) {
  // The limit and cursor are checked before a connection is borrowed, so a bad request does not
  // occupy the pool.
  rq::check_trace_page_request(limit, cursor);
  pg::PgPool::Client client = pg::page_client(pool);

  pg::PagedQuery q;
  // The window is half-open: with since 10:00 and until 11:00, an event at 11:00 belongs to the
  // next window, so adjoining windows share no event. Like the conditions below, it selects events
  // before they are grouped, so a summary is built from the matching events alone.
  if (filter.time_window) {
    q.where("ts >= " + q.bind(pg::PgParam(filter.time_window->since)));
    q.where("ts < " + q.bind(pg::PgParam(filter.time_window->until)));
  }
  if (filter.admitted_window) {
    q.where("admitted_at >= " + q.bind(pg::PgParam(filter.admitted_window->since)));
    q.where("admitted_at < " + q.bind(pg::PgParam(filter.admitted_window->until)));
  }
  equal(q, "agent_name", filter.agent_name);
  equal(q, "deployment_type", filter.deployment_type);
  equal(q, "schema_version", filter.schema_version);
  equal(q, "agent_id_hash", filter.agent_id_hash);
  equal(q, "deployment_domain", filter.deployment_domain);
  if (filter.trace_level) {
    q.where("trace_level = " + q.bind(pg::PgParam(records::word(*filter.trace_level))));
  }
  // The test is for presence, not truth: a filter set to false asks for the events whose signature
  // is not verified.
  if (filter.signature_verified) {
    q.where("signature_verified = " + q.bind(pg::PgParam(*filter.signature_verified)));
  }
  equal(q, "cognitive_state", filter.cognitive_state);
  // The predicate writes its own placeholders, so it is told how many parameters are already
  // bound. With a time window and an agent name, three are taken and its first is $4. Nothing may
  // be bound between this call and the merge below, or the numbers would no longer fit.
  pg::PgPredicate visible = pg::scope_filter_params(scope, "cohort_scope", "cohort_target_id",
                                                    std::nullopt, std::nullopt, q.size());
  q.where(std::move(visible.sql), std::move(visible.params));
  // The condition text is complete here; the binds that follow only add parameters for HAVING and
  // LIMIT.
  const std::string where = q.where_clause();

  std::string having;
  // The cursor compares a group's earliest time, which exists only after grouping, hence HAVING.
  // The pair compares left to right and must mirror the ORDER BY, both keys descending. After a
  // cursor at (10:00, "b"), the trace (10:00, "a") and the trace (09:59, "z") follow, while
  // (10:00, "c") is left out as already passed.
  if (cursor) {
    const std::string at = q.bind(pg::PgParam(cursor->last_started_at));
    having = "HAVING (MIN(ts), trace_id COLLATE \"C\") < (" + at + ", " +
             q.bind(pg::PgParam(cursor->last_trace_id)) + ") ";
  }
  const std::string limit_at = q.bind(pg::PgParam(limit));
  const std::string sql = "SELECT " + store::postgres_trace_summary_columns() +
                          " FROM fenralens.trace_events " + where + " GROUP BY trace_id " + having +
                          "ORDER BY started_at DESC, trace_id COLLATE \"C\" DESC LIMIT " + limit_at;
  const pg::PgResult result = run(*client, sql, q.params(), "list_trace_summaries");

  rq::TraceListPage page;
  page.items.reserve(static_cast<std::size_t>(result.rows()));
  for (int row = 0; row < result.rows(); ++row)
    page.items.push_back(pg::decode_trace_row(result, row));
  // The statement asks for exactly `limit` rows, with no extra row to probe for more, so the next
  // cursor is worked out from the items and the limit alone.
  page.next_cursor = rq::next_trace_cursor(page.items, static_cast<std::size_t>(limit));
  try {
    return rq::write_json(page);
  } catch (const base::Error& error) {
    throw base::Error(std::string("TraceListPage encode: ") + error.what());
  }
}

std::string list_llm_calls(pg::PgPool& pool, const LlmCallFilter& filter,
                           const std::optional<LlmCallCursor>& cursor, std::int64_t limit) {
  pg::check_page_limit(limit);
  pg::PgPool::Client client = pg::page_client(pool);

  pg::PagedQuery q = llm_call_where(filter);

  // These cursor checks run with the connection already borrowed; a throw gives it back as the
  // client goes out of scope.
  if (cursor) {
    pg::check_cursor_version("LlmCallCursor", cursor->version);
    // The index is unsigned in the cursor but bound as a signed int. 2147483647 passes; 2147483648
    // is refused, since the cast would turn it negative and the comparison would resume at the
    // wrong place.
    if (cursor->last_attempt_index >
        static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
      throw ReadError::invalid_cursor(
          "last_attempt_index " + std::to_string(cursor->last_attempt_index) + " out of i32 range");
    }
    const std::string ts = q.bind(pg::PgParam(cursor->last_ts));
    const std::string trace_id = q.bind(pg::PgParam(cursor->last_trace_id));
    const std::string attempt = q.bind(pg::PgParam(static_cast<int>(cursor->last_attempt_index)));
    // All three keys descend in the ORDER BY, so one row comparison finds what follows. After
    // (10:00, "b", 2) come attempt 1 of the same trace and time, then trace "a" at 10:00, then
    // earlier times.
    q.where("(lc.ts, lc.trace_id COLLATE \"C\", lc.attempt_index) < (" + ts + ", " + trace_id +
            ", " + attempt + ")");
  }
  const std::string where = q.where_clause();
  const std::string limit_at = q.bind(pg::PgParam(limit));
  std::string sql = "SELECT " + llm_call_select_list() + " FROM fenralens.trace_llm_calls lc";
  // The events table is joined only when the filter needs it. The join is an inner one, so a call
  // whose parent event has no row drops out of a joined page but stays in an unjoined one.
  if (llm_call_filter_joins(filter)) {
    sql +=
        " JOIN fenralens.trace_events e ON e.trace_id = lc.trace_id AND e.event_id = "
        "lc.parent_event_id";
  }
  if (!where.empty()) sql += " " + where;
  sql += " ORDER BY lc.ts DESC, lc.trace_id COLLATE \"C\" DESC, lc.attempt_index DESC LIMIT " +
         limit_at;
  const pg::PgResult result = run(*client, sql, q.params(), "list_llm_calls");

  LlmCallListPage page;
  page.items.reserve(static_cast<std::size_t>(result.rows()));
  for (int row = 0; row < result.rows(); ++row) {
    // The row decoder throws StoreError; it is turned into ReadError from its detail, so a bad row
    // reaches the caller as the same kind of error as a failed statement.
    try {
      page.items.push_back(pg::decode_trace_llm_call_row(result, row));
    } catch (const store::StoreError& error) {
      throw ReadError::backend(error.detail());
    }
  }
  page.next_cursor = next_llm_call_cursor(page.items, limit);
  return write_json(page);
}

std::string aggregate_llm_costs(pg::PgPool& pool, const LlmCallFilter& filter) {
  pg::PgPool::Client client = pg::page_client(pool);
  const pg::PagedQuery q = llm_call_where(filter);
  const std::string where = q.where_clause();
  // The four statements share one WHERE text and one parameter list, so the breakdowns and the
  // totals are restricted by the same filter.
  const auto query = [&](LlmCostPart part, std::string_view label) {
    return run(*client,
               llm_cost_sql(part, filter, "fenralens.trace_llm_calls", "fenralens.trace_events",
                            where, true),
               q.params(), label);
  };

  LlmCostAggregate out;
  out.time_window = filter.time_window;
  const pg::PgResult by_model = query(LlmCostPart::kByModel, "agg_llm_costs by_model");
  for (int i = 0; i < by_model.rows(); ++i) {
    LlmCostByModel row;
    row.model = column("k", [&] { return by_model.text(i, "k"); });
    row.call_count = column("call_count", [&] { return by_model.int64(i, "call_count"); });
    row.prompt_tokens = column("prompt_tokens", [&] { return by_model.int64(i, "prompt_tokens"); });
    row.completion_tokens =
        column("completion_tokens", [&] { return by_model.int64(i, "completion_tokens"); });
    row.cost_usd = column("cost_usd", [&] { return by_model.float64(i, "cost_usd"); });
    row.error_count = column("error_count", [&] { return by_model.int64(i, "error_count"); });
    // The key is copied out before the row is moved; passing row.model beside the moved row would
    // leave the key referring into an object that is being emptied.
    std::string key = row.model;
    out.by_model.insert_or_assign(std::move(key), std::move(row));
  }
  const pg::PgResult by_agent = query(LlmCostPart::kByAgent, "agg_llm_costs by_agent");
  for (int i = 0; i < by_agent.rows(); ++i) {
    // The group key may be NULL here, so it is read as optional and tested before it is used.
    std::optional<std::string> key = column("k", [&] { return by_agent.opt_text(i, "k"); });
    LlmCostByAgent row;
    row.agent_name = column("agent_name", [&] { return by_agent.opt_text(i, "agent_name"); });
    row.call_count = column("call_count", [&] { return by_agent.int64(i, "call_count"); });
    row.prompt_tokens = column("prompt_tokens", [&] { return by_agent.int64(i, "prompt_tokens"); });
    row.completion_tokens =
        column("completion_tokens", [&] { return by_agent.int64(i, "completion_tokens"); });
    row.cost_usd = column("cost_usd", [&] { return by_agent.float64(i, "cost_usd"); });
    // Events without an agent id hash form no group, as on SQLite: a breakdown is keyed by text.
    if (!key) continue;
    row.agent_id_hash = *key;
    out.by_agent.insert_or_assign(std::move(*key), std::move(row));
  }
  const pg::PgResult by_domain = query(LlmCostPart::kByDomain, "agg_llm_costs by_domain");
  for (int i = 0; i < by_domain.rows(); ++i) {
    LlmCostByDomain row;
    row.deployment_domain = column("k", [&] { return by_domain.text(i, "k"); });
    row.call_count = column("call_count", [&] { return by_domain.int64(i, "call_count"); });
    row.cost_usd = column("cost_usd", [&] { return by_domain.float64(i, "cost_usd"); });
    std::string key = row.deployment_domain;
    out.by_domain.insert_or_assign(std::move(key), std::move(row));
  }
  // The totals come from their own statement and are not summed from the maps, so the agent group
  // skipped above takes nothing away from them. Row 0 is read without a count check: an SQL
  // aggregate without GROUP BY returns one row even when no call matches.
  const pg::PgResult totals = query(LlmCostPart::kTotals, "agg_llm_costs totals");
  out.totals.call_count = column("call_count", [&] { return totals.int64(0, "call_count"); });
  out.totals.prompt_tokens =
      column("prompt_tokens", [&] { return totals.int64(0, "prompt_tokens"); });
  out.totals.completion_tokens =
      column("completion_tokens", [&] { return totals.int64(0, "completion_tokens"); });
  out.totals.cost_usd = column("cost_usd", [&] { return totals.float64(0, "cost_usd"); });
  out.totals.error_count = column("error_count", [&] { return totals.int64(0, "error_count"); });
  return write_json(out);
}

}  // namespace fenra::store::postgres
