#pragma once

// The lens's detection events on SQLite (fenralens_derived_detection_events): the insert of one
// event, once per detection_id, and the read of the read API (the rule of
// store/common/detection_events.hpp). Failures are DerivedError backend: "insert
// detection_events: {cause}" or "detection conflict check: {cause}" for the insert, and for the
// read "get_detection_events prepare: {cause}", "get_detection_events query: {cause}" (binding)
// or "get_detection_events row: {cause}" (stepping, reading a column, a ts that is no instant).
//
// Threads: any caller thread; the backend serialises connection use.

#include <vector>

#include "fenra/store/common/detection_events.hpp"
#include "fenra/store/sqlite/backend.hpp"

namespace fenra::store::sqlite {

using store::DetectionEventFilter;
using store::DetectionEventRow;

std::vector<DetectionEventRow> get_detection_events(SqliteBackend& backend,
                                                    const DetectionEventFilter& filter);

DetectionInsert insert_detection_event(SqliteBackend& backend, const DetectionEventRow& row);

}  // namespace fenra::store::sqlite
