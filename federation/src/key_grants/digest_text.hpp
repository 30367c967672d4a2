#pragma once

// The blob digest as a content axis carries it: 64 hexadecimal digits of either case.

#include <optional>
#include <string_view>

#include "fenra/federation/blob_storage.hpp"

namespace fenra::federation::key_grants {

// The 32 bytes of `text`, or none when it is not exactly 64 hexadecimal digits.
inline std::optional<BlobHash> decode_digest_text(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  BlobHash out{};
  for (std::size_t i = 0; i < 32; ++i) {
    const int high = nibble(text[2 * i]);
    const int low = nibble(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return out;
}

}  // namespace fenra::federation::key_grants
