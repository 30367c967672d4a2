#pragma once

// The bounded deletes of the retention pass: stale announced peers and traces older than a
// cutoff, each oldest first and at most `max_rows` rows per statement. Each call runs one
// statement on the writer connection under its lock, so other writers interleave between calls.
//
// Failures: a `max_rows` above the largest signed 64-bit value is refused with
// std::invalid_argument ("max_rows {max_rows} > i64::MAX"); a failed statement throws
// std::runtime_error with "prune announced_peers: {error}" or "delete_traces_older_than: {error}".

#include <cstdint>

#include "fenra/base/instant.hpp"

namespace fenra::store::sqlite {

class SqliteBackend;

// Deletes announced peers whose last_seen_at lies before `cutoff`; answers the rows deleted.
std::uint64_t prune_announced_peers(SqliteBackend& backend, base::Instant cutoff,
                                    std::uint64_t max_rows);
// Deletes trace events whose ts lies before `cutoff`; answers the rows deleted.
std::uint64_t delete_traces_older_than(SqliteBackend& backend, base::Instant cutoff,
                                       std::uint64_t max_rows);

}  // namespace fenra::store::sqlite
