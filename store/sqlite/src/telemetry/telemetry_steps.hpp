#pragma once

// How the SQLite telemetry statements report a failure: as the backend TelemetryError
// "{context}: {SQLite's message}".

#include <string>
#include <string_view>
#include <utility>

#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/telemetry.hpp"

namespace fenra::store::sqlite::telemetry_steps {

template <typename F>
decltype(auto) step(std::string_view context, F&& fn) {
  try {
    return std::forward<F>(fn)();
  } catch (const SqliteError& error) {
    throw store::telemetry::TelemetryError::backend(std::string(context) + ": " + error.what());
  }
}

}  // namespace fenra::store::sqlite::telemetry_steps
