#pragma once

// The envelope rules every backend's local-tier write applies before it reads or changes its
// own state, so the three stores refuse the same rows with the same texts. Beside
// local_attestation_row.hpp, which builds the row once these have passed.
//
// Pure; any thread may call them.

#include <optional>
#include <string>
#include <vector>

#include "fenra/base/json/value.hpp"
#include "fenra/records/local_attestation.hpp"

namespace fenra::federation::rules {

// A trace:* row (dimension beginning "trace:", case-sensitive) records its own producer's
// reasoning: it must be self-emitted, name its trace and agent, and carry the trace inline or
// as a manifest of the inline form's canonical bytes. Throws FederationError
// TraceDimensionInvalid; every other dimension passes.
void check_trace_dimension_envelope(const std::optional<std::string>& dimension,
                                    const std::string& attesting_key_id,
                                    const std::vector<std::string>& subject_key_ids,
                                    const base::json::Value& envelope);

// In order: the consent scope tokens of a consent-state row, the trace rule, the media Source
// struct. `envelope` is the input's envelope as the row will store it. The first refusal throws
// its FederationError and nothing may be written.
void check_local_attestation_envelope(const records::LocalAttestationInput& input,
                                      const base::json::Value& envelope);

}  // namespace fenra::federation::rules
