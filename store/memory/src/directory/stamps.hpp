#pragma once

// Arrival stamps: the instants that order rows for the incremental since-listings. Within one
// kind, stamps given to successive writes strictly increase even when the clock stands still or
// runs behind a stored stamp: a write is stamped now, or one microsecond after the latest stamp
// of its kind when that is not in the past. Every function here works on a state the caller
// holds under the memory backend lock.

#include <span>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/store/memory/memory_state.hpp"

namespace fenra::records {
struct KeyRecord;
}

namespace fenra::store::memory {

struct MemoryState;

// `now` when `latest` is before it, else `latest` plus one microsecond. Throws
// FederationError (backend) when `latest` has no successor.
base::Instant stamp_after(base::Instant latest, base::Instant now);

// The key's arrival stamp (its scrub_timestamp when it has none), or its modification stamp
// when that is later.
base::Instant key_effective_stamp(const MemoryState& state, const records::KeyRecord& record);

// The stamp for a key write: `now` with no stored key records, else stamp_after() the largest
// key_effective_stamp over them.
base::Instant next_key_stamp(const MemoryState& state, base::Instant now);

// The instant recorded for (kind, key) in the per-kind stamp index, else `fallback`.
base::Instant memory_row_stamp(const MemoryState& state, std::string_view kind,
                               std::string_view key, base::Instant fallback);

// Records `instant` for (kind, key) in the per-kind stamp index, replacing an earlier one.
void memory_table_upsert(MemoryState& state, std::string_view kind, std::string_view key,
                         base::Instant instant);

// A stored row of one kind as the stamp rule sees it: its record key and its own timestamp,
// which stands in for a stamp the index does not hold.
struct RowTimestamp {
  std::string_view key;
  base::Instant own;
};

// The next arrival stamp of `kind`: `now` with no rows, else stamp_after() the largest of the
// rows' stamps (memory_row_stamp with the row's own timestamp as fallback).
base::Instant latest_row_instant(const MemoryState& state, std::string_view kind,
                                 std::span<const RowTimestamp> rows, base::Instant now);

// The next arrival stamp of a group kind over the rows of its map (each row's founded_at
// standing in for a stamp the index does not hold).
template <class Row>
base::Instant next_group_stamp(const MemoryState& state, std::string_view kind,
                               const TextMap<Row>& rows, base::Instant now) {
  std::vector<RowTimestamp> stamps;
  stamps.reserve(rows.size());
  for (const auto& [key, row] : rows) stamps.push_back({key, row.founded_at});
  return latest_row_instant(state, kind, stamps, now);
}

}  // namespace fenra::store::memory
