/*
 * Builds one page of the task list as JSON from two statements on the same client. The first
 * groups the trace events by task, newest task first, and continues after the cursor; the second
 * fetches the traces of just the tasks on that page, and the two are joined before encoding. Both
 * apply the caller's scope filter, so a visible task does not expose traces outside that scope.
 * PagedQuery gathers predicates and parameters side by side; placeholder numbers are positions in
 * its parameter list, so the order of binds matters. Database errors become ReadErrors on the way
 * out.
 */
#include "fenra/store/postgres/paged_reads.hpp"

#include <unordered_map>

#include "fenra/base/error.hpp"
#include "fenra/store/postgres/trace_summary.hpp"
#include "fenra/store/postgres/visibility.hpp"
#include "fenra/store/common/read_query/read_error.hpp"
#include "fenra/store/common/trace_summary_columns.hpp"

namespace fenra::store::postgres {

namespace {

using read_query::ReadError;
using read_query::TaskClass;

// The task page's one derived column: the task description of the detailed THOUGHT_START
// events.
const std::string& initial_observation_column() {
  // Rendered once, on the first call, and shared afterwards; initialization of a local static is
  // thread-safe.
  static const std::string column =
      render_summary_columns_postgres(std::span<const SummaryField>(&task_page_contract_field(), 1));
  return column;
}

// Takes the PgResult reader as a member pointer, so one wrapper serves required and optional
// columns of different types. A missing column, a wrong type or an unexpected NULL all surface as
// a ReadError naming the column.
template <typename T>
T decode(const PgResult& result, int row, std::string_view column,
         T (PgResult::*reader)(int, Column) const) {
  try {
    return (result.*reader)(row, column);
  } catch (const PgError& error) {
    throw ReadError::backend("decode column " + std::string(column) + ": " + error.what());
  }
}

PgResult run(PgConnection& connection, const std::string& sql, const std::vector<PgParam>& params,
             std::string_view label) {
  try {
    return connection.exec(sql, params);
  } catch (const PgError& error) {
    throw ReadError::backend(std::string(label) + ": " + error.what());
  }
}

// Every visible trace of the page's tasks, grouped by task in row order: by thought depth
// (traces without one last), then by start.
std::unordered_map<std::string, std::vector<read_query::TraceSummary>> traces_of(
    PgConnection& connection, const read_query::CallerScope& scope,
    const std::vector<std::string>& task_ids) {
  PagedQuery q;
  q.where("task_id = ANY(" + q.bind(text_array_param(task_ids)) + ")");
  // The filter numbers its own placeholders from the count passed in: the task list took $1, so
  // its first one has to be $2.
  PgPredicate visible = scope_filter_params(scope, "cohort_scope", "cohort_target_id", std::nullopt,
                                            std::nullopt, q.size());
  q.where(std::move(visible.sql), std::move(visible.params));
  // Grouping is by trace, so the task id needs an aggregate; MAX files a trace whose events name
  // several of these tasks under the greatest id only. The depth looks at THOUGHT_START events
  // alone and is NULL for a trace without one.
  const std::string sql =
      "SELECT MAX(task_id) AS _tg_task_id, " + postgres_trace_summary_columns() +
      ", MAX((payload->>'thought_depth')::int) FILTER (WHERE event_type = 'THOUGHT_START') AS "
      "_tg_depth FROM fenralens.trace_events " +
      q.where_clause() +
      " GROUP BY trace_id ORDER BY _tg_task_id ASC, _tg_depth ASC NULLS LAST, started_at ASC";
  const PgResult result = run(connection, sql, q.params(), "list_tasks traces");

  std::unordered_map<std::string, std::vector<read_query::TraceSummary>> by_task;
  by_task.reserve(task_ids.size());
  for (int row = 0; row < result.rows(); ++row) {
    std::string task_id = decode(result, row, "_tg_task_id", &PgResult::text);
    by_task[std::move(task_id)].push_back(decode_trace_row(result, row));
  }
  return by_task;
}

}  // namespace

// Placeholders count from 1, so the size after the push is the number of the new parameter.
std::string PagedQuery::bind(PgParam param) {
  params_.push_back(std::move(param));
  return "$" + std::to_string(params_.size());
}

// The predicate's placeholders must already be numbered from the current size plus one, in the
// order of `params`. A bind between numbering and this call would shift them onto the wrong
// values.
void PagedQuery::where(std::string predicate, std::vector<PgParam> params) {
  predicates_.push_back(std::move(predicate));
  for (PgParam& param : params) params_.push_back(std::move(param));
}

// Predicates are joined by AND without added parentheses, so one that contains OR has to bring its
// own, as the kQaEval text does.
std::string PagedQuery::where_clause() const {
  if (predicates_.empty()) return {};
  std::string out = "WHERE ";
  for (std::size_t i = 0; i < predicates_.size(); ++i) {
    if (i > 0) out += " AND ";
    out += predicates_[i];
  }
  return out;
}

void check_cursor_version(std::string_view cursor_name, std::string_view version) {
  if (version != read_query::kCursorVersion) {
    throw ReadError::invalid_cursor(std::string(cursor_name) + " version " + std::string(version) +
                                    " unsupported; v0.5.5 ships v1");
  }
}

PgPool::Client page_client(PgPool& pool) {
  try {
    return pool.get();
  } catch (const PgError& error) {
    throw ReadError::backend(std::string("pool: ") + error.what());
  }
}

// The doubled backslash reaches SQL as \_, a literal underscore; a bare _ in LIKE matches any one
// character. So kDiscord takes "discord_42" but not "discordX42".
std::string_view task_class_predicate(TaskClass task_class) {
  switch (task_class) {
    case TaskClass::kQaEval:
      return "(task_id LIKE 'qa\\_%' ESCAPE '\\' OR task_id LIKE 'qa-eval%')";
    case TaskClass::kDiscord:
      return "task_id LIKE 'discord\\_%' ESCAPE '\\'";
    case TaskClass::kRealUserDiscord:
      return "task_id LIKE 'real\\_user\\_discord\\_%' ESCAPE '\\'";
    case TaskClass::kRealUserCli:
      return "task_id LIKE 'real\\_user\\_cli\\_%' ESCAPE '\\'";
    case TaskClass::kRealUserApi:
      return "task_id LIKE 'real\\_user\\_api\\_%' ESCAPE '\\'";
    // Matches anywhere in the id, not just at the start, so classes can overlap:
    // "discord_wakeup_1" satisfies this predicate and kDiscord's.
    case TaskClass::kWakeupRitual:
      return "position('wakeup' in task_id) > 0";
    case TaskClass::kOther:
      break;
  }
  // The negation of all the predicates above. A new class or a changed pattern must be repeated
  // here, or its tasks would be counted under kOther as well.
  return "(task_id NOT LIKE 'qa\\_%' ESCAPE '\\' AND task_id NOT LIKE 'qa-eval%' AND task_id NOT "
         "LIKE 'discord\\_%' ESCAPE '\\' AND task_id NOT LIKE 'real\\_user\\_discord\\_%' ESCAPE "
         "'\\' AND task_id NOT LIKE 'real\\_user\\_cli\\_%' ESCAPE '\\' AND task_id NOT LIKE "
         "'real\\_user\\_api\\_%' ESCAPE '\\' AND position('wakeup' in task_id) = 0)";
}

std::string list_tasks(PgPool& pool, const read_query::CallerScope& scope, const TaskFilter& filter,
                       const std::optional<read_query::TaskCursor>& cursor, std::uint64_t limit) {
  // Checked before a client is taken, so a refused limit costs no connection.
  check_page_limit(limit);
  PgPool::Client client = page_client(pool);

  PagedQuery q;
  // Events without a task would otherwise form a group of their own, whose NULL id the required
  // read below rejects.
  q.where("task_id IS NOT NULL");
  // A half-open window: an event exactly at `until` is left out, so adjacent windows share none.
  // It filters events before grouping, so earliest_at and latest_at are the bounds within the
  // window, not of the task's whole life.
  if (filter.time_window) {
    q.where("ts >= " + q.bind(filter.time_window->since));
    q.where("ts < " + q.bind(filter.time_window->until));
  }
  if (filter.agent_id_hash) q.where("agent_id_hash = " + q.bind(*filter.agent_id_hash));
  if (filter.agent_name) q.where("agent_name = " + q.bind(*filter.agent_name));
  if (filter.deployment_domain) {
    q.where("deployment_domain = " + q.bind(*filter.deployment_domain));
  }
  if (filter.task_class) q.where(std::string(task_class_predicate(*filter.task_class)));
  // Has to follow the filter binds and precede the cursor's, because q.size() is what the scope's
  // placeholders are numbered from.
  PgPredicate visible = scope_filter_params(scope, "cohort_scope", "cohort_target_id", std::nullopt,
                                            std::nullopt, q.size());
  q.where(std::move(visible.sql), std::move(visible.params));

  std::string having;
  if (cursor) {
    check_cursor_version("TaskCursor", cursor->version);
    const std::string a = q.bind(cursor->last_earliest_at);
    const std::string b = q.bind(cursor->last_task_id);
    // Compares the pair in the order of the page, in HAVING because MIN(ts) exists only after
    // grouping. After a cursor of (10:00, "b") come the tasks at 10:00 with an id below "b", then
    // all earlier ones. The "C" collation must match the ORDER BY, or tasks with equal times could
    // be skipped or repeated.
    having = " HAVING (MIN(ts), task_id COLLATE \"C\") < (" + a + ", " + b + ")";
  }
  const std::string limit_placeholder = q.bind(static_cast<std::int64_t>(limit));
  const std::string sql = "SELECT task_id, MIN(ts) AS earliest_at, MAX(ts) AS latest_at, " +
                          initial_observation_column() + " FROM fenralens.trace_events " +
                          q.where_clause() + " GROUP BY task_id" + having +
                          " ORDER BY earliest_at DESC, task_id COLLATE \"C\" DESC LIMIT " +
                          limit_placeholder;
  const PgResult page = run(*client, sql, q.params(), "list_tasks page");

  std::vector<read_query::TaskRow> rows;
  rows.reserve(static_cast<std::size_t>(page.rows()));
  std::vector<std::string> task_ids;
  task_ids.reserve(static_cast<std::size_t>(page.rows()));
  for (int row = 0; row < page.rows(); ++row) {
    read_query::TaskRow task;
    task.task_id = decode(page, row, "task_id", &PgResult::text);
    task.earliest_at = decode(page, row, "earliest_at", &PgResult::instant);
    task.latest_at = decode(page, row, "latest_at", &PgResult::instant);
    task.initial_observation = decode(page, row, "initial_observation", &PgResult::opt_text);
    // Copied before the row is moved away on the next line.
    task_ids.push_back(task.task_id);
    rows.push_back(std::move(task));
  }
  std::unordered_map<std::string, std::vector<read_query::TraceSummary>> traces;
  // Runs on the client already held, so the call needs one connection in all; an empty page skips
  // the second statement.
  if (!rows.empty()) traces = traces_of(*client, scope, task_ids);
  const read_query::TaskListPage out =
      read_query::attach_task_traces(std::move(rows), std::move(traces), limit);
  try {
    return read_query::write_json(out);
  } catch (const base::Error& error) {
    throw base::Error("TaskListPage encode: " + std::string(error.what()));
  }
}

}  // namespace fenra::store::postgres
