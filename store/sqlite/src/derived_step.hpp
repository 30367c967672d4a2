#pragma once

// The step wrapper of the SQLite store's derived-data reads and writes.

#include <string>
#include <string_view>

#include "fenra/store/common/derived_error.hpp"
#include "fenra/store/sqlite/db.hpp"

namespace fenra::store::sqlite {

// Runs one step of a statement; a SQLite failure there becomes DerivedError backend
// "{label}: {cause}".
template <typename Step>
auto step_as(std::string_view label, Step&& step) {
  try {
    return step();
  } catch (const SqliteError& error) {
    throw DerivedError::backend(std::string(label) + ": " + error.what());
  }
}

}  // namespace fenra::store::sqlite
