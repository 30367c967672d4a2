/*
 * Checks a hybrid signature, one classical part and one ML-DSA-65 part, over the canonical JSON
 * bytes of an envelope and returns the SHA-256 of those bytes in hex. The envelope entry point
 * canonicalizes once and passes the string to the bytes entry point, which hashes it, settles
 * which key record to use and runs the verifier under the strict policy. Canonicalization, lookup
 * and verification errors caught here become one FederationTierUnverified error whose text names
 * the failed step.
 */
#include "crossing/attestation_hybrid.hpp"

#include <cstdint>
#include <span>
#include <utility>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/hybrid_verify.hpp"
#include "fenra/records/key_record.hpp"

namespace fenra::federation::crossing {
namespace {

using records::FederationError;

// Being noreturn lets attestation_canonical_bytes end in its catch block without a return value.
[[noreturn]] void refuse(std::string_view attesting_key_id, std::string reason) {
  throw FederationError(records::federation_error::FederationTierUnverified{
      "", std::string(attesting_key_id), std::move(reason)});
}

// The span borrows the string's storage, so the string must outlive it.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::string attestation_canonical_bytes(std::string_view attesting_key_id,
                                        const base::json::Value& envelope) {
  try {
    return base::json::jcs_canonical_bytes(envelope);
  } catch (const base::json::JcsError& error) {
    refuse(attesting_key_id,
           std::string("attestation_envelope canonicalize: canonicalization byte-equivalence "
                       "violated: ") +
               error.what());
  }
}

std::string verify_attestation_hybrid_bytes(const FederationDirectory& directory,
                                            std::string_view attesting_key_id,
                                            const std::string& canonical,
                                            std::string_view scrub_signature_classical,
                                            std::optional<std::string_view> scrub_signature_pqc,
                                            const records::KeyRecord* signer) {
  // The hash is taken before verification but reaches the caller only if nothing below throws.
  std::string content_hash = base::hex_encode(crypto::sha256(bytes_of(canonical)));

  // Declared outside the branch because signer may point into it until the function ends.
  std::optional<records::KeyRecord> looked_up;
  // A record supplied by the caller is used as it is and saves the directory read; it must belong
  // to attesting_key_id.
  if (signer == nullptr) {
    try {
      looked_up = directory.lookup_public_key(attesting_key_id);
    } catch (const FederationError& error) {
      refuse(attesting_key_id, "attester lookup_public_key: " + std::string(error.what()) + " (" +
                                   std::string(error.kind_token()) + ")");
    }
    if (!looked_up) {
      refuse(attesting_key_id,
             "attesting_key_id " + std::string(attesting_key_id) +
                 " is not registered \u2014 no pubkeys to verify the bound-hybrid signature "
                 "against");
    }
    signer = &*looked_up;
  }

  std::optional<std::string_view> mldsa_pubkey;
  // A record without an ML-DSA-65 key still goes to the verifier with this left empty, so the
  // strict policy decides the outcome there.
  if (signer->pubkey_ml_dsa_65_base64) mldsa_pubkey = *signer->pubkey_ml_dsa_65_base64;
  // The returned value is dropped, so success here simply means that no exception arrived.
  try {
    (void)records::verify_hybrid_signature(
        bytes_of(canonical), scrub_signature_classical, scrub_signature_pqc,
        signer->pubkey_ed25519_base64, mldsa_pubkey, records::HybridPolicy::strict(), std::nullopt);
  } catch (const records::HybridVerifyError& error) {
    refuse(attesting_key_id,
           "hybrid-verify: " + std::string(error.what()) + " (" + std::string(error.code()) + ")");
  }
  return content_hash;
}

std::string verify_attestation_hybrid(const FederationDirectory& directory,
                                      std::string_view attesting_key_id,
                                      const base::json::Value& envelope,
                                      std::string_view scrub_signature_classical,
                                      std::optional<std::string_view> scrub_signature_pqc) {
  // One canonical form serves both the hash and the signature check.
  return verify_attestation_hybrid_bytes(directory, attesting_key_id,
                                         attestation_canonical_bytes(attesting_key_id, envelope),
                                         scrub_signature_classical, scrub_signature_pqc);
}

}  // namespace fenra::federation::crossing
