/*
 * Checks and normalises edge detection events into the form that can be stored, and renders events
 * as a JSON array. The checks run in a chain that stops at the first failure with an exception,
 * and the changed event is handed back to the caller. Helpers turn a filter's optional limit into
 * a signed number and word the error for an id that exists with other content.
 */
#include "fenra/store/common/edge_detection_events.hpp"

#include <algorithm>
#include <limits>

#include "fenra/codecs/detail/walk.hpp"
#include "fenra/store/common/derived_error.hpp"
#include "fenra/store/common/stored_json.hpp"

namespace fenra::store {

namespace {

// The hyphenated form in lower case, or none.
std::optional<std::string> lower_uuid(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::string out(text);
  for (std::size_t i = 0; i < out.size(); ++i) {
    char& c = out[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return std::nullopt;
      continue;
    }
    // Letters are lowered before the digit test, so ids that differ only in case end as the same
    // text: "AB" and "ab" both give "ab".
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return out;
}

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

}  // namespace

EdgeDetectionEvent storable_edge_detection_event(EdgeDetectionEvent event) {
  std::optional<std::string> id = lower_uuid(event.detection_id);
  if (!id) throw DerivedError::invalid_argument("detection_id not a UUID: " + event.detection_id);
  event.detection_id = std::move(*id);
  if (!one_of(kEdgeDetectorKinds, event.detector_kind)) {
    throw DerivedError::invalid_argument("unknown detector_kind: " + event.detector_kind);
  }
  if (!one_of(kEdgeSeverities, event.severity)) {
    throw DerivedError::invalid_argument("unknown severity: " + event.severity);
  }
  // Finer times are refused, not rounded: 2000 nanos passes, 2500 throws.
  if (event.observed_at.nanos % 1000 != 0) {
    throw DerivedError::invalid_argument("observed_at " + base::format_rfc3339(event.observed_at) +
                                         " is finer than a microsecond");
  }
  check_storable_json(event.evidence, "evidence");
  return event;
}

std::int64_t edge_events_limit(const EdgeEventFilter& filter) {
  if (!filter.limit) return static_cast<std::int64_t>(kEdgeEventsDefaultLimit);
  // The limit is unsigned 64-bit, so a value above the signed maximum is clamped; the cast alone
  // would turn it negative.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(*filter.limit, kMax));
}

std::string edge_detection_conflict_text(std::string_view detection_id) {
  return "detection_id " + std::string(detection_id) +
         " already exists with different persist_row_hash";
}

std::string write_edge_detection_events(const std::vector<EdgeDetectionEvent>& events) {
  std::string out = "[";
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i > 0) out += ',';
    // Works on a copy, since the evidence is replaced by its stored form and the list is const.
    EdgeDetectionEvent event = events[i];
    event.evidence = stored_json_form(event.evidence);
    codecs::detail::write_record(codecs::fields<EdgeDetectionEvent>, event, out);
  }
  out += ']';
  return out;
}

}  // namespace fenra::store
