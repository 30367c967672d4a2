#pragma once

// The rules of the local-tier attestation write and of content binding that do not depend on
// the store: which inputs the local tier refuses, the stored form of an unsigned local row, and
// whether an envelope binds a content digest. Every relational backend runs these before and
// after its own statements, with the same texts in the same order.
//
// Threads: none of these keep state; fresh_attestation_id draws from the process's random
// source.

#include <string>
#include <string_view>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/local_attestation.hpp"

namespace fenra::persist::store::postgres {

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

// Whether `envelope` binds the content `hash`: a custody:* envelope never does; an exact
// evidence_refs entry does; otherwise a content pointer (a direct member of the envelope, or an
// element of an array member, with a 64-digit hexadecimal content_sha256 and a community_key_id)
// naming the hash in any letter case does, and so does a malformed pointer, so that a malformed
// pointer never hides a row from the content's readers.
bool envelope_binds_content(const base::json::Value& envelope, std::string_view hash);

}  // namespace fenra::persist::store::postgres
