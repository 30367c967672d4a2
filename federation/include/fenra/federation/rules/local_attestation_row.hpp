#pragma once

// The stored form of a local-tier attestation, built from its input alone. It reads no store, so
// every backend builds the same row before it touches its own state.
//
// Threads: no state; a fresh row id draws from the process's random source.

#include <string>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/local_attestation.hpp"

namespace fenra::federation::rules {

// The stored row of a local input at `now`: the attester is its own scrub key, the scrub instant
// is the asserted instant, tier `local`, the row hash computed. An unsigned input gives no
// post-quantum completion and no content hash. A signed input, which must have passed
// check_local_attestation_input (its signatures verified), keeps both signatures, the hex
// SHA-256 of the envelope's canonical bytes as its content hash, and completes at its asserted
// instant. A fresh random UUID names the row when the input names none. The envelope is stored
// in its storage-stable form (records/storage_stable_envelope.hpp). Throws FederationError
// (invalid argument) for an envelope asserted_at that is not RFC 3339 text, or the
// storage-stability refusals. The envelope's canonical bytes are made once, or taken from the
// input's `canonical_envelope`; `stored_text`, when given, receives the column text of the
// stored envelope (those same bytes).
records::Attestation build_local_row(const records::LocalAttestationInput& input,
                                     base::json::Value envelope, base::Instant now,
                                     std::string* stored_text = nullptr);

}  // namespace fenra::federation::rules
