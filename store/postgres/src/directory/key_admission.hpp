#pragma once

// The checks a key record passes before any store writes it, in their order, for every
// relational backend: the envelope as it will be stored, its roles merged into the record, the
// Ed25519 key, the identity-type roles, custody evidence, the consent-role token, the role
// admissions (read through `directory`), the recomputed row hash, the content hash's hexadecimal
// and the "hybrid" algorithm. Nothing here touches a table of its own.
//
// Threads: the caller's; the role admissions read through `directory` synchronously.

#include <cstdint>
#include <vector>

#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/key_record.hpp"

namespace fenra::store::postgres {

// Rewrites `record` into the form that is stored (envelope, merged roles, row hash) and returns
// the digest bytes of its original_content_hash. Throws FederationError: the refusals of the
// record rules and admissions, invalid argument "original_content_hash hex: {}" and
// "algorithm must be 'hybrid' (got '{}')".
std::vector<std::uint8_t> admit_key_record(const federation::FederationDirectory& directory,
                                           records::KeyRecord& record);

}  // namespace fenra::store::postgres
