/*
 * Builds one page of the task list as JSON, each task with its traces. The request is checked and
 * the page statement rendered first; one reader task then runs two queries, the second fetching
 * the traces of just the tasks the first returned. Traces are grouped by task id in memory and
 * joined to the rows, whose order is that of the page query. SQLite and row-decoding failures
 * become ReadError with a label naming the stage, so callers can tell a prepare failure from a bad
 * row.
 */
#include "fenra/store/sqlite/task_pages.hpp"

#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "fenra/records/trace_event.hpp"
#include "fenra/store/common/read_query/read_error.hpp"
#include "fenra/store/sqlite/trace_reads.hpp"
#include "fenra/store/sqlite/trace_rows.hpp"

namespace fenra::store::sqlite {

namespace {

using read_query::ReadError;
using read_query::SqlClause;
using read_query::TraceSummary;

ReadError labelled(std::string_view label, const std::exception& cause) {
  return ReadError::backend(std::string(label) + ": " + cause.what());
}

// Prepares and binds `statement`: "<what> prepare: ..." or "<what> query: ..." on failure.
Statement prepared(Connection& connection, const SqlClause& statement, std::string_view what) {
  std::optional<Statement> out;
  try {
    out.emplace(connection.prepare_uncached(statement.sql));
  } catch (const SqliteError& error) {
    throw labelled(std::string(what) + " prepare", error);
  }
  try {
    // SQLite numbers parameters from 1, so the index is raised before each bind: the first value
    // goes to 1, the second to 2. The visit selects the bind overload for the type each value
    // holds.
    int index = 0;
    for (const read_query::SqlValue& value : statement.values) {
      std::visit([&](const auto& v) { out->bind(++index, v); }, value);
    }
  } catch (const SqliteError& error) {
    throw labelled(std::string(what) + " query", error);
  }
  return std::move(*out);
}

// Steps `statement` once: whether a row is ready, "<label>: ..." when the step fails.
bool next_row(Statement& statement, std::string_view label) {
  try {
    return statement.step();
  } catch (const SqliteError& error) {
    throw labelled(label, error);
  }
}

// One task row, its columns read by name in this order; an instant that is not RFC 3339 reads
// as the time of reading.
read_query::TaskRow decode_task_row(const Statement& row) {
  const RowReader reader(row);
  read_query::TaskRow task;
  task.earliest_at = records::parse_timestamp_or_now(reader.text("earliest_at"));
  task.latest_at = records::parse_timestamp_or_now(reader.text("latest_at"));
  task.task_id = reader.text("task_id");
  task.initial_observation = reader.optional_text("initial_observation");
  return task;
}

}  // namespace

read_query::TaskListPage task_page_query(Connection& connection, const SqlClause& statement,
                                         std::uint64_t limit,
                                         const read_query::CallerScope& scope) {
  std::vector<read_query::TaskRow> rows;
  {
    // The block ends this statement before the traces statement is prepared on the same
    // connection.
    Statement page = prepared(connection, statement, "list_tasks page");
    while (next_row(page, "list_tasks page row")) {
      try {
        rows.push_back(decode_task_row(page));
      } catch (const RowError& error) {
        throw labelled("list_tasks page row", error);
      }
    }
  }
  // With no tasks there are no ids to look up, so the second query is skipped.
  if (rows.empty()) return {};

  // The ids are copied because the rows themselves are moved into the finished page at the end.
  std::vector<std::string> task_ids;
  task_ids.reserve(rows.size());
  for (const read_query::TaskRow& row : rows) task_ids.push_back(row.task_id);
  Statement traces = prepared(connection, read_query::task_traces_statement(task_ids, scope),
                              "list_tasks traces");
  // Traces keep the order of their query within a task. A task without traces gets no entry here;
  // its row still reaches attach_task_traces.
  std::unordered_map<std::string, std::vector<TraceSummary>> by_task;
  by_task.reserve(rows.size());
  while (next_row(traces, "list_tasks traces row")) {
    std::string task_id;
    try {
      task_id = RowReader(traces).text("_tg_task_id");
    } catch (const RowError& error) {
      throw labelled("list_tasks _tg_task_id", error);
    }
    try {
      by_task[std::move(task_id)].push_back(decode_trace_row(traces));
    } catch (const RowError& error) {
      throw labelled("list_tasks trace decode", error);
    }
  }
  return read_query::attach_task_traces(std::move(rows), std::move(by_task), limit);
}

std::string list_tasks(SqliteBackend& backend, const read_query::TaskFilter& filter,
                       const std::optional<read_query::TaskCursor>& cursor, std::int64_t limit,
                       const read_query::CallerScope& scope) {
  read_query::check_task_page_request(limit, cursor);
  // The request check comes before this cast, which would turn a limit of -1 into
  // 18446744073709551615.
  const auto size = static_cast<std::uint64_t>(limit);
  const SqlClause statement = read_query::list_tasks_statement(filter, scope, cursor, size);
  const read_query::TaskListPage page = backend.run_reader_task(
      [&](Connection& reader) { return task_page_query(reader, statement, size, scope); });
  // Encoding works on the finished page after the reader task has returned, so it does not occupy
  // the reader.
  try {
    return read_query::write_json(page);
  } catch (const base::Error& error) {
    throw base::Error("TaskListPage encode: " + std::string(error.what()));
  }
}

}  // namespace fenra::store::sqlite
