/*
 * Gives the hex SHA-256 of a base64 key's raw bytes, after trimming surrounding white space.
 * Undecodable text, or any length other than 32 bytes, yields nullopt instead of an exception.
 */
#include "fenra/store/common/stored_key_digest.hpp"

#include <cstdint>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/text.hpp"
#include "fenra/crypto/hash.hpp"

namespace fenra::store {

std::optional<std::string> stored_key_digest(std::string_view pubkey_base64) {
  std::vector<std::uint8_t> raw;
  try {
    raw = base::base64_decode(base::trim_unicode_white(pubkey_base64));
  } catch (const base::EncodingError&) {
    return std::nullopt;
  }
  if (raw.size() != 32) return std::nullopt;
  return base::hex_encode(crypto::sha256(raw));
}

}  // namespace fenra::store
