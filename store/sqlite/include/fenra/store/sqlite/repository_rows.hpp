#pragma once

// The per-trace rows behind the repository statistics on SQLite: one grouped statement over
// trace_events, its WHERE clause built from the filter and the caller's visibility predicate,
// its HAVING clause from the task classes and the fragile-only switch. The statistics over the
// rows are computed by the shared rollup (read_query/repository_statistics.hpp).
//
// Threads: any caller thread; the read holds one reader (or the writer under its lock when the
// store has no readers) for its one statement and writes nothing.

#include <vector>

#include "fenra/store/common/read_query/caller_scope.hpp"
#include "fenra/store/common/read_query/repository_statistics.hpp"
#include "fenra/store/common/read_query/trace_filter.hpp"

namespace fenra::store::sqlite {

class SqliteBackend;

// The whole statement and its values, numbered ?1, ?2, ... in the order they are bound.
read_query::SqlClause repository_rows_statement(const read_query::RepositoryFilter& filter,
                                                const read_query::CallerScope& scope);

// One row per trace the caller may see that passes the filter, in the order SQLite returns the
// groups. Columns are read leniently: NULL or a value of another type is an absent field.
// Failures: ReadError kind backend "get_repository_statistics prepare: {error}", "... query:
// {error}" (binding) or "... row: {error}" (stepping).
std::vector<read_query::RepositoryTraceRow> repository_trace_rows(
    SqliteBackend& backend, const read_query::RepositoryFilter& filter,
    const read_query::CallerScope& scope);

}  // namespace fenra::store::sqlite
