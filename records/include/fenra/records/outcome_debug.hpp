#pragma once

// The debug forms of the apply outcomes, as logs and first-contact failures show them: a unit
// variant as its name, a refusal as `Refused { reason: ... }` (a free-text reason quoted and
// escaped, an enumerated one as its variant name).

#include <string>
#include <string_view>

#include "fenra/records/outcomes.hpp"

namespace fenra::records {

// "ConflictingAttestation", "AlreadyPresentIdentical", "StoreConflict".
std::string_view debug_name(AttestationApplyRefusal reason) noexcept;

// "PubkeySwap", "Downgrade", ..., "NodeIdentityChanged": the reason's variant name.
std::string_view debug_name(KeyApplyRefusal reason) noexcept;

// Inserted | Upgraded | Rebound | Unchanged | Refused { reason: PubkeySwap } | Superseded
std::string debug_text(const ReplicatedKeyOutcome& outcome);

// Inserted | Superseded | Unchanged | Refused { reason: "<text>" }
std::string debug_text(const TransportDestinationApplyOutcome& outcome);

// Inserted | Unchanged | Deduplicated | Refused { reason: ConflictingAttestation }
std::string debug_text(const ReplicatedAttestationOutcome& outcome);

}  // namespace fenra::records
