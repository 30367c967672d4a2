#pragma once

// The lens reads over stored traces that the engine serves to its host: the caller's scope from
// its occurrence key, the JSON forms of the listing filters and cursors, the trace summary page
// on PostgreSQL and the LLM-call page on both relational stores. The one-trace summary and
// detail, and the SQLite summary page, are the stores' own reads (store/sqlite/trace_reads.hpp,
// store/postgres/trace_detail.hpp).
//
// Every read is self-contained: it borrows one connection for its run (PostgreSQL: one pool
// attempt; SQLite: a reader of the blocking pool), opens no transaction, writes nothing and
// keeps nothing; the paging state is the caller's cursor. Failures are read_query::ReadError
// (limit first, then the cursor's version, then the store), and the page writer's failure is a
// plain base::Error "<Type> encode: ...". Threads: any number of calls at once.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/llm_call_row.hpp"
#include "fenra/codecs/trace_event.hpp"
#include "fenra/engine/trace/trace_filter_codec.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/llm_call_row.hpp"
#include "fenra/store/common/read_query/caller_scope.hpp"
#include "fenra/store/common/read_query/pages.hpp"
#include "fenra/store/common/read_query/task_pages.hpp"
#include "fenra/store/common/read_query/trace_filter.hpp"

namespace fenra::store::postgres {
class PgPool;
}
namespace fenra::store::sqlite {
class SqliteBackend;
}

