#pragma once

// The detection events read of the lens read API on SQLite: at most 1000 events of
// fenralens_derived_detection_events that match a filter, newest ts first. Erased rows (erased_at
// set) are not served. ts is ordered as an instant, not as text, so stored texts with different
// fraction lengths still sort right. Failures are FederationError backend
// "select detection_events: {cause}".
//
// Threads: any caller thread; the backend serialises connection use.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/store/sqlite/backend.hpp"

namespace fenra::store::sqlite {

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
  std::optional<std::string> trace_id;  // equal
  std::optional<std::string> detector;  // equal
  std::optional<base::Instant> since;   // ts at or after
};

inline constexpr std::size_t kDetectionEventsLimit = 1000;

std::vector<DetectionEventRow> get_detection_events(SqliteBackend& backend,
                                                    const DetectionEventFilter& filter);

}  // namespace fenra::store::sqlite
