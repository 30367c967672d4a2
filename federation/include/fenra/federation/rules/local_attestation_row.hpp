#pragma once

// The stored form of an unsigned local-tier attestation, built from its input alone. It reads no
// store, so every backend builds the same row before it touches its own state.
//
// Threads: no state; a fresh row id draws from the process's random source.

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/local_attestation.hpp"

namespace fenra::federation::rules {

// The stored row of an unsigned local input at `now`: the attester is its own scrub key, the
// scrub instant is the asserted instant, no post-quantum completion, no content hash, tier
// `local`, the row hash computed. A fresh random UUID names the row when the input names none.
// Throws FederationError (invalid argument) for an envelope asserted_at that is not RFC 3339
// text.
records::Attestation build_local_row(const records::LocalAttestationInput& input,
                                     base::json::Value envelope, base::Instant now);

}  // namespace fenra::federation::rules
