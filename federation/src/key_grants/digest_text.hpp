#pragma once

// The blob digest as a content axis carries it: 64 hexadecimal digits of either case.

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/federation/blob_storage.hpp"

namespace fenra::federation::key_grants {

// The 32 bytes of `text`, or none when it is not exactly 64 hexadecimal digits.
inline std::optional<BlobHash> decode_digest_text(std::string_view text) {
  BlobHash out{};
  if (text.size() != 2 * out.size()) return std::nullopt;
  try {
    const std::vector<std::uint8_t> bytes = base::hex_decode(text);
    std::copy(bytes.begin(), bytes.end(), out.begin());
  } catch (const base::EncodingError&) {
    return std::nullopt;
  }
  return out;
}

}  // namespace fenra::federation::key_grants
