#pragma once

// A hybrid signature as the local signer produces it: the classical half over the message and
// the post-quantum half over the message followed by the classical signature, each tagged with
// its algorithm and carrying the public key that verifies it.

#include <array>
#include <cstdint>
#include <vector>

#include "fenra/crypto/algorithm.hpp"

namespace fenra::records {

using CryptoKind = std::array<std::uint8_t, 4>;

// "FEN1": the crypto kind of every hybrid signature this system makes.
inline constexpr CryptoKind kCryptoKindFen1 = {'F', 'E', 'N', '1'};

enum class HybridMode : std::uint8_t { ClassicalOnly, HybridRequired, PqcOnly };

struct TaggedClassicalSignature {
  crypto::ClassicalAlgorithm algorithm = crypto::ClassicalAlgorithm::Ed25519;
  std::vector<std::uint8_t> signature;
  std::vector<std::uint8_t> public_key;
  bool operator==(const TaggedClassicalSignature&) const = default;
};

struct TaggedPqcSignature {
  crypto::PqcAlgorithm algorithm = crypto::PqcAlgorithm::MlDsa65;
  std::vector<std::uint8_t> signature;
  std::vector<std::uint8_t> public_key;
  bool operator==(const TaggedPqcSignature&) const = default;
};

struct HybridSignature {
  CryptoKind crypto_kind = kCryptoKindFen1;
  TaggedClassicalSignature classical;
  TaggedPqcSignature pqc;
  HybridMode mode = HybridMode::HybridRequired;
  bool operator==(const HybridSignature&) const = default;
};

}  // namespace fenra::records
