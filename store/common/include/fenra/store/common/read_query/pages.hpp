#pragma once

// The items, keyset cursors and pages of the trace and task listings, and their JSON forms.
// Plain values owned by the read that builds them. A cursor carries version "v1" and the
// ordering key of the last item of its page; a page's next_cursor is present exactly when the
// page holds `limit` items, and is always written (null when absent). No page carries a total.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/extra_kinds.hpp"
#include "fenra/codecs/trace_event.hpp"
#include "fenra/records/trace_event.hpp"
#include "fenra/store/common/read_query/task_class.hpp"

namespace fenra::store::read_query {

inline constexpr std::string_view kCursorVersion = "v1";
inline constexpr std::int64_t kMaxPageSize = 10000;

// 1 <= limit <= 10000, else ReadError kInvalidArgument "limit must be in [1, 10000], got <n>".
// Signed, so a negative limit is named as the caller gave it. Every keyset-paged listing of
// either store checks its page size with this.
void check_page_limit(std::int64_t limit);

// One trace folded from its events: identity and deployment as the smallest value over the
// events, the span from the earliest to the latest event, the derived reasoning columns and the
// largest cost counters. In JSON, agent_key_id and admitted_at are left out when absent; every
// other absent value is written as null.
struct TraceSummary {
  records::TraceLevel trace_level{};
  std::string trace_id;
  std::string thought_id;
  std::optional<std::string> task_id;
  std::string agent_id_hash;
  std::optional<std::string> agent_key_id;
  std::optional<std::string> agent_name;
  std::optional<std::string> agent_role;
  std::optional<std::string> deployment_domain;
  std::optional<std::string> deployment_type;
  base::Instant started_at;
  base::Instant completed_at;
  std::optional<base::Instant> admitted_at;
  std::string schema_version;
  std::optional<bool> signature_verified;
  std::optional<std::string> cognitive_state;
  std::optional<std::string> thought_type;
  std::optional<std::int32_t> thought_depth;
  std::optional<double> csdma_plausibility_score;
  std::optional<double> dsdma_domain_alignment;
  std::optional<std::string> dsdma_domain;
  std::optional<double> idma_k_eff;
  std::optional<double> idma_correlation_risk;
  std::optional<bool> idma_fragility_flag;
  std::optional<std::string> idma_phase;
  std::optional<bool> conscience_passed;
  std::optional<bool> action_was_overridden;
  std::optional<bool> entropy_passed;
  std::optional<bool> coherence_passed;
  std::optional<bool> optimization_veto_passed;
  std::optional<bool> epistemic_humility_passed;
  std::optional<std::string> selected_action;
  std::optional<bool> action_success;
  std::optional<std::int32_t> llm_calls;
  std::optional<std::int32_t> tokens_total;
  std::optional<double> cost_usd;

  bool operator==(const TraceSummary&) const = default;
};

struct TaskCursor {
  std::string version;
  base::Instant last_earliest_at;
  std::string last_task_id;

  bool operator==(const TaskCursor&) const = default;
};

struct TraceCursor {
  std::string version;
  base::Instant last_started_at;
  std::string last_trace_id;

  bool operator==(const TraceCursor&) const = default;
};

// One listed task: its id, class and span over the events that passed the filter, and every
// trace of the task the caller may see.
struct TaskSummary {
  std::string task_id;
  std::optional<std::string> initial_observation;
  TaskClass task_class{};
  base::Instant earliest_at;
  base::Instant latest_at;
  std::vector<TraceSummary> traces;

  bool operator==(const TaskSummary&) const = default;
};

struct TaskListPage {
  std::vector<TaskSummary> items;
  std::optional<TaskCursor> next_cursor;
};

struct TraceListPage {
  std::vector<TraceSummary> items;
  std::optional<TraceCursor> next_cursor;
};

// A cursor of version "v1" over the last item's ordering instant and id.
template <typename Cursor>
Cursor cursor_v1(base::Instant last_at, std::string last_id) {
  return Cursor{std::string(kCursorVersion), last_at, std::move(last_id)};
}

// The next cursor of a trace page: from its last summary when the page holds `limit` items.
std::optional<TraceCursor> next_trace_cursor(const std::vector<TraceSummary>& items,
                                             std::size_t limit);

// Compact JSON, members in the orders of the tables below.
std::string write_json(const TraceSummary& summary);
std::string write_json(const TaskListPage& page);
std::string write_json(const TraceListPage& page);

}  // namespace fenra::store::read_query

