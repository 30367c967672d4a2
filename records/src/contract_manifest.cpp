/*
 * Fingerprints a JSON manifest as the hex SHA-256 of its JCS canonical bytes, so member order and
 * spacing do not change the digest.
 */
#include "fenra/records/contract_manifest.hpp"

#include <cstdint>
#include <span>
#include <stdexcept>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/crypto/hash.hpp"

namespace fenra::records {

std::string contract_manifest_digest(const base::json::Value& manifest,
                                     std::string_view invariant) {
  std::string canonical;
  try {
    canonical = base::json::jcs_canonical_bytes(manifest);
  } catch (const base::json::JcsError& error) {
    // Reported as a logic error, with the caller's invariant text in front to show which
    // expectation failed.
    throw std::logic_error(std::string(invariant) + ": " + error.what());
  }
  return base::hex_encode(crypto::sha256(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(canonical.data()), canonical.size())));
}

}  // namespace fenra::records
