/*
 * Enforces the size cap on an envelope and computes the hash of an attestation row.
 */
#include "fenra/federation/rules/envelope_gate.hpp"

#include "fenra/codecs/row_hashes.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::rules {

void canonicalize_envelope(const base::json::Value& envelope) {
  const std::string bytes = records::canonical_envelope_bytes(envelope);
  // The cap applies to the canonical bytes, not to the text as received, and a size equal to the
  // cap passes.
  if (bytes.size() > kEnvelopeCanonicalCap) {
    throw records::FederationError(
        records::federation_error::EnvelopeTooLarge{bytes.size(), kEnvelopeCanonicalCap});
  }
}

std::string stable_attestation_row_hash(const records::Attestation& row) {
  // The envelope step works on a copy, so the caller's row stays as it was.
  records::Attestation copy = row;
  records::ensure_storage_stable_envelope(copy.attestation_envelope);
  return codecs::attestation_row_hash(copy);
}

}  // namespace fenra::federation::rules
