#pragma once

// The general purge of one attestation, as every store runs it: a row with a projection class is
// never deleted (its deletion would re-admit what it excludes, and nothing refills it), and the
// rows derived from an attestation go by a separate operation. Pure: reads only the row.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/records/attestation.hpp"

namespace fenra::federation::rules {

// Throws the invalid-argument refusal "refusing to purge attestation {id}: {reason}
// (FENRAPersist#650). ..." when the row has a projection class; returns for any other row.
void check_attestation_purgeable(const records::Attestation& row);

// Whether the row lies in the expiry listing at `now`: not a structural composer ("supersedes",
// "withdraws", "recants", "delegates_to"), with an expires_at strictly before `now`.
bool attestation_expired_at(const records::Attestation& row, base::Instant now);

}  // namespace fenra::federation::rules