namespace fenra::codecs {

namespace rq = store::read_query;

template <>
inline constexpr auto enum_words<rq::TaskClass> = indexed_words<rq::TaskClass>("TaskClass",
                                                                               EnumForm::bare,
                                                                               rq::kTaskClassWords);

template <>
inline constexpr auto fields<rq::TraceSummary> = table<rq::TraceSummary>(
    "TraceSummary", required("trace_id", &rq::TraceSummary::trace_id),
    optional_omitted("agent_key_id", &rq::TraceSummary::agent_key_id),
    required("thought_id", &rq::TraceSummary::thought_id),
    optional_null("task_id", &rq::TraceSummary::task_id),
    required("agent_id_hash", &rq::TraceSummary::agent_id_hash),
    optional_null("agent_name", &rq::TraceSummary::agent_name),
    optional_null("agent_role", &rq::TraceSummary::agent_role),
    optional_null("deployment_domain", &rq::TraceSummary::deployment_domain),
    optional_null("deployment_type", &rq::TraceSummary::deployment_type),
    required("started_at", &rq::TraceSummary::started_at),
    required("completed_at", &rq::TraceSummary::completed_at),
    optional_omitted("admitted_at", &rq::TraceSummary::admitted_at),
    required("trace_level", &rq::TraceSummary::trace_level),
    required("schema_version", &rq::TraceSummary::schema_version),
    optional_null("signature_verified", &rq::TraceSummary::signature_verified),
    optional_null("cognitive_state", &rq::TraceSummary::cognitive_state),
    optional_null("thought_type", &rq::TraceSummary::thought_type),
    optional_null("thought_depth", &rq::TraceSummary::thought_depth),
    optional_null("csdma_plausibility_score", &rq::TraceSummary::csdma_plausibility_score),
    optional_null("dsdma_domain_alignment", &rq::TraceSummary::dsdma_domain_alignment),
    optional_null("dsdma_domain", &rq::TraceSummary::dsdma_domain),
    optional_null("idma_k_eff", &rq::TraceSummary::idma_k_eff),
    optional_null("idma_correlation_risk", &rq::TraceSummary::idma_correlation_risk),
    optional_null("idma_fragility_flag", &rq::TraceSummary::idma_fragility_flag),
    optional_null("idma_phase", &rq::TraceSummary::idma_phase),
    optional_null("conscience_passed", &rq::TraceSummary::conscience_passed),
    optional_null("action_was_overridden", &rq::TraceSummary::action_was_overridden),
    optional_null("entropy_passed", &rq::TraceSummary::entropy_passed),
    optional_null("coherence_passed", &rq::TraceSummary::coherence_passed),
    optional_null("optimization_veto_passed", &rq::TraceSummary::optimization_veto_passed),
    optional_null("epistemic_humility_passed", &rq::TraceSummary::epistemic_humility_passed),
    optional_null("selected_action", &rq::TraceSummary::selected_action),
    optional_null("action_success", &rq::TraceSummary::action_success),
    optional_null("llm_calls", &rq::TraceSummary::llm_calls),
    optional_null("tokens_total", &rq::TraceSummary::tokens_total),
    optional_null("cost_usd", &rq::TraceSummary::cost_usd));

template <>
inline constexpr auto fields<rq::TaskCursor> =
    table<rq::TaskCursor>("TaskCursor", required("version", &rq::TaskCursor::version),
                          required("last_earliest_at", &rq::TaskCursor::last_earliest_at),
                          required("last_task_id", &rq::TaskCursor::last_task_id));

template <>
inline constexpr auto fields<rq::TraceCursor> =
    table<rq::TraceCursor>("TraceCursor", required("version", &rq::TraceCursor::version),
                           required("last_started_at", &rq::TraceCursor::last_started_at),
                           required("last_trace_id", &rq::TraceCursor::last_trace_id));

template <>
inline constexpr auto fields<rq::TaskSummary> = table<rq::TaskSummary>(
    "TaskSummary", required("task_id", &rq::TaskSummary::task_id),
    optional_null("initial_observation", &rq::TaskSummary::initial_observation),
    required("task_class", &rq::TaskSummary::task_class),
    required("earliest_at", &rq::TaskSummary::earliest_at),
    required("latest_at", &rq::TaskSummary::latest_at),
    required("traces", &rq::TaskSummary::traces));

template <>
inline constexpr auto fields<rq::TaskListPage> =
    table<rq::TaskListPage>("TaskListPage", required("items", &rq::TaskListPage::items),
                            optional_null("next_cursor", &rq::TaskListPage::next_cursor));

template <>
inline constexpr auto fields<rq::TraceListPage> =
    table<rq::TraceListPage>("TraceListPage", required("items", &rq::TraceListPage::items),
                             optional_null("next_cursor", &rq::TraceListPage::next_cursor));

}  // namespace fenra::codecs
