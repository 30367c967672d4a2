#pragma once

// The rules of the shared-instance lease that every store applies, so that the election reads
// the same on each: the instant an operation stamps, the staleness cutoff an acquirer compares
// the stored heartbeat with (strictly earlier is stale), and the text form SQLite stores, whose
// text order is time order. The times are the calling process's clock, never the database's.

#include <optional>
#include <string>

#include "fenra/base/instant.hpp"
#include "fenra/records/verdicts.hpp"

namespace fenra::federation::rules {

// The window when the caller gives none, or one beyond a signed 64-bit count of milliseconds.
inline constexpr std::int64_t kDefaultLeaseStaleSeconds = 30;

// The current instant cut to whole microseconds, the precision both relational stores keep, so
// that a lease handed back equals the lease read back later on every store.
base::Instant lease_now();

// `now` minus the staleness window. A window that reaches before 0001-01-01T00:00:00Z has no
// stored form to compare with: invalid_argument "try_acquire_shared_instance: stale_after of
// {s}s reaches before the earliest comparable instant", refused before anything is written.
base::Instant lease_cutoff(base::Instant now, const std::optional<records::Duration>& stale_after);

// RFC 3339 in UTC with exactly six fraction digits and "Z" (2026-03-01T08:15:00.250000Z): every
// stored lease instant has the same width, so comparing texts compares instants.
std::string lease_instant_text(base::Instant instant);

}  // namespace fenra::federation::rules
