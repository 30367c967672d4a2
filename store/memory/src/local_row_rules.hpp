#pragma once

// The memory backend's rules of a local-tier attestation row: the type gate every local write
// passes and the signature rule; the row built from the input is the shared one. They read no
// store, so the backend applies them before it touches its own state.

#include <string>

#include "fenra/federation/rules/local_attestation_row.hpp"
#include "fenra/records/local_attestation.hpp"

namespace fenra::store::memory {

// The local-tier refusals, in order (FederationError, invalid argument): a cohort scope other
// than `self`, then a `capacity:` dimension or type. Answers whether the row is a subject-side
// revocation: a `withdraws` row or a revoked-consent row whose attester is one of its subjects.
bool gate_local_row_type(const records::LocalAttestationInput& input, const std::string& dimension);

// A subject-side revocation must carry the post-quantum half of a bound-hybrid signature. A
// signed local input is refused as a whole: a signature stored on a local row is later trusted
// as verified, and no verifier of the row signature is available to the store yet.
void check_local_signatures(const records::LocalAttestationInput& input,
                            bool subject_side_revocation);

// The stored row of an unsigned local input; shared with the other backends.
using federation::rules::build_local_row;

}  // namespace fenra::store::memory
