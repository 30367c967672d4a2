#pragma once

// The row helper the lens-service stores on PostgreSQL share: a column getter's failure as the
// service's "decode <column>: {}".

#include <string>
#include <string_view>
#include <utility>

#include "fenra/base/error.hpp"
#include "fenra/store/lens_service_error.hpp"

namespace fenra::store::postgres::detail {

// read() with a getter's failure as backend "decode <name>: {client error}".
template <typename F>
decltype(auto) pg_column(std::string_view name, const lens::ServiceErrors& errors, F&& read) {
  try {
    return std::forward<F>(read)();
  } catch (const lens::LensServiceError&) {
    throw;
  } catch (const base::Error& error) {
    throw errors.backend("decode " + std::string(name) + ": " + error.what());
  }
}

}  // namespace fenra::store::postgres::detail
