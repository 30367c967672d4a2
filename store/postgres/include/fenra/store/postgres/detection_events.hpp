#pragma once

// The lens's detection events on PostgreSQL (fenralens_derived.detection_events): the insert of
// one event, once per detection_id, and the read of the read API (the rule of
// store/common/detection_events.hpp). Failures are the derived store's backend error "insert
// detection_events: {cause}" or "detection conflict check: {cause}" for the insert, and
// StoreError backend "select detection_events: {cause}" for the read.
//
// Threads: each call takes its own pooled client.

#include <vector>

#include "fenra/store/common/detection_events.hpp"
#include "fenra/store/postgres/backend.hpp"

namespace fenra::store::postgres {

std::vector<DetectionEventRow> get_detection_events(PgPool& pool,
                                                    const DetectionEventFilter& filter);

DetectionInsert insert_detection_event(PgPool& pool, const DetectionEventRow& row);

}  // namespace fenra::store::postgres
