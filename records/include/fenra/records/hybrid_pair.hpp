#pragma once

// The bare check of one hybrid signature pair, the rule every hybrid verifier of the node
// applies: Ed25519 over the message M, and ML-DSA-65 (empty context) over M || the Ed25519
// signature, so that the post-quantum half is bound to the classical one and cannot be lifted
// onto another. Keys and signatures arrive decoded; one of the wrong length fails its half.
// Callers keep their own decoding, presence rules, refusal texts and error kinds: this says
// only which half, if any, did not verify.

#include <cstdint>
#include <span>

namespace fenra::records {

enum class HybridPairCheck : std::uint8_t { Verified, ClassicalFailed, PostQuantumFailed };

// Both halves, Ed25519 first; ML-DSA-65 runs only after the classical half verified.
HybridPairCheck check_hybrid_pair(std::span<const std::uint8_t> message,
                                  std::span<const std::uint8_t> ed25519_key,
                                  std::span<const std::uint8_t> ed25519_sig,
                                  std::span<const std::uint8_t> ml_dsa_65_key,
                                  std::span<const std::uint8_t> ml_dsa_65_sig);

// The bound post-quantum half alone, for a verifier that checked the classical half itself
// (with refusals of its own in between): ML-DSA-65 under `ml_dsa_65_key` over
// message || ed25519_sig.
bool bound_post_quantum_half_verifies(std::span<const std::uint8_t> message,
                                      std::span<const std::uint8_t> ed25519_sig,
                                      std::span<const std::uint8_t> ml_dsa_65_key,
                                      std::span<const std::uint8_t> ml_dsa_65_sig);

}  // namespace fenra::records
