#pragma once

// Buffer-to-buffer bzip2 for resource data; the library's header stays in bzip2.cpp.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace bravindle::resource_bzip2 {

// One call at block size 9 into len + len / 100 + 601 bytes; none when the compressor fails.
std::optional<std::vector<std::uint8_t>> compress(std::span<const std::uint8_t> data);

// Tries an output buffer of `first_capacity` bytes, then 2, 4 and 8 times that; none when the
// stream is malformed or its output does not fit the largest.
std::optional<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> data,
                                                    std::size_t first_capacity);

}  // namespace bravindle::resource_bzip2
