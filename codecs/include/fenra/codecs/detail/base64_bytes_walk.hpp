/*
 * Carries byte vectors through JSON as base64 strings: reading decodes the source's string, and
 * writing appends the encoded bytes as a JSON string.
 */
#pragma once

// Reader and writer of Base64Bytes (base64_bytes.hpp). Included only by codec sources.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/base64_bytes.hpp"

namespace fenra::codecs {

template <typename Src>
std::vector<std::uint8_t> read_kind(Src& src, Base64Bytes) {
  const std::string_view text = src.read_string_view("a base64 string");
  // A decoding failure becomes the source's own refusal, with the decoder's reason kept in
  // brackets at its end.
  try {
    return base::base64_decode(text);
  } catch (const base::Error& error) {
    throw src.error(std::string("invalid value: not canonical base64 (") + error.what() + ")");
  }
}

inline void write_kind(std::string& out, Base64Bytes, const std::vector<std::uint8_t>& bytes) {
  base::json::write_string(base::base64_encode(std::span<const std::uint8_t>(bytes)), out);
}

}  // namespace fenra::codecs
