#pragma once

// The signature gate of the federation tier for one signature over a signed body: the body's
// RFC 8785 bytes are hashed and verified as a bound hybrid (Ed25519, then ML-DSA-65 over the
// bytes followed by the Ed25519 signature) under the strict policy, against the keys the
// directory holds for the signer. Keys never come from the payload under test; the key record's
// validity window, roles and revocation are not consulted here.
//
// Threads: any; the only shared state touched is the directory's `lookup_public_key`.

#include <optional>
#include <string>
#include <string_view>

#include "fenra/base/json/value.hpp"

namespace fenra::records {
struct KeyRecord;
}

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::crossing {

// Returns the lower-case hex SHA-256 of the envelope's canonical bytes. Throws FederationError
// (FederationTierUnverified) with an empty attestation id, `attesting_key_id` as given and the
// reason of the first failing check: the canonical form, the key lookup (its error text and kind
// token), an unregistered key, or the hybrid verification (its text and code). An empty
// `scrub_signature_pqc` text is a present, malformed signature, not an absent one.
std::string verify_attestation_hybrid(const FederationDirectory& directory,
                                      std::string_view attesting_key_id,
                                      const base::json::Value& envelope,
                                      std::string_view scrub_signature_classical,
                                      std::optional<std::string_view> scrub_signature_pqc);

// The two halves of verify_attestation_hybrid, for a caller that checks several signatures over
// one envelope or already holds the signer's key record: the envelope's RFC 8785 bytes (refused
// as above), and the check of one signature over those bytes, which returns their content hash.
// `signer`, when given, is the directory's record of `attesting_key_id`, read by the caller in
// the same operation; the key is then not looked up again.
std::string attestation_canonical_bytes(std::string_view attesting_key_id,
                                        const base::json::Value& envelope);
std::string verify_attestation_hybrid_bytes(const FederationDirectory& directory,
                                            std::string_view attesting_key_id,
                                            const std::string& canonical,
                                            std::string_view scrub_signature_classical,
                                            std::optional<std::string_view> scrub_signature_pqc,
                                            const records::KeyRecord* signer = nullptr);

}  // namespace fenra::federation::crossing
