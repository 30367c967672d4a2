#pragma once

// The stored detection events of the lens as every backend keeps them, and the one rule of
// their read: the rows matching the filter (equal trace_id, equal detector, ts at or after
// since), erased rows left out, newest ts first as instants (not as text, so stored texts with
// fractions of different lengths still order right), at most 1000.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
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

// The read rule over rows a backend selected by trace_id and detector.
inline void newest_detection_events(std::vector<DetectionEventRow>& rows,
                                    const DetectionEventFilter& filter) {
  if (filter.since) {
    std::erase_if(rows, [&](const DetectionEventRow& r) { return r.ts < *filter.since; });
  }
  std::stable_sort(
      rows.begin(), rows.end(),
      [](const DetectionEventRow& a, const DetectionEventRow& b) { return a.ts > b.ts; });
  if (rows.size() > kDetectionEventsLimit) rows.resize(kDetectionEventsLimit);
}

}  // namespace fenra::store
