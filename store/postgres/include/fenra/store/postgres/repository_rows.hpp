#pragma once

// The per-trace rows behind the repository statistics on PostgreSQL: one grouped statement over
// fenralens.trace_events with "$n" parameters (the window as timestamps, each list as one text[]
// parameter), the caller's visibility predicate numbered after them, and a HAVING clause from
// the task classes and the fragile-only switch. The statistics over the rows are computed by
// the shared rollup (read_query/repository_statistics.hpp).
//
// Threads: any caller thread; the read holds one pooled client for its one statement.

#include <span>
#include <string>
#include <vector>

#include "fenra/store/common/read_query/caller_scope.hpp"
#include "fenra/store/common/read_query/repository_statistics.hpp"
#include "fenra/store/common/read_query/task_class.hpp"
#include "fenra/store/postgres/pg.hpp"

namespace fenra::store::postgres {

class PgPool;

// ((p1) OR (p2) ...) over MAX(task_id) of a trace group, one per class in the given order
// (repetitions kept), in PostgreSQL's form (POSITION, the backslash as LIKE's own escape).
// `classes` must not be empty: callers add the condition only for a non-empty list.
std::string task_class_having_predicate(std::span<const read_query::TaskClass> classes);

struct RepositoryRowsStatement {
  std::string sql;
  std::vector<PgParam> params;
};
RepositoryRowsStatement repository_rows_statement(const read_query::RepositoryFilter& filter,
                                                  const read_query::CallerScope& scope);

// One row per trace the caller may see that passes the filter. Failures: ReadError kind
// backend "pool: {error}" (one attempt at a client), "get_repository_statistics: {error}" (the
// statement) or "decode column {name}: {error}".
std::vector<read_query::RepositoryTraceRow> repository_trace_rows(
    PgPool& pool, const read_query::RepositoryFilter& filter,
    const read_query::CallerScope& scope);

}  // namespace fenra::store::postgres
