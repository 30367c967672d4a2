#pragma once

// What the SQLite and PostgreSQL LLM-call reads share beyond the public read header.

#include <string>
#include <string_view>
#include <vector>

#include "fenra/store/common/trace/llm_call_reads.hpp"

namespace fenra::store::trace {

// The 26 columns of an LlmCallRow in its order, each qualified "lc.", comma separated: the
// select list of a page over "trace_llm_calls lc". Built once; the text never changes.
const std::string& llm_call_select_list();

// Whether the filter tests the call's issuing event, so its statement must join trace_events e.
inline bool llm_call_filter_joins(const LlmCallFilter& filter) {
  return filter.agent_id_hash || filter.agent_name || filter.deployment_domain;
}

// The filter's conditions over "trace_llm_calls lc" (and "trace_events e" for the agent
// members), in their fixed order. `bind` takes a std::string or a base::Instant, appends it to
// the statement's values and returns its placeholder, so each store binds in its own form.
template <typename Bind>
std::vector<std::string> llm_call_conditions(const LlmCallFilter& filter, Bind&& bind) {
  std::vector<std::string> out;
  const auto equal = [&](std::string_view column, const std::optional<std::string>& value) {
    if (value) out.push_back(std::string(column) + " = " + bind(*value));
  };
  if (filter.time_window) {
    out.push_back("lc.ts >= " + bind(filter.time_window->since));
    out.push_back("lc.ts < " + bind(filter.time_window->until));
  }
  equal("e.agent_id_hash", filter.agent_id_hash);
  equal("e.agent_name", filter.agent_name);
  equal("e.deployment_domain", filter.deployment_domain);
  equal("lc.model", filter.model);
  if (filter.status)
    out.push_back("lc.status = " + bind(std::string(records::word(*filter.status))));
  equal("lc.trace_id", filter.trace_id);
  equal("lc.thought_id", filter.thought_id);
  return out;
}

// The four statements of the cost rollup, in the order they run.
enum class LlmCostPart { kByModel, kByAgent, kByDomain, kTotals };

// The text of one of them over `table` ("trace_llm_calls" or "fenralens.trace_llm_calls").
// by_model and totals take the filter's join (empty unless an agent member is set), so they
// count calls without an issuing event; by_agent and by_domain always join it, `events` being
// the events table. PostgreSQL casts its sums ("::bigint", "::float8") so every store decodes
// the same column types.
std::string llm_cost_sql(LlmCostPart part, const LlmCallFilter& filter, std::string_view table,
                         std::string_view events, std::string_view where, bool postgres);

}  // namespace fenra::store::trace
