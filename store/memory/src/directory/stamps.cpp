/*
 * Works out the instants that order stored rows, from a clock reading passed in as `now` and the
 * stamp maps of MemoryState. next_key_stamp and latest_row_instant each look for the largest stamp
 * among the rows held and pass it to stamp_after, which alone chooses between the clock and a step
 * past that stamp. Computing a stamp does not record it: the caller stores it within the same lock
 * hold, or the next write could be given the same instant.
 */
#include "directory/stamps.hpp"

#include <cstdint>
#include <limits>
#include <string>

#include "fenra/records/federation_error.hpp"
#include "fenra/store/memory/memory_state.hpp"

namespace fenra::store::memory {

namespace {

constexpr std::uint32_t kMicrosecondNanos = 1'000;
constexpr std::uint32_t kSecondNanos = 1'000'000'000;

}  // namespace

base::Instant stamp_after(base::Instant latest, base::Instant now) {
  if (latest < now) return now;
  base::Instant next = latest;
  next.nanos += kMicrosecondNanos;
  // Carries into the seconds: 5s 999'999'500ns plus 1'000ns is 1'000'000'500ns, which becomes 6s
  // 500ns. One subtraction is enough while the incoming nanos are below a full second.
  if (next.nanos >= kSecondNanos) {
    // Tested before the increment, since signed overflow is undefined. In the last second itself,
    // steps that need no carry still succeed.
    if (next.seconds == std::numeric_limits<std::int64_t>::max()) {
      throw records::FederationError::backend(
          "arrival stamp: no instant follows " + std::to_string(latest.seconds) + "s " +
          std::to_string(latest.nanos) + "ns, the latest stored stamp");
    }
    next.nanos -= kSecondNanos;
    ++next.seconds;
  }
  return next;
}

base::Instant key_effective_stamp(const MemoryState& state, const records::KeyRecord& record) {
  base::Instant stamp = record.scrub_timestamp;
  // A recorded arrival replaces scrub_timestamp even when it is earlier; a modification stamp
  // below counts only when later.
  if (auto arrival = state.key_arrival_stamps.find(record.key_id);
      arrival != state.key_arrival_stamps.end()) {
    stamp = arrival->second;
  }
  if (auto modified = state.key_modification_stamps.find(record.key_id);
      modified != state.key_modification_stamps.end() && modified->second > stamp) {
    stamp = modified->second;
  }
  return stamp;
}

base::Instant next_key_stamp(const MemoryState& state, base::Instant now) {
  if (state.key_records.empty()) return now;
  bool first = true;
  base::Instant largest;
  for (const auto& [key_id, record] : state.key_records) {
    const base::Instant stamp = key_effective_stamp(state, record);
    // `first` makes the first stamp the starting maximum whatever its value, so `largest` is not
    // compared before it is set.
    if (first || stamp > largest) largest = stamp;
    first = false;
  }
  return stamp_after(largest, now);
}

base::Instant memory_row_stamp(const MemoryState& state, std::string_view kind,
                               std::string_view key, base::Instant fallback) {
  auto index = state.kind_stamps.find(kind);
  if (index == state.kind_stamps.end()) return fallback;
  auto stamp = index->second.find(key);
  return stamp == index->second.end() ? fallback : stamp->second;
}

void memory_table_upsert(MemoryState& state, std::string_view kind, std::string_view key,
                         base::Instant instant) {
  auto index = state.kind_stamps.find(kind);
  if (index == state.kind_stamps.end()) {
    index = state.kind_stamps.emplace(std::string(kind), TextMap<base::Instant>{}).first;
  }
  index->second.insert_or_assign(std::string(key), instant);
}

base::Instant latest_row_instant(const MemoryState& state, std::string_view kind,
                                 std::span<const RowTimestamp> rows, base::Instant now) {
  if (rows.empty()) return now;
  base::Instant largest = memory_row_stamp(state, kind, rows.front().key, rows.front().own);
  for (const RowTimestamp& row : rows.subspan(1)) {
    const base::Instant stamp = memory_row_stamp(state, kind, row.key, row.own);
    if (stamp > largest) largest = stamp;
  }
  return stamp_after(largest, now);
}

}  // namespace fenra::store::memory
