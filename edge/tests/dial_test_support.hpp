// Fixtures of the dial tests: transport public keys with a real Ed25519 half, and a key source
// the test fills by key id.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "fenra/crypto/ed25519.hpp"
#include "transport/dial_candidates.hpp"

namespace fenra::edge::testing {

// X25519 half filled with the seed (carried, never checked by the dial code), Ed25519 half the
// public key of the seed.
inline std::array<std::uint8_t, 64> transport_key(std::uint8_t seed) {
  std::array<std::uint8_t, 32> s{};
  s.fill(seed);
  const auto pair = crypto::ed25519_keypair_from_seed(s);
  std::array<std::uint8_t, 64> key{};
  key.fill(seed);
  std::copy(pair.public_key().begin(), pair.public_key().end(), key.begin() + 32);
  return key;
}

struct MapKeySource final : transport::PeerKeySource {
  std::map<std::string, std::array<std::uint8_t, 64>, std::less<>> transport;
  std::map<std::string, std::array<std::uint8_t, 32>, std::less<>> federation;
  std::optional<std::array<std::uint8_t, 64>> transport_public_key_of(
      std::string_view key_id) const override {
    const auto it = transport.find(key_id);
    return it == transport.end() ? std::nullopt : std::optional(it->second);
  }
  std::optional<std::array<std::uint8_t, 32>> federation_ed25519_key(
      std::string_view key_id) const override {
    const auto it = federation.find(key_id);
    return it == federation.end() ? std::nullopt : std::optional(it->second);
  }
};

}  // namespace fenra::edge::testing
