#pragma once

// The one decoder of a record's hexadecimal original_content_hash for the key-record and
// attestation writes of both stores, so that every write refuses a bad text with the same
// error before any statement runs.
//
// Threads: a pure function.

#include <cstdint>
#include <string_view>
#include <vector>

namespace fenra::store {

// The bytes `hex` spells. Text that is not hexadecimal fails with FederationError invalid
// argument "original_content_hash hex: {decoder's message}".
std::vector<std::uint8_t> decode_original_content_hash(std::string_view hex);

}  // namespace fenra::store