namespace fenra::engine::trace {

namespace rq = store::read_query;

// ---- the caller ----------------------------------------------------------------------------

// The audience of one read. No key id: unauthenticated, with no lookup. A key id K: the identity
// K speaks for (its occurrence binding, unless revoked by a revocation effective now and not
// older than the binding; else K itself), that identity's active families and communities, and
// the keys that count as the caller itself (K, the identity, K's self collective and the live
// occurrences of each). Read through `directory` one operation after another. Throws
// EngineError kInvalidArgument "caller admission resolution failed: {cause}" on the first
// directory failure; an unknown key is not a failure.
rq::CallerScope resolve_caller_admission(const federation::FederationDirectory& directory,
                                         const std::optional<std::string>& caller_key_id);

// ---- filters and cursors -------------------------------------------------------------------

// The LLM calls a listing selects; every member optional, the set ones all apply. The three
// agent members test the call's issuing trace event (inner join on parent_event_id), so a call
// without one drops out when any of them is set.
struct LlmCallFilter {
  std::optional<rq::TimeWindow> time_window;
  std::optional<std::string> agent_id_hash;
  std::optional<std::string> agent_name;
  std::optional<std::string> deployment_domain;
  std::optional<std::string> model;
  std::optional<records::LlmCallStatus> status;
  std::optional<std::string> trace_id;
  std::optional<std::string> thought_id;
};

// The position after the last call of a page, keyset (ts, trace_id, attempt_index).
struct LlmCallCursor {
  std::string version;
  base::Instant last_ts;
  std::string last_trace_id;
  std::uint32_t last_attempt_index = 0;
};

struct LlmCallListPage {
  std::vector<records::LlmCallRow> items;
  std::optional<LlmCallCursor> next_cursor;
};

// The cost rollup of the calls a filter selects. Each breakdown maps its group key to its row,
// which repeats the key first: the model ("<unknown>" for calls without one), the issuing
// event's agent_id_hash (events without one form no group), the issuing event's
// deployment_domain ("<unknown>" for events without one). Counts and token sums over no value
// are 0, costs 0.0; error_count counts the calls whose status is set and not "ok".
struct LlmCostByModel {
  std::string model;
  std::int64_t call_count = 0;
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
  double cost_usd = 0.0;
  std::int64_t error_count = 0;
};

struct LlmCostByAgent {
  std::string agent_id_hash;
  std::optional<std::string> agent_name;  // the greatest among the group's events
  std::int64_t call_count = 0;
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
  double cost_usd = 0.0;
};

struct LlmCostByDomain {
  std::string deployment_domain;
  std::int64_t call_count = 0;
  double cost_usd = 0.0;
};

struct LlmCostTotals {
  std::int64_t call_count = 0;
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
  double cost_usd = 0.0;
  std::int64_t error_count = 0;
};

struct LlmCostAggregate {
  std::optional<rq::TimeWindow> time_window;  // the filter's, echoed
  std::map<std::string, LlmCostByModel> by_model;
  std::map<std::string, LlmCostByAgent> by_agent;
  std::map<std::string, LlmCostByDomain> by_domain;
  LlmCostTotals totals;
};

// Whole-document readers: an object (unknown members ignored, a repeated one refused) or the
// positional array, then nothing but white space. Throw base::json::ParseError with the
// reader's text and position.
rq::TraceFilter read_trace_filter(std::string_view text);
rq::TraceCursor read_trace_cursor(std::string_view text);
LlmCallFilter read_llm_call_filter(std::string_view text);
LlmCallCursor read_llm_call_cursor(std::string_view text);
// A task cursor's version is not looked at here: the store refuses one other than "v1".
rq::TaskFilter read_task_filter(std::string_view text);
rq::TaskCursor read_task_cursor(std::string_view text);

// The next cursor of an LLM-call page: from its last row when the page holds `limit` rows.
std::optional<LlmCallCursor> next_llm_call_cursor(const std::vector<records::LlmCallRow>& items,
                                                  std::int64_t limit);

// Compact JSON: {"items":[...],"next_cursor":null|{version,last_ts,last_trace_id,
// last_attempt_index}}. The writer's failure is base::Error "LlmCallListPage encode: {cause}".
std::string write_json(const LlmCallListPage& page);

// Compact JSON {"time_window":null|{since,until},"by_model":{key:row,...},"by_agent":{...},
// "by_domain":{...},"totals":{...}}. The writer's failure is base::Error "LlmCostAggregate
// encode: {cause}".
std::string write_json(const LlmCostAggregate& aggregate);

// ---- the reads -----------------------------------------------------------------------------

// A newest-first page of the trace summaries the caller may see, as TraceListPage JSON. The
// filter's conditions and the visibility predicate apply to single events before grouping; the
// cursor is "HAVING (MIN(ts), trace_id) < ($a, $b)", ids compared and ordered by their bytes
// as SQLite orders them. Checks as the SQLite page does
// (rq::check_trace_page_request); then "pool: ...", "list_trace_summaries: ...", the summary
// decoder's texts (all kBackend).
std::string list_trace_summaries_postgres(store::postgres::PgPool& pool,
                                          const rq::TraceFilter& filter,
                                          const std::optional<rq::TraceCursor>& cursor,
                                          std::int64_t limit, const rq::CallerScope& scope);

// A newest-first page of LLM calls, as LlmCallListPage JSON. trace_llm_calls carries no cohort
// columns, so no caller scope narrows it. The limit (1..=10000, "limit must be in [1, 10000],
// got {n}") comes before anything else; a cursor version other than "v1" is refused with
// "LlmCallCursor version {v} unsupported; ..." ("v0.5.5 ships v1" on PostgreSQL, "v1 only" on
// SQLite), and PostgreSQL, whose attempt column is a 32-bit integer, also refuses
// "last_attempt_index {n} out of i32 range". Query failures: PostgreSQL "pool: ...",
// "list_llm_calls: ...", the row decoder's texts; SQLite "list_llm_calls prepare: ...",
// "... query: ...", "... row: ...".
std::string list_llm_calls_postgres(store::postgres::PgPool& pool, const LlmCallFilter& filter,
                                    const std::optional<LlmCallCursor>& cursor, std::int64_t limit);
std::string list_llm_calls_sqlite(store::sqlite::SqliteBackend& backend,
                                  const LlmCallFilter& filter,
                                  const std::optional<LlmCallCursor>& cursor, std::int64_t limit);

// The cost rollup of the calls `filter` selects, as LlmCostAggregate JSON: four grouped
// statements (by model, by agent, by domain, totals) one after the other on one connection,
// outside a transaction. by_model and totals join the issuing event only when an agent member
// of the filter is set; by_agent and by_domain always join it, so a call without one counts in
// neither. Like the page, it is not narrowed by a caller scope (the calls carry no cohort
// columns). Failures (kBackend): SQLite "agg_llm_costs <part> prepare: ...", "... query: ..."
// (binding), "... row: ..." (stepping), "<part> <column>: ..." (a column read), and for the
// totals "agg_llm_costs totals prepare: ..." / "agg_llm_costs totals: ..."; PostgreSQL
// "pool: ...", "agg_llm_costs <part>: ...", "decode column <name>: ...". The first failure
// ends the read; nothing partial is returned.
std::string aggregate_llm_costs_sqlite(store::sqlite::SqliteBackend& backend,
                                       const LlmCallFilter& filter);
std::string aggregate_llm_costs_postgres(store::postgres::PgPool& pool,
                                         const LlmCallFilter& filter);

}  // namespace fenra::engine::trace

