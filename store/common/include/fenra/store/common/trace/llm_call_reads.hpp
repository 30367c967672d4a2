#pragma once

// The LLM-call reads both relational stores serve: the listing filter, its cursor and page, the
// cost rollup and their JSON forms. Page writers fail with a plain base::Error "<Type> encode:
// ...".

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/llm_call_row.hpp"
#include "fenra/records/llm_call_row.hpp"
#include "fenra/store/common/read_query/pages.hpp"
#include "fenra/store/common/read_query/trace_filter.hpp"
#include "fenra/store/common/read_query/trace_filter_codec.hpp"

namespace fenra::store::trace {

namespace rq = store::read_query;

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

}  // namespace fenra::store::trace

namespace fenra::codecs {

namespace st = store::trace;

template <>
inline constexpr auto fields<st::LlmCallFilter> = table<st::LlmCallFilter>(
    "LlmCallFilter", optional_null("time_window", &st::LlmCallFilter::time_window),
    optional_null("agent_id_hash", &st::LlmCallFilter::agent_id_hash),
    optional_null("agent_name", &st::LlmCallFilter::agent_name),
    optional_null("deployment_domain", &st::LlmCallFilter::deployment_domain),
    optional_null("model", &st::LlmCallFilter::model),
    optional_null("status", &st::LlmCallFilter::status),
    optional_null("trace_id", &st::LlmCallFilter::trace_id),
    optional_null("thought_id", &st::LlmCallFilter::thought_id));

template <>
inline constexpr auto fields<st::LlmCallCursor> = table<st::LlmCallCursor>(
    "LlmCallCursor", required("version", &st::LlmCallCursor::version),
    required("last_ts", &st::LlmCallCursor::last_ts),
    required("last_trace_id", &st::LlmCallCursor::last_trace_id),
    required("last_attempt_index", &st::LlmCallCursor::last_attempt_index));

template <>
inline constexpr auto fields<st::LlmCallListPage> =
    table<st::LlmCallListPage>("LlmCallListPage", required("items", &st::LlmCallListPage::items),
                               optional_null("next_cursor", &st::LlmCallListPage::next_cursor));

template <>
inline constexpr auto fields<st::LlmCostByModel> =
    table<st::LlmCostByModel>("LlmCostByModel", required("model", &st::LlmCostByModel::model),
                              required("call_count", &st::LlmCostByModel::call_count),
                              required("prompt_tokens", &st::LlmCostByModel::prompt_tokens),
                              required("completion_tokens", &st::LlmCostByModel::completion_tokens),
                              required("cost_usd", &st::LlmCostByModel::cost_usd),
                              required("error_count", &st::LlmCostByModel::error_count));

template <>
inline constexpr auto fields<st::LlmCostByAgent> = table<st::LlmCostByAgent>(
    "LlmCostByAgent", required("agent_id_hash", &st::LlmCostByAgent::agent_id_hash),
    optional_null("agent_name", &st::LlmCostByAgent::agent_name),
    required("call_count", &st::LlmCostByAgent::call_count),
    required("prompt_tokens", &st::LlmCostByAgent::prompt_tokens),
    required("completion_tokens", &st::LlmCostByAgent::completion_tokens),
    required("cost_usd", &st::LlmCostByAgent::cost_usd));

template <>
inline constexpr auto fields<st::LlmCostByDomain> = table<st::LlmCostByDomain>(
    "LlmCostByDomain", required("deployment_domain", &st::LlmCostByDomain::deployment_domain),
    required("call_count", &st::LlmCostByDomain::call_count),
    required("cost_usd", &st::LlmCostByDomain::cost_usd));

template <>
inline constexpr auto fields<st::LlmCostTotals> = table<st::LlmCostTotals>(
    "LlmCostTotals", required("call_count", &st::LlmCostTotals::call_count),
    required("prompt_tokens", &st::LlmCostTotals::prompt_tokens),
    required("completion_tokens", &st::LlmCostTotals::completion_tokens),
    required("cost_usd", &st::LlmCostTotals::cost_usd),
    required("error_count", &st::LlmCostTotals::error_count));

template <>
inline constexpr auto fields<st::LlmCostAggregate> = table<st::LlmCostAggregate>(
    "LlmCostAggregate", optional_null("time_window", &st::LlmCostAggregate::time_window),
    required("by_model", &st::LlmCostAggregate::by_model),
    required("by_agent", &st::LlmCostAggregate::by_agent),
    required("by_domain", &st::LlmCostAggregate::by_domain),
    required("totals", &st::LlmCostAggregate::totals));

}  // namespace fenra::codecs
