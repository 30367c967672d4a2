#pragma once

// The byte and time forms a crossing signs and records: the RFC 8785 preimage of a stored
// envelope with its SHA-256, and instants cut and printed at millisecond precision. Pure
// functions, shared by the crossing rules and the engine's mesh-entry procedure.

#include <string>

#include "fenra/base/instant.hpp"

namespace fenra::base::json {
class Value;
}  // namespace fenra::base::json

namespace fenra::federation {

struct CrossingBytes {
  std::string canonical;  // RFC 8785 bytes of the envelope
  std::string sha256_hex;
};

// The signing preimage of a stored envelope. Throws FederationError (Backend) whose text names
// the step that failed ("crossing canonicalize at rest: ...", "crossing canonicalize: ...").
CrossingBytes crossing_canonicalize(const base::json::Value& envelope);

// `instant` with its fraction cut to whole milliseconds.
base::Instant truncate_to_millis(base::Instant instant);

// `instant` as RFC 3339 in UTC with exactly three fraction digits and "Z".
std::string format_rfc3339_millis(base::Instant instant);

}  // namespace fenra::federation
