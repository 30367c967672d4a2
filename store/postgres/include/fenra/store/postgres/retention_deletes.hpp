#pragma once

// The bounded deletes of the retention pass: stale announced peers and traces older than a
// cutoff, each oldest first and at most `max_rows` rows per statement, each statement on a
// connection of its own from the pool.
//
// Failures: a `max_rows` above the largest signed 64-bit value is refused with
// std::invalid_argument ("max_rows {max_rows} > i64::MAX"); no connection throws
// std::runtime_error "pool: {error}"; a failed statement "prune fenralens.announced_peers:
// {error}" or "delete_traces_older_than: {error}".

#include <cstdint>

#include "fenra/base/instant.hpp"

namespace fenra::store::postgres {

class PostgresBackend;

// Deletes announced peers whose last_seen_at lies before `cutoff`; answers the rows deleted.
std::uint64_t prune_announced_peers(const PostgresBackend& backend, base::Instant cutoff,
                                    std::uint64_t max_rows);
// Deletes trace events whose ts lies before `cutoff`; answers the rows deleted.
std::uint64_t delete_traces_older_than(const PostgresBackend& backend, base::Instant cutoff,
                                       std::uint64_t max_rows);

}  // namespace fenra::store::postgres
