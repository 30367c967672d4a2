#pragma once

// Identifiers in the UUID form (RFC 4122): fresh random ones (version 4) that attestation ids,
// seed ids and the like take, and name-based ones (version 5).
//
// Thread-safe: draws through fill_random, which is.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace fenra::crypto {

using UuidBytes = std::array<std::uint8_t, 16>;

// A version-4 UUID from fresh randomness: random apart from the version nibble (4) and the
// variant bits (10), in its 36-character lower-case hyphenated form. Throws as fill_random does.
std::string random_uuid_v4();

// The same UUID as its 16 bytes, for ids and nonces kept in binary or written another way.
UuidBytes random_uuid_v4_bytes();

// The name-based UUID of version 5 (SHA-1 over the namespace's 16 bytes and the name's bytes,
// version nibble 5, variant bits 10), as its 16 bytes.
UuidBytes name_uuid_v5(const UuidBytes& name_space, std::string_view name);

// 16 bytes in the 36-character lower-case hyphenated form (8-4-4-4-12), as given: no version or
// variant bits are set.
std::string uuid_text(std::span<const std::uint8_t, 16> bytes);

// A UUID in its hyphenated (36 characters), simple (32 hexadecimal digits), braced ("{...}"
// around the hyphenated form) or "urn:uuid:" (the prefix in either case) text form, digits of
// either case, as its 36-character lower-case hyphenated form. None when the text is none of
// them, with `reason` saying why: "invalid length {n}" (of the whole text), "invalid group
// separator at position {i}" or "invalid character".
std::optional<std::string> read_uuid_text(std::string_view text, std::string& reason);

}  // namespace fenra::crypto
