#include "fenra/federation/crossing/crossing_bytes.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/storage_stable_envelope.hpp"

namespace fenra::federation {
namespace {

using records::FederationError;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

CrossingBytes crossing_canonicalize(const base::json::Value& envelope) {
  CrossingBytes out;
  try {
    out.canonical = base::json::jcs_canonical_bytes(envelope);
  } catch (const base::json::JcsError& error) {
    throw FederationError::backend(std::string("crossing canonicalize: ") + error.what());
  }
  // The stored JSON column must hash to the content hash: the one storage-stability rule,
  // on a copy, since the caller's envelope is only read here.
  try {
    base::json::Value stable = envelope;
    records::ensure_storage_stable_envelope(stable);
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
