#pragma once

// The edge's detection events and the calibration bundles on SQLite (edge_detection_events,
// fenralens_derived_calibration_bundles), under the rules both relational stores share
// (store/common/edge_detection_events.hpp, calibration_bundle.hpp). Every failure is a
// DerivedError: invalid_argument for an event neither store keeps, conflict for another event
// under a held detection_id, backend "{step}: {cause}" for the database.
//
// Threads: any caller thread. The insert holds the writer for both of its statements, so no
// other write runs between the insert and its conflict check; reads take a pooled reader (the
// writer when the store has none).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fenra/store/common/calibration_bundle.hpp"
#include "fenra/store/common/edge_detection_events.hpp"
#include "fenra/store/sqlite/backend.hpp"

namespace fenra::store::sqlite {

// Backend texts: "insert edge_detection_events: {cause}" (a subject key the store does not hold
// among them), "conflict check: {cause}"; conflict "detection_id {id} already exists with
// different persist_row_hash".
void put_edge_detection_event(SqliteBackend& backend, const EdgeDetectionEvent& event);

// Backend texts: "get_edge_detection_events prepare: ", "... query: ", "... row: ",
// "edge observed_at parse: ", "edge evidence JSON decode: ".
std::vector<EdgeDetectionEvent> get_edge_detection_events(SqliteBackend& backend,
                                                          const EdgeEventFilter& filter);

// None when no bundle is current / none has the version. Backend "get_current_calibration_bundle:
// {cause}" or "get_calibration_bundle_by_version: {cause}"; "projection_metadata decode: ",
// "cohort_centroids decode: " for stored JSON that does not read.
std::optional<CalibrationBundle> get_current_calibration_bundle(SqliteBackend& backend);
std::optional<CalibrationBundle> get_calibration_bundle_by_version(SqliteBackend& backend,
                                                                   std::int32_t version);

}  // namespace fenra::store::sqlite
