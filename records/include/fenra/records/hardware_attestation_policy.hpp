#pragma once

// The policy a directory judges hardware custody evidence against: which hardware types and
// custody tiers it accepts, how old a nonce may be, and the roots that attestation chains must
// lead to. Each store holds one as a shared, immutable value and hands out new references to
// it; a policy change swaps the reference, so a check always reads one policy whole.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/keyring/types.hpp"

namespace fenra::records {

struct HardwareAttestationPolicy {
  // An accord holder whose evidence names another hardware type is refused.
  std::set<keyring::HardwareType> accepted_hardware_types;
  // Evidence whose nonce was captured longer ago than this is refused as stale.
  std::chrono::nanoseconds max_nonce_age{0};
  // Custody evidence naming another tier is refused.
  std::set<std::string> accepted_custody_tiers;
  // DER of the root a YubiKey PIV attestation chain must lead to.
  keyring::Bytes yubico_root_der;
  // DER certificates an Android key attestation chain must lead to; with none, Android chains
  // are refused.
  std::vector<keyring::Bytes> android_root_ders;

  // The structural custody check of a record's evidence: the class a platform attestation
  // earns (accepted, with the fields its platform must carry), the generation attestation's
  // binding to `key_id`, its tier and its certificates against their signed commitments (it
  // earns no class here), the Android generation chain walked against `ed25519_key`, and the
  // test marker always refused. No signature or chain to a root is judged for the first two
  // forms. `ed25519_key` is absent when the record's key does not decode to 32 bytes.
  // Throws FederationError (AccordHolderRequiresAttestationEvidence, HardwareTypeNotAccepted,
  // AttestationEvidenceIncomplete).
  std::optional<keyring::HardwareType> check_structure(
      std::string_view key_id, const std::optional<std::array<std::uint8_t, 32>>& ed25519_key,
      const std::optional<base::json::Value>& evidence) const;
  // check_structure, then, for a platform attestation, its nonce no older than
  // max_nonce_age at `now` (a capture in the future is fresh). Throws as check_structure, and
  // AttestationEvidenceStale.
  void check(std::string_view key_id,
             const std::optional<std::array<std::uint8_t, 32>>& ed25519_key,
             const std::optional<base::json::Value>& evidence, const base::Instant& now) const;

  bool operator==(const HardwareAttestationPolicy&) const = default;
};

// The policy as the directory's `attestation_roots` accessor hands it out. A distinct complete
// type (rather than an alias) so code that only names it can keep forward-declaring it.
struct AttestationRoots : HardwareAttestationPolicy {};

}  // namespace fenra::records
