#pragma once

// Maintenance locks: named, timed leases in the shared database (fenralens_maintenance_locks on
// SQLite, fenralens.maintenance_locks on PostgreSQL) by which workers, processes and node
// occurrences sharing one store agree that only one of them runs a given pass. A take wins when
// the key has no row, its row is free, the caller already holds it (a refresh) or its holder
// let it go stale: the database's current time strictly past `locked_at` plus the row's own
// stored timeout. Staleness is judged by the database's clock only; nothing expires in the
// background and no row is ever removed (a release clears `locked_by` and `locked_at`).
//
// Threads: plain values; a MaintenanceLockStore is safe from any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/store/lens_service_error.hpp"

namespace fenra::store {
class Backend;
}

namespace fenra::store::lens {

struct MaintenanceLock {
  std::string lock_key;
  std::optional<std::string> locked_by;  // none while free
  std::optional<base::Instant> locked_at;  // none while free
  std::int32_t lock_timeout_seconds = 300;
  std::optional<base::json::Value> metadata;  // none for a NULL column; a JSON null is a value
};

inline constexpr ServiceErrors kLockErrors{"maintenance_locks"};

// Both backends select these columns in this order.
inline constexpr std::string_view kLockColumns =
    "lock_key, locked_by, locked_at, lock_timeout_seconds, metadata";

// The arguments of a take, in this order: "lock_key required", "locked_by required",
// "timeout_seconds must be > 0, got {}" (invalid argument). Only emptiness counts: blanks are
// content.
void validate_lock_request(std::string_view lock_key, std::string_view locked_by,
                           std::int32_t timeout_seconds);

// Compact: lock_key, locked_by, locked_at, lock_timeout_seconds, metadata, the absent ones left
// out; locked_at in UTC with "Z" and 0, 3, 6 or 9 fraction digits; metadata's objects in
// ascending key order.
std::string write_maintenance_lock_json(const MaintenanceLock& lock);

// Each operation checks its arguments before any database work and answers the JSON form
// itself.
class MaintenanceLockStore {
 public:
  virtual ~MaintenanceLockStore() = default;

  // The row as written when the caller now holds the lock; none when another holder keeps it.
  std::optional<std::string> try_acquire_lock(std::string_view lock_key,
                                              std::string_view locked_by,
                                              std::int32_t timeout_seconds,
                                              const std::optional<base::json::Value>& metadata);
  // True when the caller held the lock and a row changed; stale or not.
  bool release_lock(std::string_view lock_key, std::string_view locked_by);
  // The row as stored, never judged for staleness; none without a row.
  std::optional<std::string> get_lock(std::string_view lock_key);

 protected:
  virtual std::optional<MaintenanceLock> acquire(
      std::string_view lock_key, std::string_view locked_by, std::int32_t timeout_seconds,
      const std::optional<base::json::Value>& metadata) = 0;
  virtual bool release(std::string_view lock_key, std::string_view locked_by) = 0;
  virtual std::optional<MaintenanceLock> find(std::string_view lock_key) = 0;
};

// The locks of a SQLite or PostgreSQL backend; the memory store keeps none (a backend error).
std::unique_ptr<MaintenanceLockStore> lock_store(std::shared_ptr<Backend> backend);

}  // namespace fenra::store::lens
