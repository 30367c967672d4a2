#pragma once

// What the three stores' freshness-floor writes share: the admission of the claim, the clock
// check against the current time, and the column texts of the row. One copy, so no backend can
// store a claim another would refuse. The floor decision itself (strictly later replaces, equal
// or earlier changes nothing) is floor_advances, which memory applies and the SQL stores restate
// in their guarded upserts.
//
// Pure apart from the directory reads of the admission and one clock read: no state, no lock,
// the caller's thread.

#include <string>

#include "fenra/base/instant.hpp"

namespace fenra::records {
struct SignedTouchClaim;
}
namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::store {

// The row texts of an admitted claim: the envelope as compact JSON with object members in key
// order (numbers as received), the signature container with its Ed25519 half first and the
// ML-DSA-65 half only when present.
struct TouchClaimTexts {
  std::string signed_envelope_json;
  std::string signature_json;
};

// Everything before a store touches its floor: admit_touch_claim (refusals unchanged), then the
// clock check with the current time taken after it, then the two texts (the backend errors
// "signed_envelope: {}" / "signature: {}", without an operation prefix). Nothing is written.
TouchClaimTexts admit_touch_claim_write(const federation::FederationDirectory& directory,
                                        const records::SignedTouchClaim& claim);

// Whether an offered claim raises a floor stored at `stored` (none: no floor yet).
inline bool floor_advances(const base::Instant* stored, base::Instant offered) {
  return stored == nullptr || offered > *stored;
}

}  // namespace fenra::store
