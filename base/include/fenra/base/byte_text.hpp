#pragma once

// Byte-for-byte copies between text and byte buffers as one memory copy. The iterator-pair
// constructors between char and std::uint8_t containers copy one byte at a time (the standard
// library takes its memory-copy path only between the same element types), several times
// slower on the megabyte bodies that chunks, envelopes and downloads carry.

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fenra::base {

inline std::vector<std::uint8_t> bytes_of(std::string_view text) {
  std::vector<std::uint8_t> out(text.size());
  if (!text.empty()) std::memcpy(out.data(), text.data(), text.size());
  return out;
}

inline std::string text_of(std::span<const std::uint8_t> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace fenra::base
