#pragma once

// The edge's detection events and the calibration bundles on PostgreSQL
// (fenralens.edge_detection_events, fenralens_derived.calibration_bundles), under the rules both
// relational stores share (store/common/edge_detection_events.hpp, calibration_bundle.hpp).
// Every failure is a DerivedError: invalid_argument for an event neither store keeps, conflict
// for another event under a held detection_id, backend "{step}: {cause}" for the database or the
// pool.
//
// Threads: any caller thread; each call holds one pooled client for its statements. The insert
// and its conflict check run on that one client, back to back.

#include <cstdint>
#include <optional>
#include <vector>

#include "fenra/store/common/calibration_bundle.hpp"
#include "fenra/store/common/edge_detection_events.hpp"
#include "fenra/store/postgres/backend.hpp"

namespace fenra::store::postgres {

// Backend texts: the pool's, "insert edge_detection_events: {cause}" (a subject key the store
// does not hold among them), "conflict check: {cause}"; conflict "detection_id {id} already
// exists with different persist_row_hash".
void put_edge_detection_event(PgPool& pool, const EdgeDetectionEvent& event);

// Backend texts: the pool's, "select edge_detection_events: {cause}", "decode column {name}:
// {cause}".
std::vector<EdgeDetectionEvent> list_edge_detection_events(PgPool& pool,
                                                           const EdgeEventFilter& filter);

// None when no bundle is current / none has the version. Backend
// "get_current_calibration_bundle: {cause}" or "get_calibration_bundle_by_version: {cause}".
std::optional<CalibrationBundle> get_current_calibration_bundle(PgPool& pool);
std::optional<CalibrationBundle> get_calibration_bundle_by_version(PgPool& pool,
                                                                   std::int32_t version);

}  // namespace fenra::store::postgres
