#pragma once

// SQLite's binder of rendered parameters (fenra/store/sqlite/sql_params.hpp).

#include "fenra/store/sqlite/sql_params.hpp"
#include "sql_params.hpp"

namespace fenra::engine::sql {
using store::sqlite::bind_sqlite_params;
}  // namespace fenra::engine::sql
