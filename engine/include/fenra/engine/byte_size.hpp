#pragma once

// Byte-size texts, the one syntax of every configured size (the cache budget, the disk-pressure
// thresholds): a decimal number with an optional fraction and an optional unit, b, kb, mb, gb,
// tb, pb (powers of 1000) or kib, mib, gib, tib, pib (powers of 1024), any letter case, blanks
// around both allowed. "1.5kb" is 1500; a product of 2^64 or more gives 2^64 - 1.

#include <cstdint>
#include <string_view>

namespace fenra::engine {

// The size in bytes, truncated toward zero. Throws EngineError kInvalidArgument
// "invalid byte size {text quoted}: {reason}", the reason one of "empty", "no numeric
// component", "numeric component not a number", "must be a finite non-negative number" or
// "unknown unit {unit quoted, lower-cased}".
std::uint64_t parse_byte_size(std::string_view text);

}  // namespace fenra::engine
