/*
 * Builds the two SQL statements behind a page of tasks and joins their results.
 * list_tasks_statement groups trace_events by task, newest first; task_traces_statement fetches
 * the traces of the task ids it is given; attach_task_traces merges both row sets and derives the
 * cursor for the next page. Each statement gathers its conditions and values in one Predicates
 * object, so placeholder numbers and value positions stay in step. check_task_page_request belongs
 * before list_tasks_statement, which casts the limit and reads the cursor without checking them.
 */
#include "fenra/store/common/read_query/task_pages.hpp"

#include <span>

#include "fenra/store/common/read_query/read_error.hpp"
#include "fenra/store/common/trace_summary_columns.hpp"

namespace fenra::store::read_query {

namespace {

// The predicates of one statement and their values, each value's placeholder numbered by its
// position in the whole bind list.
class Predicates {
 public:
  // The value is stored first, so the new size is its 1-based number: with two values held, the
  // next one comes back as "?3".
  std::string bind(SqlValue value) {
    values_.push_back(std::move(value));
    return "?" + std::to_string(values_.size());
  }
  void where(std::string predicate) { predicates_.push_back(std::move(predicate)); }
  // A predicate rendered elsewhere, numbered from size() + 1, with its values.
  void where(SqlClause clause) {
    predicates_.push_back(std::move(clause.sql));
    for (SqlValue& value : clause.values) values_.push_back(std::move(value));
  }
  std::size_t size() const noexcept { return values_.size(); }
  // Predicates are joined bare with AND, so one with OR at its top level must bring its own
  // parentheses. At least one predicate is needed, or a lone "WHERE " is left.
  std::string where_clause() const {
    std::string out = "WHERE ";
    for (std::size_t i = 0; i < predicates_.size(); ++i) {
      if (i > 0) out += " AND ";
      out += predicates_[i];
    }
    return out;
  }
  // Empties the value list, so size() and bind() no longer number correctly afterwards; call it
  // once the SQL text is complete.
  std::vector<SqlValue> take_values() { return std::move(values_); }

