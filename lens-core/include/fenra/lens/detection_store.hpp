#pragma once

// The engine's door for detection events: admission of one event (its hybrid signature over
// the canonical bytes verified against the signing key's record in the federation directory
// under the strict policy, then the byte lengths, then the insert once per detection_id), and
// the read of the stored events. Over the engine's SQLite or PostgreSQL store, one rule for
// both.
//
// Threads: any caller thread; synchronous (store and verification), so async callers go
// through the blocking pool.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/error.hpp"
#include "fenra/lens/detection.hpp"
#include "fenra/store/common/detection_events.hpp"

namespace fenra::engine {
class EngineHandle;
}

namespace fenra::lens {

// A failed step that is not the event's fault (the store).
class LensRuntimeError : public base::Error {
 public:
  explicit LensRuntimeError(std::string message) : Error(std::move(message)) {}
};

// The event of `event_json` (its fifteen members, object form). Throws LensValueError
// "DetectionEvent JSON decode: {reason}".
DetectionEvent read_detection_event(std::string_view event_json);

// Throws LensValueError: the decode refusal, "verify_unknown_key", the verification error's
// kind token, "hybrid_verify_strict_required". The store work throws store::DerivedError:
// invalid_argument "body_sha256 must be 32 bytes (got {})" (and the two signature lengths),
// conflict "detection_id {} already exists with different canonical_bytes", backend for any
// store failure ("insert detection_events: ...", "conflict check: ...").
void put_detection_event(const engine::EngineHandle& engine, std::string_view event_json);

// At most 1000 events, newest first. Throws LensRuntimeError: the store's failure (SQLite
// "get_detection_events prepare|query|row: ...", PostgreSQL "select detection_events: ..."),
// then per stored row, in this order, "detection_id not a UUID: ...", "unknown severity in DB:
// {word}", "unknown conformity_variant in DB: {word}", "cohort_cell decode: ..." and
// "conformity_payload decode: ...". No partial list is returned.
std::vector<DetectionEvent> get_detection_events(const engine::EngineHandle& engine,
                                                 const store::DetectionEventFilter& filter);

// The filter {"trace_id", "detector", "since"}, each absent or null; other keys are ignored, a
// repeated one is refused. Throws LensValueError "EventFilter JSON decode: {reason}".
store::DetectionEventFilter read_event_filter(std::string_view filter_json);

// The JSON array of the events (the engine record's form) under a JSON filter (none: every
// event). Throws LensValueError for a filter that does not read.
std::string get_detection_events_json(const engine::EngineHandle& engine,
                                      std::optional<std::string_view> filter_json);

}  // namespace fenra::lens
