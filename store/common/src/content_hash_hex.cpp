/*
 * Decodes the hex text of an original content hash and reports bad hex as an invalid-argument
 * FederationError.
 */
#include "fenra/store/common/content_hash_hex.hpp"

#include <string>

#include "fenra/base/encoding.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::store {

std::vector<std::uint8_t> decode_original_content_hash(std::string_view hex) {
  try {
    // The number of decoded bytes is not checked here.
    return base::hex_decode(hex);
  } catch (const base::EncodingError& error) {
    throw records::FederationError::invalid_argument(std::string("original_content_hash hex: ") +
                                                     error.what());
  }
}

}  // namespace fenra::store
