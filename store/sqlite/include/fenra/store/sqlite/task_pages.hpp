#pragma once

// The task listing of the read API on SQLite: a newest-first page of the tasks of trace_events,
// each carrying the summaries of every trace of it that the caller may see. Two statements on one
// connection (a pooled reader, or the writer under its lock when the store has none), back to
// back with no transaction around them; nothing is written or kept.
//
// Failures are ReadError: the request checks (read_invalid_argument, read_invalid_cursor) before
// anything runs, then read_backend "<label>: <SQLite's or the row decoder's message>" for a
// statement that fails, with no partial page.
//
// Threads: any caller thread; the backend serialises connection use.

#include <cstdint>
#include <optional>
#include <string>

#include "fenra/store/common/read_query/caller_scope.hpp"
#include "fenra/store/common/read_query/pages.hpp"
#include "fenra/store/common/read_query/task_pages.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/db.hpp"

namespace fenra::store::sqlite {

// Runs a built page statement (read_query::list_tasks_statement) on `connection`, then, unless it
// found no task, the traces of its tasks under `scope`, and assembles the page. Labels: "list_tasks
// page prepare", "... page query" (binding), "... page row" (a step or a task row), "list_tasks
// traces prepare", "... traces query", "... traces row" (a step), "list_tasks _tg_task_id" and
// "list_tasks trace decode" (a trace row).
read_query::TaskListPage task_page_query(Connection& connection,
                                         const read_query::SqlClause& statement,
                                         std::uint64_t limit,
                                         const read_query::CallerScope& scope);

// The page of tasks matching `filter` that the caller may see, after the cursor, as JSON text of a
// TaskListPage. The limit (1..=10000) is checked first, then the cursor's version; a writer
// failure is a plain base::Error "TaskListPage encode: ...".
std::string list_tasks(SqliteBackend& backend, const read_query::TaskFilter& filter,
                       const std::optional<read_query::TaskCursor>& cursor, std::int64_t limit,
                       const read_query::CallerScope& scope);

}  // namespace fenra::store::sqlite
