#pragma once

// Real hybrid members for the quorum tests: an Ed25519 and an ML-DSA-65 key pair made from a
// one-byte seed, the key record a directory would hold for them, and their shares over a
// membership-change envelope's RFC 8785 bytes. Shared with the store cases by repository path.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/crypto/ed25519.hpp"
#include "fenra/crypto/mldsa65.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/roster.hpp"
#include "fenra/records/threshold_member.hpp"

namespace fenra::federation::membership::test {

class HybridMember {
 public:
  HybridMember(std::string key_id, std::uint8_t seed)
      : key_id_(std::move(key_id)),
        ed_(crypto::ed25519_keypair_from_seed(seed_of(seed, 0x11))),
        pq_(crypto::mldsa65_keypair_from_seed(seed_of(seed, 0x5a))) {}

  const std::string& key_id() const { return key_id_; }
  std::string ed25519_public_base64() const { return base::base64_encode(ed_.public_key()); }
  std::string mldsa65_public_base64() const { return base::base64_encode(pq_.verifying_key()); }

  records::ThresholdMember pinned() const {
    return {key_id_, std::nullopt, ed25519_public_base64(), mldsa65_public_base64()};
  }

  // The bound hybrid share over `message`: ML-DSA-65 over message || Ed25519 signature.
  records::ThresholdSignature share(std::span<const std::uint8_t> message) const {
    const crypto::Ed25519Signature ed = ed_.sign(message);
    std::vector<std::uint8_t> bound(message.begin(), message.end());
    bound.insert(bound.end(), ed.begin(), ed.end());
    return {key_id_, base::base64_encode(ed),
            base::base64_encode(crypto::mldsa65_sign(pq_.signing_key(), bound))};
  }
  records::ThresholdSignature share(const std::string& message) const {
    return share(bytes(message));
  }
  // The share a member makes over the canonical bytes of `envelope`.
  records::ThresholdSignature cosign(const base::json::Value& envelope) const {
    return share(base::json::jcs_canonicalize(envelope));
  }

  static std::span<const std::uint8_t> bytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
  }

 private:
  static std::array<std::uint8_t, 32> seed_of(std::uint8_t seed, std::uint8_t salt) {
    std::array<std::uint8_t, 32> out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
      out[i] = static_cast<std::uint8_t>(seed * 31 + salt + i);
    }
    return out;
  }

  std::string key_id_;
  crypto::Ed25519KeyPair ed_;
  crypto::MlDsa65KeyPair pq_;
};

}  // namespace fenra::federation::membership::test
