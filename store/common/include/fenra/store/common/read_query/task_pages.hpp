#pragma once

// The task listing's shared parts: its filter, and the SQLite statements and page assembly of a
// newest-first page of tasks (the distinct task ids of trace_events), each task carrying the
// summaries of every trace of it that the caller may see.
//
// A page is two statements: the page of task rows (grouped by task_id, filtered, limited to the
// caller's visibility, keyset-paged on (earliest event, task id) descending), then every visible
// trace of the tasks found, in one statement over an IN list of their ids. Each statement is its
// text and its values in bind order, numbered "?N". Pure functions; they touch no connection.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fenra/store/common/read_query/caller_scope.hpp"
#include "fenra/store/common/read_query/pages.hpp"
#include "fenra/store/common/read_query/task_class.hpp"
#include "fenra/store/common/read_query/trace_filter.hpp"

namespace fenra::store::read_query {

// Every field may be absent; an absent field adds no condition. The window is half-open on the
// event time and selects the events that make up a task's span, not its traces.
struct TaskFilter {
  std::optional<TimeWindow> time_window;
  std::optional<std::string> agent_id_hash;
  std::optional<std::string> agent_name;
  std::optional<std::string> deployment_domain;
  std::optional<TaskClass> task_class;
};

// The checks of a SQLite page request, in this order, as ReadError: a limit outside 1..=10000
// (kInvalidArgument "limit must be in [1, 10000], got <n>"), then a cursor version other than
// exactly "v1" (kInvalidCursor "TaskCursor version <v> unsupported; v1 only").
void check_task_page_request(std::int64_t limit, const std::optional<TaskCursor>& cursor);

// The task_id condition of a class, byte-exact (GLOB and instr compare case-sensitively, as the
// reported class does). Where the patterns overlap it admits more than the reported class:
// wakeup_ritual also admits "qa_", "qa-eval" and "real_user_" ids containing "wakeup", and
// discord admits "discord_" ids containing "wakeup".
std::string_view sqlite_task_class_condition(TaskClass task_class);

// The page statement, after check_task_page_request: "SELECT task_id, MIN(ts) AS earliest_at,
// MAX(ts) AS latest_at, <initial observation> FROM trace_events WHERE task_id IS NOT NULL AND
// <filter> AND <visibility> GROUP BY task_id [HAVING (MIN(ts), task_id) < (?a, ?b)] ORDER BY
// earliest_at DESC, task_id DESC LIMIT ?n". Instants bind as the stored event-time text, so
// text order is time order.
SqlClause list_tasks_statement(const TaskFilter& filter, const CallerScope& scope,
                               const std::optional<TaskCursor>& cursor, std::uint64_t limit);

// The traces statement of a non-empty page: per trace of the tasks (their ids bound ?1..?k in
// page order) over the events the caller may see (the predicate numbered from k + 1), the
// greatest task id as _tg_task_id, the summary columns and the greatest THOUGHT_START depth as
// _tg_depth; ordered by task, then depth (traces without one last), then start.
SqlClause task_traces_statement(const std::vector<std::string>& task_ids,
                                const CallerScope& scope);

// One row of the page statement.
struct TaskRow {
  std::string task_id;
  base::Instant earliest_at;
  base::Instant latest_at;
  std::optional<std::string> initial_observation;
};

// The page's items in row order, each with its class and the summaries `traces` holds for its
// id (taken out, so an id on the page twice gets them once; none: an empty list). Summaries of
// ids not on the page are dropped. The cursor is set exactly when the page holds `limit` items.
TaskListPage attach_task_traces(std::vector<TaskRow> rows,
                                std::unordered_map<std::string, std::vector<TraceSummary>> traces,
                                std::uint64_t limit);

}  // namespace fenra::store::read_query
