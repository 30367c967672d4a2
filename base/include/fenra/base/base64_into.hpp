#pragma once

// base64 text written into memory its caller sized: a door that hands a large body back as text
// writes it once, where it will be read from, with no zeroed string and no copy after.

#include <cstddef>
#include <cstdint>
#include <span>

#include "fenra/base/encoding.hpp"

namespace fenra::base {

// The length of base64_encode's text of `size` bytes.
std::size_t base64_encoded_size(std::size_t size, Base64Padding padding = Base64Padding::kPadded);

// base64_encode's text written into `out`, which holds exactly base64_encoded_size(bytes.size())
// chars (otherwise EncodingError InvalidLength, nothing written). The text may be written over
// its own source: `bytes` may lie inside the memory `out` starts, provided it begins at least
// base64_in_place_lead(bytes.size()) bytes after `out`; each step reads its source before it
// writes, and the writes never catch up with the reads.
void base64_encode_into(std::span<const std::uint8_t> bytes, std::span<char> out,
                        Base64Alphabet alphabet = Base64Alphabet::kStandard,
                        Base64Padding padding = Base64Padding::kPadded);
std::size_t base64_in_place_lead(std::size_t size);

}  // namespace fenra::base
