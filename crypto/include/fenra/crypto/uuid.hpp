#pragma once

// Fresh random identifiers in the UUID form (RFC 4122 version 4) that attestation ids, seed ids
// and the like take.
//
// Thread-safe: draws through fill_random, which is.

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace fenra::crypto {

using UuidBytes = std::array<std::uint8_t, 16>;

// A version-4 UUID from fresh randomness: random apart from the version nibble (4) and the
// variant bits (10), in its 36-character lower-case hyphenated form. Throws as fill_random does.
std::string random_uuid_v4();

// The same UUID as its 16 bytes, for ids and nonces kept in binary or written another way.
UuidBytes random_uuid_v4_bytes();

// 16 bytes in the 36-character lower-case hyphenated form (8-4-4-4-12), as given: no version or
// variant bits are set.
std::string uuid_text(std::span<const std::uint8_t, 16> bytes);

}  // namespace fenra::crypto
