#pragma once

// The rendered statements' parameters (fenra/store/common/sql_params.hpp), by the names the
// engine's remaining relational stores spell them with.

#include "fenra/store/common/sql_params.hpp"

namespace fenra::engine::sql {
using store::sql::Dialect;
using store::sql::SqlParam;
}  // namespace fenra::engine::sql