namespace fenra::codecs {

namespace et = engine::trace;

template <>
inline constexpr auto fields<et::LlmCallFilter> = table<et::LlmCallFilter>(
    "LlmCallFilter", optional_null("time_window", &et::LlmCallFilter::time_window),
    optional_null("agent_id_hash", &et::LlmCallFilter::agent_id_hash),
    optional_null("agent_name", &et::LlmCallFilter::agent_name),
    optional_null("deployment_domain", &et::LlmCallFilter::deployment_domain),
    optional_null("model", &et::LlmCallFilter::model),
    optional_null("status", &et::LlmCallFilter::status),
    optional_null("trace_id", &et::LlmCallFilter::trace_id),
    optional_null("thought_id", &et::LlmCallFilter::thought_id));

// Members in this order: the positional array form has five elements.
template <>
inline constexpr auto fields<rq::TaskFilter> = table<rq::TaskFilter>(
    "TaskFilter", optional_null("time_window", &rq::TaskFilter::time_window),
    optional_null("agent_id_hash", &rq::TaskFilter::agent_id_hash),
    optional_null("agent_name", &rq::TaskFilter::agent_name),
    optional_null("deployment_domain", &rq::TaskFilter::deployment_domain),
    optional_null("task_class", &rq::TaskFilter::task_class));

template <>
inline constexpr auto fields<et::LlmCallCursor> = table<et::LlmCallCursor>(
    "LlmCallCursor", required("version", &et::LlmCallCursor::version),
    required("last_ts", &et::LlmCallCursor::last_ts),
    required("last_trace_id", &et::LlmCallCursor::last_trace_id),
    required("last_attempt_index", &et::LlmCallCursor::last_attempt_index));

template <>
inline constexpr auto fields<et::LlmCallListPage> =
    table<et::LlmCallListPage>("LlmCallListPage", required("items", &et::LlmCallListPage::items),
                               optional_null("next_cursor", &et::LlmCallListPage::next_cursor));

template <>
inline constexpr auto fields<et::LlmCostByModel> =
    table<et::LlmCostByModel>("LlmCostByModel", required("model", &et::LlmCostByModel::model),
                              required("call_count", &et::LlmCostByModel::call_count),
                              required("prompt_tokens", &et::LlmCostByModel::prompt_tokens),
                              required("completion_tokens", &et::LlmCostByModel::completion_tokens),
                              required("cost_usd", &et::LlmCostByModel::cost_usd),
                              required("error_count", &et::LlmCostByModel::error_count));

template <>
inline constexpr auto fields<et::LlmCostByAgent> = table<et::LlmCostByAgent>(
    "LlmCostByAgent", required("agent_id_hash", &et::LlmCostByAgent::agent_id_hash),
    optional_null("agent_name", &et::LlmCostByAgent::agent_name),
    required("call_count", &et::LlmCostByAgent::call_count),
    required("prompt_tokens", &et::LlmCostByAgent::prompt_tokens),
    required("completion_tokens", &et::LlmCostByAgent::completion_tokens),
    required("cost_usd", &et::LlmCostByAgent::cost_usd));

template <>
inline constexpr auto fields<et::LlmCostByDomain> = table<et::LlmCostByDomain>(
    "LlmCostByDomain", required("deployment_domain", &et::LlmCostByDomain::deployment_domain),
    required("call_count", &et::LlmCostByDomain::call_count),
    required("cost_usd", &et::LlmCostByDomain::cost_usd));

template <>
inline constexpr auto fields<et::LlmCostTotals> = table<et::LlmCostTotals>(
    "LlmCostTotals", required("call_count", &et::LlmCostTotals::call_count),
    required("prompt_tokens", &et::LlmCostTotals::prompt_tokens),
    required("completion_tokens", &et::LlmCostTotals::completion_tokens),
    required("cost_usd", &et::LlmCostTotals::cost_usd),
    required("error_count", &et::LlmCostTotals::error_count));

template <>
inline constexpr auto fields<et::LlmCostAggregate> = table<et::LlmCostAggregate>(
    "LlmCostAggregate", optional_null("time_window", &et::LlmCostAggregate::time_window),
    required("by_model", &et::LlmCostAggregate::by_model),
    required("by_agent", &et::LlmCostAggregate::by_agent),
    required("by_domain", &et::LlmCostAggregate::by_domain),
    required("totals", &et::LlmCostAggregate::totals));

}  // namespace fenra::codecs
