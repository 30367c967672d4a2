/*
 * Writes a calibration bundle as record text and normalises thresholds and timestamps.
 */
#include "fenra/store/common/calibration_bundle.hpp"

#include <charconv>
#include <cmath>

#include "fenra/codecs/detail/walk.hpp"
#include "fenra/store/common/stored_json.hpp"

namespace fenra::store {

std::string write_calibration_bundle(const CalibrationBundle& bundle) {
  // Works on a copy, so the caller's bundle keeps its JSON as it was.
  CalibrationBundle written = bundle;
  written.projection_metadata = stored_json_form(bundle.projection_metadata);
  written.cohort_centroids = stored_json_form(bundle.cohort_centroids);
  std::string out;
  out.reserve(256 + bundle.canonical_bytes.size() * 4 + bundle.ml_dsa_65_sig.size() * 4);
  codecs::detail::write_record(codecs::fields<CalibrationBundle>, written, out);
  return out;
}

// Goes through the shortest text of the float, which drops widening noise: 0.30000001192092896
// becomes "0.3" and then the double 0.3. NaN and infinity are returned unchanged.
double calibration_threshold(double stored) {
  const float value = static_cast<float>(stored);
  if (!std::isfinite(value)) return stored;
  char buffer[32];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  double widened = 0.0;
  std::from_chars(buffer, end, widened);
  return widened;
}

// Text that does not parse yields `now` and no error.
base::Instant bundle_instant(std::string_view text, base::Instant now) {
  try {
    return base::parse_rfc3339(text);
  } catch (const base::InstantParseError&) {
    return now;
  }
}

}  // namespace fenra::store
