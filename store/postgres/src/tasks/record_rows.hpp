#pragma once

// What the agent record stores on PostgreSQL share: the classification of a server or client
// failure into the service's error, the column reader whose failure is "decode {column}: {}",
// one pooled connection per call ("pool: {}" when none can be had) and the instant parameter.

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "fenra/store/common/audit/audit_rows.hpp"
#include "fenra/store/common/tasks/task_rows.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/pg.hpp"

namespace fenra::store::postgres::records {

using lens::LensServiceError;
namespace detail = tasks::detail;
using detail::Kind;

// The primary message of a server-raised error. libpq renders it as "SEVERITY:  primary" and
// then a line per further field (DETAIL, HINT, ...); only the first line without its severity
// word is kept, so that a detail quoting the offending key never reaches the caller.
inline std::string server_primary_message(std::string_view text) {
  text = text.substr(0, text.find('\n'));
  const std::size_t colon = text.find(":  ");
  if (colon != std::string_view::npos && colon > 0 &&
      text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") == colon) {
    text.remove_prefix(colon + 3);
  }
  return std::string(text);
}

// 23503 a conflict "{} FK: {}", 23505 a conflict "{} UNIQUE: {}", 23514 an invalid argument
// "{} CHECK: {}", any other SQLSTATE a backend error "{}: {}", each with the server's primary
// message; a client-side failure is a backend error with the client's own text.
inline LensServiceError classify_pg_error(std::string_view service, const PgError& error,
                                   std::string_view context) {
  const std::string head(context);
  const auto& state = error.sqlstate();
  if (!state) return detail::backend(service, head + ": " + error.what());
  const std::string message = server_primary_message(error.what());
  if (state == "23503") return detail::error(service, Kind::Conflict, head + " FK: " + message);
  if (state == "23505") return detail::error(service, Kind::Conflict, head + " UNIQUE: " + message);
  if (state == "23514") return detail::invalid(service, head + " CHECK: " + message);
  return detail::backend(service, head + ": " + message);
}

template <typename F>
decltype(auto) decoded(std::string_view service, std::string_view column, F&& read) {
  try {
    return std::forward<F>(read)();
  } catch (const PgError& e) {
    throw detail::backend(service, "decode " + std::string(column) + ": " + e.what());
  } catch (const base::Error& e) {
    throw detail::backend(service, "decode " + std::string(column) + ": " + e.what());
  }
}

inline std::optional<base::json::Value> ordered(std::optional<base::json::Value> value) {
  if (value) codecs::detail::order_keys(*value);
  return value;
}

// One pooled connection for the call, in a single attempt.
class PooledCall {
 public:
  PooledCall(PostgresBackend& backend, std::string_view service)
      : service_(service), client_(take(backend, service)) {}

  PgConnection& connection() { return *client_; }

  // Opens the call's transaction; a failure is backend "begin tx: {}".
  void begin() {
    try {
      client_->exec("BEGIN");
    } catch (const PgError& error) {
      throw detail::backend(service_, std::string("begin tx: ") + error.what());
    }
  }
  // The connection goes back to the pool outside any transaction; a failed ROLLBACK is ignored
  // so that the first failure is the one reported.
  void rollback_quietly() noexcept {
    try {
      client_->exec("ROLLBACK");
    } catch (...) {
    }
  }

  PgResult exec(std::string_view context, std::string_view text,
                const std::vector<PgParam>& params) {
    try {
      return client_->exec(text, params);
    } catch (const PgError& error) {
      throw classify_pg_error(service_, error, context);
    }
  }

 private:
  static PgPool::Client take(PostgresBackend& backend, std::string_view service) {
    try {
      return backend.pool().get();
    } catch (const std::exception& error) {
      throw detail::backend(service, std::string("pool: ") + error.what());
    }
  }

  std::string_view service_;
  PgPool::Client client_;
};

// Instants as six-digit UTC text: the column keeps microseconds and the finer digits are cut,
// as on SQLite (the server would round them).
inline PgParam at(const base::Instant& instant) { return PgParam(store::micros_text(instant)); }
inline PgParam at(const std::optional<base::Instant>& instant) {
  return instant ? at(*instant) : PgParam(std::nullopt);
}


}  // namespace fenra::store::postgres::records
