/*
 * Deletes rows older than a cutoff from two tables, at most a given number per call, so a long
 * backlog can be cleared in batches. Both public functions hand their own statement and error
 * label to bounded_delete, which binds cutoff and limit, runs on the backend's writer and returns
 * the number of rows removed.
 */
#include "fenra/store/sqlite/retention_deletes.hpp"

#include <limits>
#include <stdexcept>
#include <string>

#include "fenra/store/common/stored_instant.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/db.hpp"

namespace fenra::store::sqlite {

namespace {

// Both columns hold stored instant text ("+00:00", 0/3/6/9 fraction digits), whose text order
// is time order; the cutoff is bound in the same form so that "<" means strictly before.
constexpr std::string_view kPruneAnnounced =
    "DELETE FROM announced_peers WHERE rowid IN ( SELECT rowid FROM announced_peers WHERE "
    "last_seen_at < ?1 ORDER BY last_seen_at LIMIT ?2 )";
// The inner select takes the oldest rows first, so a batch cut short by the limit leaves the
// newest expired rows for a later call.
constexpr std::string_view kDeleteTraces =
    "DELETE FROM trace_events WHERE rowid IN ( SELECT rowid FROM trace_events WHERE ts < ?1 "
    "ORDER BY ts LIMIT ?2 )";

// SQLite reads a negative LIMIT as no limit, so a count past the signed range is refused, not
// cast: 9223372036854775808 would turn negative and lift the bound. Zero passes and deletes
// nothing.
std::int64_t checked_limit(std::uint64_t max_rows) {
  if (max_rows > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    throw std::invalid_argument("max_rows " + std::to_string(max_rows) + " > i64::MAX");
  }
  return static_cast<std::int64_t>(max_rows);
}

std::uint64_t bounded_delete(SqliteBackend& backend, std::string_view sql, std::string_view label,
                             base::Instant cutoff, std::uint64_t max_rows) {
  // Stays outside the try, so a bad limit reaches the caller as invalid_argument and not as the
  // labelled runtime_error.
  const std::int64_t limit = checked_limit(max_rows);
  const std::string bound = stored_instant_text(cutoff);
  try {
    return backend.run_writer_task([&](Connection& db) -> std::uint64_t {
      auto statement = db.prepare(sql);
      statement.bind(1, bound).bind(2, limit);
      statement.step();
      const std::int64_t changed = db.changes();
      return changed > 0 ? static_cast<std::uint64_t>(changed) : 0;
    });
  } catch (const std::exception& error) {
    throw std::runtime_error(std::string(label) + ": " + error.what());
  }
}

}  // namespace

std::uint64_t prune_announced_peers(SqliteBackend& backend, base::Instant cutoff,
                                    std::uint64_t max_rows) {
  return bounded_delete(backend, kPruneAnnounced, "prune announced_peers", cutoff, max_rows);
}

std::uint64_t delete_traces_older_than(SqliteBackend& backend, base::Instant cutoff,
                                       std::uint64_t max_rows) {
  return bounded_delete(backend, kDeleteTraces, "delete_traces_older_than", cutoff, max_rows);
}

}  // namespace fenra::store::sqlite
