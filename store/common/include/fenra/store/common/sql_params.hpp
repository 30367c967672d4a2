#pragma once

// The parameters a rendered statement of the agent-service stores binds, in placeholder order,
// and the two dialects it is rendered for. Caller values only ever travel here, never in the
// statement text. Each backend's binder (fenra/store/sqlite/sql_params.hpp, fenra/store/postgres/sql_params.hpp) turns the
// list into its own parameters; on SQLite an instant binds as its six-digit UTC text.

#include <cstdint>
#include <string>

#include "fenra/base/instant.hpp"

namespace fenra::store::sql {

enum class Dialect : std::uint8_t { kSqlite, kPostgres };

struct SqlParam {
  enum class Kind : std::uint8_t { kText, kInt64, kBool, kInstant };
  Kind kind = Kind::kText;
  std::string text;         // kText
  std::int64_t number = 0;  // kInt64
  bool flag = false;        // kBool
  base::Instant instant;    // kInstant
};

}  // namespace fenra::store::sql
