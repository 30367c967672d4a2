#pragma once

// The lens's detection events on SQLite (fenralens_derived_detection_events): the insert of one
// event, once per detection_id, and the read of the read API (the rule of
// store/common/detection_events.hpp). Failures are FederationError backend "insert
// detection_events: {cause}", "conflict check: {cause}" or "select detection_events: {cause}".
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
