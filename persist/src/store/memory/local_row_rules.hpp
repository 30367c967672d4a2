#pragma once

// The backend-neutral rules of a local-tier attestation row: the type gate every local write
// passes, the signature rule, and the row built from the input. They read no store, so every
// backend can apply them before it touches its own state.

#include <string>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/local_attestation.hpp"

namespace fenra::persist::store::memory {

// The local-tier refusals, in order (FederationError, invalid argument): a cohort scope other
// than `self`, then a `capacity:` dimension or type. Answers whether the row is a subject-side
// revocation: a `withdraws` row or a revoked-consent row whose attester is one of its subjects.
bool gate_local_row_type(const records::LocalAttestationInput& input, const std::string& dimension);

// A subject-side revocation must carry the post-quantum half of a bound-hybrid signature. A
// signed local input is refused as a whole: a signature stored on a local row is later trusted
// as verified, and no verifier of the row signature is available to the store yet.
void check_local_signatures(const records::LocalAttestationInput& input,
                            bool subject_side_revocation);

// The stored row of an unsigned local input at `now`: the attester is its own scrub key, the
// scrub instant is the asserted instant, tier `local`, the row hash computed. A fresh random
// UUID names the row when the input names none. Throws FederationError (invalid argument) for
// an envelope asserted_at that is not RFC 3339 text.
records::Attestation build_local_row(const records::LocalAttestationInput& input,
                                     base::json::Value envelope, base::Instant now);

}  // namespace fenra::persist::store::memory
