#include "fenra/federation/crossing/crossing_bytes.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation {
namespace {

using records::FederationError;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The stored JSON column must hash to the content hash: its canonical bytes must read back
// into a value with the same canonical bytes, or a verifier re-canonicalizing the stored column
// would hash something other than what was signed.
void ensure_storage_stable_envelope(const std::string& bytes) {
  std::string again;
  try {
    again = base::json::jcs_canonical_bytes(base::json::parse(bytes));
  } catch (const base::Error& error) {
    throw FederationError::backend(std::string("envelope does not re-read: ") + error.what());
  }
  if (again != bytes) {
    throw FederationError::backend(
        "envelope re-reads to other canonical bytes; the stored column would not hash to the "
        "content hash");
  }
}

}  // namespace

CrossingBytes crossing_canonicalize(const base::json::Value& envelope) {
  CrossingBytes out;
  try {
    out.canonical = base::json::jcs_canonical_bytes(envelope);
  } catch (const base::json::JcsError& error) {
    throw FederationError::backend(std::string("crossing canonicalize: ") + error.what());
  }
  try {
    ensure_storage_stable_envelope(out.canonical);
  } catch (const FederationError& error) {
    throw FederationError::backend(std::string("crossing canonicalize at rest: ") + error.what());
  }
  out.sha256_hex = base::hex_encode(crypto::sha256(bytes_of(out.canonical)));
  return out;
}

base::Instant truncate_to_millis(base::Instant instant) {
  instant.nanos -= instant.nanos % 1'000'000;
  return instant;
}

std::string format_rfc3339_millis(base::Instant instant) {
  // The codec writer prints 0, 3, 6 or 9 fraction digits; a millisecond instant gives 0 or 3.
  std::string text = base::format_rfc3339(truncate_to_millis(instant));
  if (instant.nanos < 1'000'000) text.insert(text.size() - 1, ".000");
  return text;
}

}  // namespace fenra::federation
