/*
 * Guards the maintenance lock operations and renders locks as JSON. Each public method checks its
 * arguments, hands over to the store's acquire, release or find, and the two that return a lock
 * pass it through write_maintenance_lock_json.
 */
#include "fenra/store/maintenance_locks.hpp"

#include "fenra/base/json/writer.hpp"

namespace fenra::store::lens {

void validate_lock_request(std::string_view lock_key, std::string_view locked_by,
                           std::int32_t timeout_seconds) {
  if (lock_key.empty()) throw kLockErrors.invalid_argument("lock_key required");
  if (locked_by.empty()) throw kLockErrors.invalid_argument("locked_by required");
  // Zero and negative timeouts are refused; 1 second is the shortest accepted.
  if (timeout_seconds < 1) {
    throw kLockErrors.invalid_argument("timeout_seconds must be > 0, got " +
                                       std::to_string(timeout_seconds));
  }
}

std::string write_maintenance_lock_json(const MaintenanceLock& lock) {
  namespace json = base::json;
  std::string out;
  out.reserve(160);
  // lock_key is always written and comes first, so each later field can bring its own leading
  // comma. Absent optional fields are left out entirely and not written as null.
  out += "{\"lock_key\":";
  json::write_string(lock.lock_key, out);
  if (lock.locked_by) {
    out += ",\"locked_by\":";
    json::write_string(*lock.locked_by, out);
  }
  if (lock.locked_at) {
    out += ",\"locked_at\":";
    json::write_string(base::format_rfc3339(*lock.locked_at), out);
  }
  out += ",\"lock_timeout_seconds\":";
  out += std::to_string(lock.lock_timeout_seconds);
  if (lock.metadata) {
    out += ",\"metadata\":";
    json::write_compact_sorted(*lock.metadata, out);
  }
  out += '}';
  return out;
}

std::optional<std::string> MaintenanceLockStore::try_acquire_lock(
    std::string_view lock_key, std::string_view locked_by, std::int32_t timeout_seconds,
    const std::optional<base::json::Value>& metadata) {
  validate_lock_request(lock_key, locked_by, timeout_seconds);
  const auto lock = acquire(lock_key, locked_by, timeout_seconds, metadata);
  // Not getting the lock is a normal result, returned as nullopt; exceptions from here are kept
  // for bad arguments.
  if (!lock) return std::nullopt;
  return write_maintenance_lock_json(*lock);
}

bool MaintenanceLockStore::release_lock(std::string_view lock_key, std::string_view locked_by) {
  if (lock_key.empty()) throw kLockErrors.invalid_argument("lock_key required");
  if (locked_by.empty()) throw kLockErrors.invalid_argument("locked_by required");
  // The holder is passed along with the key, so the store can tell whose lock is to be released.
  return release(lock_key, locked_by);
}

std::optional<std::string> MaintenanceLockStore::get_lock(std::string_view lock_key) {
  if (lock_key.empty()) throw kLockErrors.invalid_argument("lock_key required");
  const auto lock = find(lock_key);
  if (!lock) return std::nullopt;
  return write_maintenance_lock_json(*lock);
}

}  // namespace fenra::store::lens
