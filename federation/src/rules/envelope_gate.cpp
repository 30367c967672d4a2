#include "fenra/federation/rules/envelope_gate.hpp"

#include <cstdint>
#include <span>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::rules {
namespace {

// The canonicalizer's own message already starts "jcs (rfc 8785): ".
std::string canonical_bytes(const base::json::Value& envelope) {
  try {
    return base::json::jcs_canonical_bytes(envelope);
  } catch (const base::json::JcsError& error) {
    throw records::FederationError::invalid_argument(
        std::string("envelope canonicalize: canonicalization byte-equivalence violated: ") +
        error.what());
  }
}

}  // namespace

void canonicalize_envelope(const base::json::Value& envelope) {
  const std::string bytes = canonical_bytes(envelope);
  if (bytes.size() > kEnvelopeCanonicalCap) {
    throw records::FederationError(
        records::federation_error::EnvelopeTooLarge{bytes.size(), kEnvelopeCanonicalCap});
  }
}

std::string envelope_content_hash(const base::json::Value& envelope) {
  const std::string bytes = canonical_bytes(envelope);
  return base::hex_encode(crypto::sha256(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
}

}  // namespace fenra::federation::rules
