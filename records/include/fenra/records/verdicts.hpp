#pragma once

// The directory's answers about trust: how a hybrid signature verified, whether a peer may carry
// this node's relay traffic, whether a key reaches another through scoped delegations, and the
// word sets of the trust-root and score verdicts. Computed by the verification, trust-root,
// delegation and score components; these types only carry them.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "fenra/base/instant.hpp"

namespace fenra::records {

// A span of time; `nanos` stays below one second.
struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
  bool operator==(const Duration&) const = default;
};

// Both the Ed25519 and the ML-DSA-65 signature verified.
struct HybridVerified {
  bool operator==(const HybridVerified&) const = default;
};
// The Ed25519 signature verified and the ML-DSA-65 half is still pending, which the policy
// tolerates at this row age (echoed when the caller supplied it).
struct Ed25519VerifiedHybridPending {
  std::optional<Duration> row_age;
  bool operator==(const Ed25519VerifiedHybridPending&) const = default;
};
// The Ed25519 signature verified and the policy allows the classical signature alone.
struct Ed25519VerifiedFallback {
  bool operator==(const Ed25519VerifiedFallback&) const = default;
};
// The wire form of a verification outcome, as directory results carry it (the verification
// itself returns the VerifyOutcome of hybrid_verify.hpp).
using HybridVerifyOutcome =
    std::variant<HybridVerified, Ed25519VerifiedHybridPending, Ed25519VerifiedFallback>;

// The answer of a verification through the directory: the outcome, or the failure's text. A
// failed verification is an answer, not a failed call.
struct VerifyOk {
  HybridVerifyOutcome value;
  bool operator==(const VerifyOk&) const = default;
};
struct VerifyErr {
  std::string value;
  bool operator==(const VerifyErr&) const = default;
};
using HybridVerifyResult = std::variant<VerifyOk, VerifyErr>;

enum class ConferralPlane : std::uint8_t { Delegation, AccordCoScrub, FamilyQuorum };

// Whether a peer may carry this node's relay traffic. Fail-closed: any failure to resolve the
// verdict gives `eligible` false. Callers cache `eligible` and `valid_until` per peer and drop
// the entry when a revocation names the peer or `via_root`.
struct TransitEligibility {
  bool eligible = false;
  std::optional<base::Instant> valid_until;  // none: holds until a withdrawal
  std::optional<std::string> via_root;       // the root both sides validly trust

  bool operator==(const TransitEligibility&) const = default;
};

enum class DepthOutcome : std::uint8_t { within_cap, beyond_cap_self_verify };

// Whether an issuing key reaches a target through delegations that all carry a required scope.
enum class Reachability : std::uint8_t {
  Reachable,
  RetractedAtRoot,
  MissingScope,
  SignerUnreached,
  SubstrateUnavailable,
  NoTrustRoots,
  BeyondDepthCap,  // too deep to confer; distinct from SignerUnreached
};

// Green until 90 days after the root's last drill, Yellow until 180, then Red; Red also for a
// root never drilled. Shown to people; a verdict's validity does not depend on it.
enum class DrillFreshness : std::uint8_t { Green, Yellow, Red };
enum class RootKind : std::uint8_t { Key, Family, Community };
enum class VerdictBand : std::uint8_t {
  Refuted,
  Contested,
  Weak,
  Supported,
  WellEstablished,
  InsufficientWitnesses,
};
enum class WitnessDiversity : std::uint8_t { established, not_established };
enum class PqcSignatureAlgorithm : std::uint8_t {
  MlDsa44,
  MlDsa65,
  MlDsa87,
  SlhDsaSha2_128s,
  SlhDsaSha2_256s,
};

}  // namespace fenra::records
