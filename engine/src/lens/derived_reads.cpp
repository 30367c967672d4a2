/*
 * Carries JSON requests for edge detection events and calibration bundles to the backend's lens
 * store and returns its answers as JSON. Arguments are decoded before the store is called, so a
 * malformed one fails without touching the tables.
 */
#include "fenra/engine/lens/derived_reads.hpp"

#include "fenra/codecs/detail/walk.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/store/backend.hpp"
#include "fenra/store/common/derived_error.hpp"
#include "fenra/store/lens.hpp"

namespace fenra::engine::lens {

namespace {

// Puts the record's name in front of the parser's message, so the caller can tell which argument
// failed, as in "EdgeEventFilter JSON decode: ...". Only base::Error is converted.
template <typename Record>
Record read_argument(std::string_view text, std::string_view record) {
  try {
    return codecs::detail::read_document(text, codecs::fields<Record>, true);
  } catch (const base::Error& error) {
    throw store::DerivedError::invalid_argument(std::string(record) +
                                                " JSON decode: " + error.what());
  }
}

// A missing bundle stays nullopt and is not written as a document, which lets callers tell absence
// from content.
std::optional<std::string> written(const std::optional<store::CalibrationBundle>& bundle) {
  if (!bundle) return std::nullopt;
  return store::write_calibration_bundle(*bundle);
}

}  // namespace

void put_edge_detection_event(const EngineParts& parts, std::string_view event_json) {
  const auto event = read_argument<store::EdgeDetectionEvent>(event_json, "EdgeDetectionEvent");
  parts.backend->lens()->put_edge_detection_event(event);
}

std::string get_edge_detection_events(const EngineParts& parts, std::string_view filter_json) {
  const auto filter = read_argument<store::EdgeEventFilter>(filter_json, "EdgeEventFilter");
  return store::write_edge_detection_events(parts.backend->lens()->get_edge_detection_events(filter));
}

std::optional<std::string> get_current_calibration_bundle(const EngineParts& parts) {
  return written(parts.backend->lens()->get_current_calibration_bundle());
}

std::optional<std::string> get_calibration_bundle_by_version(const EngineParts& parts,
                                                             std::int32_t version) {
  return written(parts.backend->lens()->get_calibration_bundle_by_version(version));
}

}  // namespace fenra::engine::lens
