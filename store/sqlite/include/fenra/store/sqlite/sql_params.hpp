#pragma once

// A rendered statement's parameters bound to a SQLite statement at ?1, ?2, ... in order: an
// instant as its six-digit UTC text, a flag as 0 or 1.

#include <cstdint>
#include <span>

#include "fenra/store/common/audit/audit_rows.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/common/sql_params.hpp"

namespace fenra::store::sqlite {

inline void bind_sqlite_params(Statement& statement,
                               std::span<const store::sql::SqlParam> params) {
  int index = 0;
  for (const store::sql::SqlParam& param : params) {
    ++index;
    switch (param.kind) {
      case store::sql::SqlParam::Kind::kText:
        statement.bind(index, param.text);
        break;
      case store::sql::SqlParam::Kind::kInt64:
        statement.bind(index, param.number);
        break;
      case store::sql::SqlParam::Kind::kBool:
        statement.bind(index, std::int64_t{param.flag ? 1 : 0});
        break;
      case store::sql::SqlParam::Kind::kInstant:
        statement.bind(index, store::micros_text(param.instant));
        break;
    }
  }
}

}  // namespace fenra::store::sqlite
