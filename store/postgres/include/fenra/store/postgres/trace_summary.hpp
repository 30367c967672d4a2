#pragma once

// The PostgreSQL trace summary row: a query that groups fenralens.trace_events by trace_id and
// selects postgres_trace_summary_columns() (store/trace_summary_columns.hpp) yields rows that
// decode_trace_row turns into a TraceSummary. Columns are read by name, so a query may select
// more (the task listing adds _tg_task_id and _tg_depth).

#include "fenra/store/postgres/pg.hpp"
#include "fenra/store/common/read_query/pages.hpp"

namespace fenra::store::postgres {

// Stops at the first failure, as ReadError kBackend: "trace_level decode: <parse error>" for a
// level outside its three words, then "decode column <name>: <error>" for a NULL in a required
// column or a column of another type. Pure.
read_query::TraceSummary decode_trace_row(const PgResult& result, int row);

}  // namespace fenra::store::postgres
