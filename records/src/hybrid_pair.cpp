/*
 * Checks a message against a classical and a post-quantum signature and reports which half failed.
 * Ed25519 runs first over the message alone; ML-DSA-65 then runs over the message followed by the
 * Ed25519 signature, so a post-quantum signature made beside one classical signature does not
 * verify beside a different one.
 */
#include "fenra/records/hybrid_pair.hpp"

#include <vector>

#include "fenra/crypto/ed25519.hpp"
#include "fenra/crypto/mldsa65.hpp"

namespace fenra::records {

HybridPairCheck check_hybrid_pair(std::span<const std::uint8_t> message,
                                  std::span<const std::uint8_t> ed25519_key,
                                  std::span<const std::uint8_t> ed25519_sig,
                                  std::span<const std::uint8_t> ml_dsa_65_key,
                                  std::span<const std::uint8_t> ml_dsa_65_sig) {
  if (!crypto::ed25519_verify(ed25519_key, message, ed25519_sig)) {
    return HybridPairCheck::ClassicalFailed;
  }
  if (!bound_post_quantum_half_verifies(message, ed25519_sig, ml_dsa_65_key, ml_dsa_65_sig)) {
    return HybridPairCheck::PostQuantumFailed;
  }
  return HybridPairCheck::Verified;
}

bool bound_post_quantum_half_verifies(std::span<const std::uint8_t> message,
                                      std::span<const std::uint8_t> ed25519_sig,
                                      std::span<const std::uint8_t> ml_dsa_65_key,
                                      std::span<const std::uint8_t> ml_dsa_65_sig) {
  // The fixed-extent span formed below needs exactly this many bytes, so a key of another length,
  // empty included, gives false first.
  if (ml_dsa_65_key.size() != crypto::kMlDsa65VerifyingKeyBytes) return false;
  std::vector<std::uint8_t> bound;
  bound.reserve(message.size() + ed25519_sig.size());
  // Order matters: a 100-byte message and a 64-byte signature give 164 bytes, message first, and
  // the signer must have joined them alike.
  bound.insert(bound.end(), message.begin(), message.end());
  bound.insert(bound.end(), ed25519_sig.begin(), ed25519_sig.end());
  return crypto::mldsa65_verify(std::span<const std::uint8_t, crypto::kMlDsa65VerifyingKeyBytes>(
                                    ml_dsa_65_key.data(), crypto::kMlDsa65VerifyingKeyBytes),
                                bound, ml_dsa_65_sig);
}

}  // namespace fenra::records
