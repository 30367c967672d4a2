#pragma once

// How the PostgreSQL telemetry statements report a failure: a statement's as the backend
// TelemetryError "{context}: {server or client message}", a column's as "decode {column}: {}".

#include <string>
#include <string_view>
#include <utility>

#include "fenra/base/error.hpp"
#include "fenra/store/postgres/pg.hpp"
#include "fenra/store/telemetry.hpp"

namespace fenra::store::postgres::telemetry_steps {

template <typename F>
decltype(auto) step(std::string_view context, F&& fn) {
  try {
    return std::forward<F>(fn)();
  } catch (const PgError& error) {
    throw store::telemetry::TelemetryError::backend(std::string(context) + ": " + error.what());
  }
}

template <typename F>
decltype(auto) decoded(std::string_view column, F&& read) {
  try {
    return std::forward<F>(read)();
  } catch (const base::Error& error) {
    throw store::telemetry::TelemetryError::backend("decode " + std::string(column) + ": " +
                                                    error.what());
  }
}

}  // namespace fenra::store::postgres::telemetry_steps
