#pragma once

// The policy a directory judges hardware custody evidence against: which hardware types and
// custody tiers it accepts, how old a nonce may be, and the roots that attestation chains must
// lead to. Each store holds one as a shared, immutable value and hands out new references to
// it; a policy change swaps the reference, so a check always reads one policy whole.

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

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

  bool operator==(const HardwareAttestationPolicy&) const = default;
};

// The policy as the directory's `attestation_roots` accessor hands it out. A distinct complete
// type (rather than an alias) so code that only names it can keep forward-declaring it.
struct AttestationRoots : HardwareAttestationPolicy {};

}  // namespace fenra::records
