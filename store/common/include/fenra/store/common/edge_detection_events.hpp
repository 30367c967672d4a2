#pragma once

// The edge's detection events (signed detector signals about a suspect key) as both relational
// stores keep them, and the rules they share so that one event is refused by both or kept by
// both, and reads back as the same JSON bytes from either:
//
// - detection_id is a UUID in its hyphenated form, kept in lower case (PostgreSQL's column is a
//   uuid and gives back that form whatever case was written);
// - detector_kind and severity are words of the PostgreSQL table's closed vocabularies;
// - observed_at has at most microsecond digits (PostgreSQL's timestamptz keeps no finer ones);
// - evidence holds nothing jsonb refuses and reads back in stored_json_form.
//
// The insert is idempotent by detection_id: a replay with the same persist_row_hash changes
// nothing, another hash under a held id is a conflict. The read filters on tenant, suspect key,
// detector kind and observation time (strictly after), ordered by tenant, then observed_at as
// an instant, then detection_id, at most `limit` rows (1000 when the filter names none).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/codecs/codec.hpp"

namespace fenra::store {

struct EdgeDetectionEvent {
  std::string detection_id;
  std::string tenant_id;
  std::string detector_kind;
  std::string subject_key_id;  // the suspect, never the detector
  base::Instant observed_at;
  base::json::Value evidence;
  std::string severity;
  std::string signature;  // stored verbatim; the edge owns its verification
  std::string signing_key_id;
  bool signature_verified = false;
  std::string persist_row_hash;  // the idempotence key of a replay
};

struct EdgeEventFilter {
  std::optional<std::string> tenant_id{};
  std::optional<std::string> peer_key_id{};  // matched against subject_key_id
  std::optional<std::string> event_type{};   // matched against detector_kind
  std::optional<base::Instant> recorded_after{};
  std::optional<std::uint64_t> limit{};
};

inline constexpr std::uint64_t kEdgeEventsDefaultLimit = 1000;
inline constexpr std::array<std::string_view, 3> kEdgeDetectorKinds = {
    "unconsented_external_probe", "excessive_recursion", "consent_gate_leak"};
inline constexpr std::array<std::string_view, 3> kEdgeSeverities = {"info", "warn", "block"};

// The event as both stores keep it (detection_id in lower case), or DerivedError
// invalid_argument: "detection_id not a UUID: {id}", "unknown detector_kind: {kind}", "unknown
// severity: {severity}", "observed_at {instant} is finer than a microsecond", or the evidence
// refusals of check_storable_json under "evidence".
EdgeDetectionEvent storable_edge_detection_event(EdgeDetectionEvent event);

// The row limit of a filter: its own, at most the largest signed 64-bit value, else 1000.
std::int64_t edge_events_limit(const EdgeEventFilter& filter);

// "detection_id {id} already exists with different persist_row_hash".
std::string edge_detection_conflict_text(std::string_view detection_id);

// The read's answer: a compact JSON array of the events, members in declaration order, the
// evidence in stored_json_form with members sorted.
std::string write_edge_detection_events(const std::vector<EdgeDetectionEvent>& events);

}  // namespace fenra::store

namespace fenra::codecs {

template <>
inline constexpr auto fields<store::EdgeDetectionEvent> = table<store::EdgeDetectionEvent>(
    "EdgeDetectionEvent", required("detection_id", &store::EdgeDetectionEvent::detection_id),
    required("tenant_id", &store::EdgeDetectionEvent::tenant_id),
    required("detector_kind", &store::EdgeDetectionEvent::detector_kind),
    required("subject_key_id", &store::EdgeDetectionEvent::subject_key_id),
    required("observed_at", &store::EdgeDetectionEvent::observed_at),
    required("evidence", &store::EdgeDetectionEvent::evidence),
    required("severity", &store::EdgeDetectionEvent::severity),
    required("signature", &store::EdgeDetectionEvent::signature),
    required("signing_key_id", &store::EdgeDetectionEvent::signing_key_id),
    required("signature_verified", &store::EdgeDetectionEvent::signature_verified),
    required("persist_row_hash", &store::EdgeDetectionEvent::persist_row_hash));

template <>
inline constexpr auto fields<store::EdgeEventFilter> = table<store::EdgeEventFilter>(
    "EdgeEventFilter", optional_omitted("tenant_id", &store::EdgeEventFilter::tenant_id),
    optional_omitted("peer_key_id", &store::EdgeEventFilter::peer_key_id),
    optional_omitted("event_type", &store::EdgeEventFilter::event_type),
    optional_omitted("recorded_after", &store::EdgeEventFilter::recorded_after),
    optional_omitted("limit", &store::EdgeEventFilter::limit));

}  // namespace fenra::codecs
