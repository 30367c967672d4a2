/*
 * Converts the shared SQL parameter list into PostgreSQL bind values, keeping its order so that
 * entry i of the result serves placeholder $i+1.
 */
#pragma once

// A rendered statement's parameters as PostgreSQL binds them.

#include <span>
#include <vector>

#include "fenra/store/postgres/pg.hpp"
#include "fenra/store/common/sql_params.hpp"

namespace fenra::store::postgres {

inline std::vector<PgParam> pg_params(std::span<const store::sql::SqlParam> params) {
  std::vector<PgParam> out;
  out.reserve(params.size());
  for (const store::sql::SqlParam& param : params) {
    // Each kind must append exactly one value: given text, bool, instant, dropping the bool would
    // bind the instant to $2.
    switch (param.kind) {
      case store::sql::SqlParam::Kind::kText:
        out.emplace_back(param.text);
        break;
      case store::sql::SqlParam::Kind::kInt64:
        out.emplace_back(param.number);
        break;
      case store::sql::SqlParam::Kind::kBool:
        out.emplace_back(param.flag);
        break;
      case store::sql::SqlParam::Kind::kInstant:
        out.emplace_back(param.instant);
        break;
    }
  }
  return out;
}

}  // namespace fenra::store::postgres
