#pragma once

// The federation directory of the HTTPS peer-check targets: one key under the id given,
// the Ed25519 key of seed 01..01. Nothing else is asked of it.

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fenra/crypto/ed25519.hpp"
#include "fenra/edge/directory_verifier.hpp"

class OneKeyDirectory final : public fenra::edge::DirectoryVerifier {
 public:
  explicit OneKeyDirectory(std::string key_id) : key_id_(std::move(key_id)) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(1);
    key_ = fenra::crypto::ed25519_keypair_from_seed(seed).public_key();
  }
  fenra::records::VerifyOutcome verify_hybrid_via_directory(
      std::span<const std::uint8_t>, std::string_view, std::string_view,
      std::optional<std::string_view>, fenra::records::HybridPolicy,
      std::optional<std::chrono::nanoseconds>) const override {
    std::abort();  // peer checks never verify envelopes
  }
  std::vector<fenra::edge::AccordHolderKey> list_accord_holders() const override { return {}; }
  std::optional<std::array<std::uint8_t, 32>> lookup_public_key(
      std::string_view key_id) const override {
    if (key_id == key_id_) return key_;
    return std::nullopt;
  }

 private:
  std::string key_id_;
  std::array<std::uint8_t, 32> key_{};
};
