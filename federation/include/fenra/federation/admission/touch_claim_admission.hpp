#pragma once

// The gate every store runs before it raises a freshness floor with a signed touch claim, and the
// clock check that follows it. The typed claim must be the one its envelope signs, the scope
// must be a cohort word, the attester must be registered and its hybrid signature must cover the
// envelope (without its co-signature set, so co-signatures can be added after the attester
// signed). A self touch must come from a key that acts for the target; a witness or co-signed
// touch from a key that is not the target; a co-signed touch needs at least one distinct,
// registered, authentic co-signer other than the attester and the target.
//
// Read-only and stateless: directory reads in sequence on the calling thread, no lock held
// across them. Nothing is written on any path.

#include <cstdint>
#include <string_view>

#include "fenra/base/instant.hpp"

namespace fenra::records {
struct SignedTouchClaim;
}
namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::admission {

// The most a claim's fresh_as_of may lie ahead of the clock.
inline constexpr std::int64_t kTouchClaimSkewSeconds = 300;

// Throws FederationError: invalid argument for a missing, diverging or unparsable envelope
// member, an envelope that cannot be canonicalized or a co-signature set that is not an array of
// threshold signatures; cohort-scope-rejected for a scope outside the vocabulary;
// signature-invalid for every signer fault. Directory failures pass unchanged.
void admit_touch_claim(const FederationDirectory& directory,
                       const records::SignedTouchClaim& claim);

// The instant the envelope's `fresh_as_of` text names, in UTC: RFC 3339 as written, offset
// required and applied, the fraction kept to the nanosecond. Throws FederationError (invalid
// argument, "signed touch_claim envelope `fresh_as_of` not RFC-3339: " and the reader's reason).
base::Instant parse_envelope_fresh_as_of(std::string_view text);

// Refuses (invalid argument) a fresh_as_of strictly more than kTouchClaimSkewSeconds after
// `now`; a claim in the past passes however old it is.
void check_touch_claim_freshness(const records::SignedTouchClaim& claim, base::Instant now);

}  // namespace fenra::federation::admission
