#pragma once

// Fresh random identifiers in the UUID form (RFC 4122 version 4) that attestation ids, seed ids
// and the like take.
//
// Thread-safe: draws through fill_random, which is.

#include <string>

namespace fenra::crypto {

// A version-4 UUID from fresh randomness: random apart from the version nibble (4) and the
// variant bits (10), in its 36-character lower-case hyphenated form. Throws as fill_random does.
std::string random_uuid_v4();

}  // namespace fenra::crypto
