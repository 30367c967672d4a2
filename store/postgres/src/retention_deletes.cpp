#include "fenra/store/postgres/retention_deletes.hpp"

#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/pg.hpp"

namespace fenra::store::postgres {

namespace {

// The outer condition repeats the inner one: a row whose last_seen_at moved past the cutoff
// between the subquery and the delete (a peer that announced itself again) is kept.
constexpr std::string_view kPruneAnnounced =
    "DELETE FROM fenralens.announced_peers WHERE ctid IN ( SELECT ctid FROM "
    "fenralens.announced_peers WHERE last_seen_at < $1 ORDER BY last_seen_at LIMIT $2 ) AND "
    "last_seen_at < $1";
// The trace table's key is (event_id, ts); a table an operator partitioned by time has no
// table-wide ctid, so the key names the rows.
constexpr std::string_view kDeleteTraces =
    "DELETE FROM fenralens.trace_events WHERE (event_id, ts) IN ( SELECT event_id, ts FROM "
    "fenralens.trace_events WHERE ts < $1 ORDER BY ts LIMIT $2 )";

std::uint64_t bounded_delete(const PostgresBackend& backend, std::string_view sql,
                             std::string_view label, base::Instant cutoff, std::uint64_t max_rows) {
  if (max_rows > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    throw std::invalid_argument("max_rows " + std::to_string(max_rows) + " > i64::MAX");
  }
  std::optional<PgPool::Client> client;
  try {
    client.emplace(backend.client());
  } catch (const std::exception& error) {
    throw std::runtime_error(std::string("pool: ") + error.what());
  }
  try {
    const std::int64_t changed =
        (*client)
            ->exec(sql, {PgParam(cutoff), PgParam(static_cast<std::int64_t>(max_rows))})
            .affected();
    return changed > 0 ? static_cast<std::uint64_t>(changed) : 0;
  } catch (const std::exception& error) {
    throw std::runtime_error(std::string(label) + ": " + error.what());
  }
}

}  // namespace

std::uint64_t prune_announced_peers(const PostgresBackend& backend, base::Instant cutoff,
                                    std::uint64_t max_rows) {
  return bounded_delete(backend, kPruneAnnounced, "prune fenralens.announced_peers", cutoff,
                        max_rows);
}

std::uint64_t delete_traces_older_than(const PostgresBackend& backend, base::Instant cutoff,
                                       std::uint64_t max_rows) {
  return bounded_delete(backend, kDeleteTraces, "delete_traces_older_than", cutoff, max_rows);
}

}  // namespace fenra::store::postgres
