#pragma once

// The engine's doors to the lens-derived tables on the store it was built on (SQLite or
// PostgreSQL, under the rules both share: store/common/edge_detection_events.hpp,
// calibration_bundle.hpp): the edge's detection events put and read as JSON, the calibration
// bundles read as JSON.
//
// Failures are store::DerivedError: invalid_argument "EdgeDetectionEvent JSON decode: {error}"
// or "EdgeEventFilter JSON decode: {error}" for an argument that does not read, and the store's
// own (invalid_argument, conflict, backend).
// Threads: any caller thread; each call holds one store connection for its statements.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fenra::engine {
struct EngineParts;
}

namespace fenra::engine::lens {

// `event_json`: one EdgeDetectionEvent object (its eleven members). Idempotent by detection_id.
void put_edge_detection_event(const EngineParts& parts, std::string_view event_json);

// `filter_json`: an object of the optional members tenant_id, peer_key_id, event_type,
// recorded_after (RFC 3339) and limit. Answers the JSON array of the matching events.
std::string get_edge_detection_events(const EngineParts& parts, std::string_view filter_json);

// `bundle_json`: one CalibrationBundle (its fifteen members). Admitted only when both halves of
// its hybrid signature verify over canonical_bytes against signing_key_id's record in the
// federation directory (strict policy); a refusal is EngineError kInvalidArgument with the
// refusal's token ("verify_unknown_key", the verifier's kind code or
// "hybrid_verify_strict_required"), logged as "put_calibration_bundle: hybrid verify rejected".
// Then the store's write (store/sqlite/calibration_put.hpp); a record that does not read is
// DerivedError invalid_argument "CalibrationBundle JSON decode: {error}".
void put_calibration_bundle(const EngineParts& parts, std::string_view bundle_json);

// The bundle's JSON, or none when no bundle is current / none has the version.
std::optional<std::string> get_current_calibration_bundle(const EngineParts& parts);
std::optional<std::string> get_calibration_bundle_by_version(const EngineParts& parts,
                                                             std::int32_t version);

}  // namespace fenra::engine::lens
