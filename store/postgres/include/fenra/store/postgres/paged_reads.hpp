#pragma once

// Paged reads of the read API on PostgreSQL: the rules every keyset-paged listing follows
// (page-size check, one pool attempt, numbered parameters, cursor version, LIMIT, next cursor)
// and the task listing built on them: tasks grouped from trace events, newest first, each
// carrying the summaries of every trace of its task that the caller may see.
//
// Every call is self-contained: it borrows one connection for its whole run (given back on
// every path), writes nothing and keeps nothing; the paging state is the caller's cursor.
// Threads: any number of calls at once, sharing only the pool.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/common/read_query/caller_scope.hpp"
#include "fenra/store/common/read_query/pages.hpp"
#include "fenra/store/common/read_query/task_class.hpp"
#include "fenra/store/common/read_query/task_pages.hpp"
#include "fenra/store/common/read_query/trace_filter.hpp"

namespace fenra::store::postgres {

// A statement's predicates and parameters in the making. Each parameter's placeholder is "$n",
// n being the parameter count just after it was appended.
class PagedQuery {
 public:
  // Appends the parameter and returns its placeholder.
  std::string bind(PgParam param);
  void where(std::string predicate) { predicates_.push_back(std::move(predicate)); }
  // Appends a predicate rendered elsewhere (numbered from params().size() + 1) with its
  // parameters.
  void where(std::string predicate, std::vector<PgParam> params);
  // "WHERE p1 AND p2 ...", or empty without a predicate.
  std::string where_clause() const;
  std::size_t size() const noexcept { return params_.size(); }
  const std::vector<PgParam>& params() const noexcept { return params_; }

 private:
  std::vector<std::string> predicates_;
  std::vector<PgParam> params_;
};

using read_query::check_page_limit;
// The cursor's version must be exactly "v1", else ReadError kInvalidCursor "<cursor name>
// version <version> unsupported; v0.5.5 ships v1".
void check_cursor_version(std::string_view cursor_name, std::string_view version);
// One pool attempt, no retry; ReadError kBackend "pool: <error>".
PgPool::Client page_client(PgPool& pool);

// The filter is the one both stores take.
using TaskFilter = read_query::TaskFilter;

// The fixed task_id predicate of a class. It follows the reported class except where the LIKE
// patterns overlap: wakeup_ritual also admits "qa_", "qa-eval" and "real_user_" ids containing
// "wakeup", and discord admits "discord_" ids containing "wakeup".
std::string_view task_class_predicate(read_query::TaskClass task_class);

// One page of tasks, newest first (earliest event descending, then task id descending), as its
// JSON text. `scope` is the caller's resolved scope: the listing shows only events and traces
// it admits. Throws read_query::ReadError, in the order of the checks: the page size, the pool
// ("pool: ..."), the cursor version, the page query ("list_tasks page: ..."), a row that does not
// decode ("decode column ...", "trace_level decode: ..."), the traces query ("list_tasks
// traces: ...").
std::string list_tasks(PgPool& pool, const read_query::CallerScope& scope, const TaskFilter& filter,
                       const std::optional<read_query::TaskCursor>& cursor, std::uint64_t limit);

}  // namespace fenra::store::postgres
