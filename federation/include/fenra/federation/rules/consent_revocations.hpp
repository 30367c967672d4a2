#pragma once

// Which stored attestations are subject-side consent revocations, and the listing's order, as
// every store answers them: a `withdraws` attestation admitted under rule 2, 3 or 4, or any
// attestation whose envelope is an object whose `dimension` is a text beginning with
// "consent:state:revoked" (compared byte for byte, so case counts on every store). The
// relational stores narrow the rows in SQL and pass them through this same test.

#include <optional>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/records/attestation.hpp"

namespace fenra::federation::rules {

bool is_consent_revocation(const records::Attestation& attestation);

// Keeps the consent revocations asserted at or after `since` (every one without it), compared
// as instants, and orders them newest first; rows of one instant keep their given order.
void keep_consent_revocations(std::vector<records::Attestation>& rows,
                              const std::optional<base::Instant>& since);

}  // namespace fenra::federation::rules
