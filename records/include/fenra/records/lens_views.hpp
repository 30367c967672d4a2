#pragma once

// What the lens read API shows of a detection event and of a calibration version. Written only;
// the stored detection event keeps more (signatures, canonical bytes, cohort cell) than the view.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"

namespace fenra::records {

// The one fidelity word a view carries, and only when its payload was withheld.
enum class RowFidelity { SummaryOnly };

struct DetectionEventView {
  std::string detection_id;  // a UUID in text form
  std::string trace_id;
  std::string detector;
  std::string severity;
  std::string conformity_variant;
  base::json::Value conformity_payload;  // null in a summary row
  std::int32_t dozizoz_calibration_version = 0;
  std::string lens_core_version;
  base::Instant ts;
  std::optional<RowFidelity> row_fidelity;  // set only in a summary row

  // Marks the row a summary: the payload is withheld and the fidelity word added.
  void make_summary() {
    conformity_payload = nullptr;
    row_fidelity = RowFidelity::SummaryOnly;
  }

  bool operator==(const DetectionEventView&) const = default;
};

// One page of detection views as the read API's listing routes answer it. The page's own fidelity
// mark and each view's are set from the same serving setting.
struct DetectionEventPage {
  std::vector<DetectionEventView> items;    // in the order the handler chose
  std::optional<std::string> next_cursor;   // written as null when there is no further page
  std::optional<RowFidelity> row_fidelity;  // set only when the rows are summaries

  bool operator==(const DetectionEventPage&) const = default;
};

struct CalibrationVersionEntry {
  std::int32_t version = 0;
  std::optional<base::Instant> registered_at;  // written as null when unknown
  bool is_current = false;

  bool operator==(const CalibrationVersionEntry&) const = default;
};

}  // namespace fenra::records
