#pragma once

// A rendered statement's parameters as PostgreSQL binds them.

#include <span>
#include <vector>

#include "fenra/store/postgres/pg.hpp"
#include "sql_params.hpp"

namespace fenra::engine::sql {

inline std::vector<store::postgres::PgParam> pg_params(std::span<const SqlParam> params) {
  std::vector<store::postgres::PgParam> out;
  out.reserve(params.size());
  for (const SqlParam& param : params) {
    switch (param.kind) {
      case SqlParam::Kind::kText:
        out.emplace_back(param.text);
        break;
      case SqlParam::Kind::kInt64:
        out.emplace_back(param.number);
        break;
      case SqlParam::Kind::kBool:
        out.emplace_back(param.flag);
        break;
      case SqlParam::Kind::kInstant:
        out.emplace_back(param.instant);
        break;
    }
  }
  return out;
}

}  // namespace fenra::engine::sql
