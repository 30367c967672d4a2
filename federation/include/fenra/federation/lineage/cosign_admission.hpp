#pragma once

// The admission of one witness co-signature of a lineage head. The checks run in a fixed order
// and the first refusal ends it with nothing stored: the form, the witness's standing at its
// signed_at, the lineage (a community, else a family, else neither), founder exclusion (by key
// and by principal), the witness's hybrid signature over the co-sign message, skew, the head's
// place in the held chain, and for the current head its roster lag. A co-signature that passes
// is stored insert-if-absent: a known key answers unchanged, a head this node does not hold is
// kept as evidence (held_for_unknown_head).
//
// A refusal is an outcome; a failed directory read or write is a records::FederationError,
// except inside the signature check, whose every failure is signature_invalid. Written once over
// FederationDirectory; reads one at a time, no lock. Threads: the caller's.

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/records/lineage_head_cosign.hpp"
#include "fenra/records/outcomes.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::lineage {

inline constexpr std::int64_t kCosignFutureToleranceSeconds = 300;

// The object a witness signs, in its RFC 8785 form: "domain" "fenra.lineage_head_cosign.v1" and
// the co-sign's texts unchanged; the prior digest only when present; no signatures.
base::json::Value lineage_cosign_message(const records::LineageHeadCosign& cosign);

records::LineageCosignOutcome admit_lineage_head_cosign(const FederationDirectory& directory,
                                                        const records::LineageHeadCosign& cosign,
                                                        const base::Instant& now);

}  // namespace fenra::federation::lineage
