#pragma once

// PostgreSQL's binder of rendered parameters (fenra/store/postgres/sql_params.hpp).

#include "fenra/store/postgres/sql_params.hpp"
#include "sql_params.hpp"

namespace fenra::engine::sql {
using store::postgres::pg_params;
}  // namespace fenra::engine::sql
