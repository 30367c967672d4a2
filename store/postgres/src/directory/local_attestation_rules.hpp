#pragma once

// The rules of the local-tier attestation write on PostgreSQL that do not depend on the store:
// which inputs the local tier refuses and the stored form of an unsigned local row (built by the
// shared federation::rules::build_local_row).
//
// Threads: no state; a fresh row id draws from the process's random source.

#include <string>
#include <string_view>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/local_attestation.hpp"

namespace fenra::store::postgres {

// A version-4 UUID in its 36-character lower-case hyphenated form.
std::string fresh_attestation_id();

// The refusals of the local tier before anything is read, in order: the envelope's dimension,
// the "self" cohort scope, the capacity:* exclusion, a subject-side revocation without a
// signature, and any signature at all (this build cannot verify one, so a signed input is
// refused rather than stored unchecked). Returns the dimension. Throws FederationError (invalid
// argument).
std::string check_local_attestation_input(const records::LocalAttestationInput& input);

// The stored row of an unsigned local input read at `now`: the attester is its own scrub key,
// the scrub instant is the asserted instant, no post-quantum completion, no content hash, tier
// "local", and the row hash computed over all of it.
records::Attestation local_attestation_row(const records::LocalAttestationInput& input,
                                           base::Instant now);

}  // namespace fenra::store::postgres