 private:
  std::vector<std::string> predicates_;
  std::vector<SqlValue> values_;
};

// The task description of the detailed THOUGHT_START events, as initial_observation.
const std::string& initial_observation_column() {
  static const std::string column =
      render_summary_columns_sqlite(std::span<const SummaryField>(&task_page_contract_field(), 1));
  return column;
}

// The greatest THOUGHT_START depth of a trace, in the form of the summary's own depth column.
const std::string& depth_column() {
  static const std::string column = [] {
    for (const SummaryField& field : summary_contract_fields()) {
      // The contract entry is copied and given another alias, so that ORDER BY can name this
      // column without clashing with the summary's own thought_depth in the same SELECT.
      if (field.alias != "thought_depth") continue;
      SummaryField depth = field;
      depth.alias = "_tg_depth";
      return render_summary_columns_sqlite(std::span<const SummaryField>(&depth, 1));
    }
    return std::string("NULL AS _tg_depth");  // unreachable: the contract lists the depth
  }();
  return column;
}

}  // namespace

void check_task_page_request(std::int64_t limit, const std::optional<TaskCursor>& cursor) {
  check_page_limit(limit);
  if (cursor && cursor->version != kCursorVersion) {
    throw ReadError::invalid_cursor("TaskCursor version " + cursor->version +
                                    " unsupported; v1 only");
  }
}

// GLOB takes '_' literally and '*' as its wildcard, so 'discord_*' needs no escape. The tests read
// the plain task_id and so belong in WHERE, before grouping. The kQaEval pair is parenthesised
// because the surrounding AND binds tighter than OR.
std::string_view sqlite_task_class_condition(TaskClass task_class) {
  switch (task_class) {
    case TaskClass::kQaEval:
      return "(task_id GLOB 'qa_*' OR task_id GLOB 'qa-eval*')";
    case TaskClass::kDiscord:
      return "task_id GLOB 'discord_*'";
    case TaskClass::kRealUserDiscord:
      return "task_id GLOB 'real_user_discord_*'";
    case TaskClass::kRealUserCli:
      return "task_id GLOB 'real_user_cli_*'";
    case TaskClass::kRealUserApi:
      return "task_id GLOB 'real_user_api_*'";
    case TaskClass::kWakeupRitual:
      return "instr(task_id, 'wakeup') > 0";
    case TaskClass::kOther:
      break;
  }
  // The negation of all the patterns above. A pattern added for another class must be added here
  // too, or its tasks also count as kOther.
  return "(task_id NOT GLOB 'qa_*' AND task_id NOT GLOB 'qa-eval*' AND task_id NOT GLOB "
         "'discord_*' AND task_id NOT GLOB 'real_user_discord_*' AND task_id NOT GLOB "
         "'real_user_cli_*' AND task_id NOT GLOB 'real_user_api_*' AND instr(task_id, 'wakeup') "
         "= 0)";
}

// Filters act on single events before grouping, so earliest_at and latest_at span the matching
// visible events, not necessarily the whole task. Values are bound in the order filter, scope,
// cursor, limit: a time window plus agent_name take ?1 to ?3, and the scope starts at ?4.
SqlClause list_tasks_statement(const TaskFilter& filter, const CallerScope& scope,
                               const std::optional<TaskCursor>& cursor, std::uint64_t limit) {
  Predicates q;
  q.where("task_id IS NOT NULL");
  if (filter.time_window) {
    q.where("ts >= " + q.bind(record_instant_text(filter.time_window->since)));
    q.where("ts < " + q.bind(record_instant_text(filter.time_window->until)));
  }
  if (filter.agent_id_hash) q.where("agent_id_hash = " + q.bind(*filter.agent_id_hash));
  if (filter.agent_name) q.where("agent_name = " + q.bind(*filter.agent_name));
  if (filter.deployment_domain) {
    q.where("deployment_domain = " + q.bind(*filter.deployment_domain));
  }
  if (filter.task_class) q.where(std::string(sqlite_task_class_condition(*filter.task_class)));
  q.where(scope_visibility_sql(scope, "cohort_scope", "cohort_target_id", std::nullopt,
                               std::nullopt, q.size()));

  std::string having;
  if (cursor) {
    const std::string a = q.bind(record_instant_text(cursor->last_earliest_at));
    const std::string b = q.bind(cursor->last_task_id);
    // Continues below the last row of the previous page: after (T5, "b"), a task at T5 with id "a"
    // passes, as does one earlier than T5. The pair must mirror the ORDER BY, and it sits in
    // HAVING because MIN(ts) exists only per group.
    having = " HAVING (MIN(ts), task_id) < (" + a + ", " + b + ")";
  }
  const std::string limit_at = q.bind(static_cast<std::int64_t>(limit));
  std::string sql = "SELECT task_id, MIN(ts) AS earliest_at, MAX(ts) AS latest_at, " +
                    initial_observation_column() + " FROM trace_events " + q.where_clause() +
                    " GROUP BY task_id" + having +
                    " ORDER BY earliest_at DESC, task_id DESC LIMIT " + limit_at;
  return {std::move(sql), q.take_values()};
}

// Takes no time window, so a listed task gets its visible traces from outside the window as well.
// With no ids the list becomes "IN ()", which SQLite accepts and which matches nothing.
SqlClause task_traces_statement(const std::vector<std::string>& task_ids,
                                const CallerScope& scope) {
  Predicates q;
  std::string in_list;
  for (const std::string& task_id : task_ids) {
    if (!in_list.empty()) in_list += ", ";
    in_list += q.bind(task_id);
  }
  q.where("task_id IN (" + in_list + ")");
  q.where(scope_visibility_sql(scope, "cohort_scope", "cohort_target_id", std::nullopt,
                               std::nullopt, q.size()));
  // "_tg_depth IS NULL" yields 0 or 1 and so puts traces without a depth last; SQLite's ascending
  // order alone would put them first.
  std::string sql = "SELECT MAX(task_id) AS _tg_task_id, " + sqlite_trace_summary_columns() + ", " +
                    depth_column() + " FROM trace_events " + q.where_clause() +
                    " GROUP BY trace_id ORDER BY _tg_task_id ASC, _tg_depth IS NULL, "
                    "_tg_depth ASC, started_at ASC";
  return {std::move(sql), q.take_values()};
}

TaskListPage attach_task_traces(std::vector<TaskRow> rows,
                                std::unordered_map<std::string, std::vector<TraceSummary>> traces,
                                std::uint64_t limit) {
  TaskListPage page;
  page.items.reserve(rows.size());
  for (TaskRow& row : rows) {
    TaskSummary task;
    // The class and the lookup both read row.task_id, so they must come before it is moved out
    // below.
    task.task_class = task_class_from_task_id(row.task_id);
    if (auto it = traces.find(row.task_id); it != traces.end()) {
      task.traces = std::move(it->second);
      traces.erase(it);
    }
    task.task_id = std::move(row.task_id);
    task.initial_observation = std::move(row.initial_observation);
    task.earliest_at = row.earliest_at;
    task.latest_at = row.latest_at;
    page.items.push_back(std::move(task));
  }
  // A full page may have more behind it, so it gets a cursor; if the total is an exact multiple of
  // the limit, the following page is simply empty. The empty check also guards back() when limit
  // is 0.
  if (!page.items.empty() && page.items.size() == limit) {
    page.next_cursor =
        cursor_v1<TaskCursor>(page.items.back().earliest_at, page.items.back().task_id);
  }
  return page;
}

}  // namespace fenra::store::read_query
