#pragma once

// The lens's detection events on PostgreSQL (fenralens_derived.detection_events): the insert of
// one event, once per detection_id, and the read of the read API (the rule of
// store/common/detection_events.hpp). Failures are StoreError backend "insert detection_events:
// {cause}", "conflict check: {cause}" or "select detection_events: {cause}".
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
