#pragma once

// The checks every crossing runs before anything is written: the nine stated axes of a
// ContextualIntegrity against what the rows carry, and, when the stated basis is a consent
// grant, the grant itself. Two rows are judged: the crossing row (the row about to stand at the
// new audience: the first seven axes and the grant, and whose id every refusal names) and the
// claim row (the row whose claim crosses: lifecycle and content). Entering the mesh passes the
// crossed row as both.
//
// Every refusal is one ContextualIntegrityMismatch naming the axis; store errors of the grant
// read and of the steward lookup, and the cohort-target refusals of the row's audience, pass
// through unchanged. The first failing axis ends the check. Expiry is judged against the
// crossing instant, never the wall clock, so every backend reaches the same verdict.
//
// Read-only over the directory; any thread; no lock is held across the directory reads.

#include <optional>
#include <string_view>

#include "fenra/base/instant.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/contextual_integrity.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::crossing {

// `requested_audience` is the cohort-scope word a widening asks the grant for; none when
// entering the mesh.
void check_contextual_integrity(const FederationDirectory& directory,
                                const records::Attestation& crossing_row,
                                const records::Attestation& claim_row,
                                const records::ContextualIntegrity& description,
                                std::optional<std::string_view> requested_audience,
                                base::Instant crossing_instant);

// The consent grant `grant_attestation_id` must exist, be federation-tier, be authored by the
// crossing row's attester or by a steward of it that names it, be unexpired, read under the
// closed consent-transfer grammar, be an egress grant covering Attestation and `dimension`,
// be within its valid_until, and grant `requested_audience` when one is asked for.
void check_crossing_grant(const FederationDirectory& directory,
                          const records::Attestation& crossing_row,
                          std::string_view grant_attestation_id, std::string_view dimension,
                          std::optional<std::string_view> requested_audience,
                          base::Instant crossing_instant);


}  // namespace fenra::federation::crossing
