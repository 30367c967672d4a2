// The maintenance locks on PostgreSQL: one pooled connection per call and one statement in
// autocommit. A take is a single INSERT ... ON CONFLICT DO UPDATE ... WHERE: the conflicting
// row is locked while the condition is judged, so of concurrent takers exactly one gets the row
// back through RETURNING. `locked_at` is the server's NOW().

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fenra/codecs/detail/walk.hpp"
#include "fenra/store/common/lens/lens_columns.hpp"
#include "fenra/store/maintenance_locks.hpp"
#include "fenra/store/postgres/area_stores.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/pg.hpp"
#include "lens_rows.hpp"
#include "tasks/record_rows.hpp"

namespace fenra::store::postgres {

namespace {

using lens::kLockErrors;
using lens::LensServiceError;
using lens::MaintenanceLock;

// 23505 a conflict "{} UNIQUE: {}", 23514 an invalid argument "{} CHECK: {}", anything else a
// backend failure "{}: {}"; a server error with its primary message, a client-side failure
// with the client's own text.
LensServiceError map_pg_lock_store_error(const PgError& error, std::string_view operation) {
  const std::string op(operation);
  const auto& state = error.sqlstate();
  // Without an SQLSTATE the error did not come from the server, so there is no primary message to
  // extract and the client's text is used whole.
  if (!state) return kLockErrors.backend(op + ": " + error.what());
  const std::string message = records::server_primary_message(error.what());
  if (state == "23505") return kLockErrors.conflict(op + " UNIQUE: " + message);
  if (state == "23514") return kLockErrors.invalid_argument(op + " CHECK: " + message);
  return kLockErrors.backend(op + ": " + message);
}

template <typename F>
decltype(auto) decoded(std::string_view column, F&& read) {
  return detail::pg_column(column, kLockErrors, std::forward<F>(read));
}

// The key and the timeout must be present, while holder, time and metadata may be NULL: release
// clears the first two and leaves the row. The first column that fails to read throws and no
// partial lock is returned.
MaintenanceLock maintenance_lock_from_pg_row(const PgResult& r, int row) {
  MaintenanceLock lock;
  lock.lock_key = decoded("lock_key", [&] { return r.text(row, "lock_key"); });
  lock.locked_by = decoded("locked_by", [&] { return r.opt_text(row, "locked_by"); });
  lock.locked_at = decoded("locked_at", [&] { return r.opt_instant(row, "locked_at"); });
  lock.lock_timeout_seconds =
      decoded("lock_timeout_seconds", [&] { return r.int32(row, "lock_timeout_seconds"); });
  // The keys are put in order inside the reader, so a base::Error raised there is also reported as
  // a failure to decode metadata.
  lock.metadata = decoded("metadata", [&] {
    std::optional<base::json::Value> value = r.opt_json(row, "metadata");
    if (value) codecs::detail::order_keys(*value);
    return value;
  });
  return lock;
}

// An existing row is taken over when it has no holder or no time, when the caller already holds
// it, or when it has expired. Expiry uses the stored timeout, not the new one in $3, and is
// strict: locked at 12:00:00 for 60 seconds, it is still held at exactly 12:01:00. A renewal
// replaces time, timeout and metadata alike. When no condition holds, nothing is updated and
// RETURNING yields no row.
constexpr std::string_view kUpsert =
    "INSERT INTO fenralens.maintenance_locks (lock_key, locked_by, locked_at, "
    "lock_timeout_seconds, metadata) VALUES ($1, $2, NOW(), $3, $4) ON CONFLICT (lock_key) DO "
    "UPDATE SET locked_by = EXCLUDED.locked_by, locked_at = EXCLUDED.locked_at, "
    "lock_timeout_seconds = EXCLUDED.lock_timeout_seconds, metadata = EXCLUDED.metadata WHERE "
    "fenralens.maintenance_locks.locked_by IS NULL OR fenralens.maintenance_locks.locked_at IS "
    "NULL OR fenralens.maintenance_locks.locked_by = EXCLUDED.locked_by OR "
    "fenralens.maintenance_locks.locked_at + (fenralens.maintenance_locks.lock_timeout_seconds "
    "* interval '1 second') < NOW() RETURNING lock_key, locked_by, locked_at, "
    "lock_timeout_seconds, metadata";

class PostgresLockStore final : public lens::MaintenanceLockStore {
 public:
  explicit PostgresLockStore(std::shared_ptr<PostgresBackend> backend)
      : backend_(std::move(backend)) {}

 private:
  std::optional<MaintenanceLock> acquire(std::string_view lock_key, std::string_view locked_by,
                                         std::int32_t timeout_seconds,
                                         const std::optional<base::json::Value>& metadata) override {
    // The order must match $1 to $4 in kUpsert. The lock time is not among them because the server
    // supplies it.
    const std::vector<PgParam> params = {PgParam(lock_key), PgParam(locked_by),
                                         PgParam(int{timeout_seconds}),
                                         PgParam(lens::detail::json_encode(metadata))};
    const PgResult result = run("try_acquire_lock", kUpsert, params);
    // No row means that someone else holds an unexpired lock, which is an ordinary answer and not
    // an error.
    if (result.rows() == 0) return std::nullopt;
    return maintenance_lock_from_pg_row(result, 0);
  }

  // Clears the holder and the time but keeps the row with its timeout and metadata. The result is
  // false when the key is absent, already free or held by someone else. There is no expiry check,
  // so a holder whose lock has expired can still release it until another caller takes it.
  bool release(std::string_view lock_key, std::string_view locked_by) override {
    const std::vector<PgParam> params = {PgParam(lock_key), PgParam(locked_by)};
    return run("release_lock",
               "UPDATE fenralens.maintenance_locks SET locked_by = NULL, locked_at = NULL "
               "WHERE lock_key = $1 AND locked_by = $2",
               params)
               .affected() > 0;
  }

  // Returns the row as stored, including a released or expired one; a result does not mean that
  // the lock is held now.
  std::optional<MaintenanceLock> find(std::string_view lock_key) override {
    const std::vector<PgParam> params = {PgParam(lock_key)};
    const PgResult result = run("get_lock",
                                "SELECT " + std::string(lens::kLockColumns) +
                                    " FROM fenralens.maintenance_locks WHERE lock_key = $1",
                                params);
    if (result.rows() == 0) return std::nullopt;
    return maintenance_lock_from_pg_row(result, 0);
  }

  PgResult run(std::string_view operation, std::string_view text,
               const std::vector<PgParam>& params) {
    // Taken outside the try, so a failure to get a connection is not given the operation prefix by
    // the mapping below.
    records::PooledCall call(*backend_, kLockErrors.service);
    try {
      return call.connection().exec(text, params);
    } catch (const PgError& error) {
      throw map_pg_lock_store_error(error, operation);
    }
  }

  std::shared_ptr<PostgresBackend> backend_;
};

}  // namespace

std::unique_ptr<lens::MaintenanceLockStore> make_lock_store(
    std::shared_ptr<PostgresBackend> backend) {
  return std::make_unique<PostgresLockStore>(std::move(backend));
}

}  // namespace fenra::store::postgres
