#pragma once

// The stored detection events of the lens as every backend keeps them, and the one statement of
// their read: the rows matching the filter (equal trace_id, equal detector, ts at or after
// since), erased rows left out, newest ts first, at most 1000, all decided by the database so
// that no more rows than the answer leave it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"

namespace fenra::store {

struct DetectionEventRow {
  std::string detection_id;
  std::string trace_id;
  std::vector<std::uint8_t> body_sha256;
  std::string detector;
  std::string severity;
  std::string cohort_cell;  // JSON text
  std::string conformity_variant;
  std::string conformity_payload;  // JSON text
  std::string lens_core_version;
  std::int64_t calibration_version = 0;
  std::vector<std::uint8_t> canonical_bytes;
  std::vector<std::uint8_t> ed25519_sig;
  std::vector<std::uint8_t> ml_dsa_65_sig;
  std::string signing_key_id;
  base::Instant ts;
};

struct DetectionEventFilter {
  std::optional<std::string> trace_id;
  std::optional<std::string> detector;
  std::optional<base::Instant> since;
};

inline constexpr std::size_t kDetectionEventsLimit = 1000;

// Inserted, the same event already held (equal canonical bytes), or another event under the
// id.
enum class DetectionInsert { kInserted, kAlreadyHeld, kConflict };

// The read's statement over `table` (its columns in DetectionEventRow's order, ts at position
// 14). Each present filter field adds its condition, in the order trace_id, detector, since,
// numbered by the values bound so far: `placeholder` followed by the number ("$" or "?"). A
// present but empty text is still a condition. ts is stored as RFC 3339 text with 0 to 9
// fraction digits, whose spelling does not order as its instant does; `instant_open` and
// `instant_close` wrap the column and the since value into the store's instant expression
// ("julianday(" ")" on SQLite, "(" ")::timestamptz" on PostgreSQL) for the condition and the
// order. The caller binds the present fields in the same order, since as RFC 3339 text.
inline std::string detection_events_sql(std::string_view table, std::string_view placeholder,
                                        std::string_view instant_open,
                                        std::string_view instant_close,
                                        const DetectionEventFilter& filter) {
  const auto wrapped = [&](std::string_view value) {
    return std::string(instant_open) + std::string(value) + std::string(instant_close);
  };
  std::string sql =
      "SELECT detection_id, trace_id, body_sha256, detector, severity, cohort_cell, "
      "conformity_variant, conformity_payload, lens_core_version, dozizoz_calibration_version, "
      "canonical_bytes, ed25519_sig, ml_dsa_65_sig, signing_key_id, ts FROM " +
      std::string(table) + " WHERE erased_at IS NULL";
  int bound = 0;
  const auto next = [&] { return std::string(placeholder) + std::to_string(++bound); };
  if (filter.trace_id) sql += " AND trace_id = " + next();
  if (filter.detector) sql += " AND detector = " + next();
  if (filter.since) sql += " AND " + wrapped("ts") + " >= " + wrapped(next());
  sql += " ORDER BY " + wrapped("ts") + " DESC LIMIT " + std::to_string(kDetectionEventsLimit);
  return sql;
}

}  // namespace fenra::store
