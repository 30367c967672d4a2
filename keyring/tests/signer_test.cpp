/*
 * Checks the attestation_with_challenge that HardwareSigner supplies to signers that do not
 * override it. It must call the signer's own attestation() once per request, give the same
 * evidence whatever the challenge holds, and let an error through unchanged. FakeSigner fills in
 * the rest of the interface with fixed values.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/keyring/error.hpp"
#include "fenra/keyring/hardware_signer.hpp"

namespace fenra::keyring {
namespace {

// A signer that keeps the interface's default attestation_with_challenge and counts how often
// its own attestation() runs; it fails that call when `failure` is set.
class FakeSigner final : public HardwareSigner {
 public:
  explicit FakeSigner(std::optional<KeyringError> failure = std::nullopt)
      : failure_(std::move(failure)) {}

  ClassicalAlgorithm algorithm() const override { return ClassicalAlgorithm::Ed25519; }
  HardwareType hardware_type() const override { return HardwareType::SoftwareOnly; }
  // 32 bytes here and 64 in sign() are the Ed25519 key and signature sizes, in line with
  // algorithm().
  Bytes public_key() const override { return Bytes(32, 0x11); }
  Bytes sign(std::span<const std::uint8_t>) const override { return Bytes(64, 0x22); }
  PlatformAttestation attestation() const override {
    // Counted before the possible throw, so the failing test still sees its one call.
    ++attestation_calls_;
    // Throws a copy, so the stored error is still there for a later call.
    if (failure_) throw *failure_;
    return SoftwareAttestation{"fake-derivation", "memory", "SOFTWARE_ONLY: fake"};
  }
  void generate_key(const KeyGenOptions&) const override {}
  bool has_key(std::string_view alias) const override { return alias == key_id(); }
  void delete_key(std::string_view) const override {}
  std::string_view key_id() const noexcept override { return "fake"; }
  StorageDescriptor storage_descriptor() const override { return {StorageDescriptor::InMemory{}}; }

  int attestation_calls() const { return attestation_calls_; }

 private:
  std::optional<KeyringError> failure_;
  // Mutable because attestation() is const in the interface but has to count.
  mutable std::atomic<int> attestation_calls_{0};
};

TEST(HardwareSigner, DefaultChallengeAttestationIsTheSignersOwnWhateverTheChallenge) {
  FakeSigner signer;
  const HardwareSigner& base = signer;
  const PlatformAttestation expected =
      SoftwareAttestation{"fake-derivation", "memory", "SOFTWARE_ONLY: fake"};
  const std::vector<std::uint8_t> challenge{0x00, 0x01, 0xfe, 0xff};

  EXPECT_EQ(base.attestation_with_challenge({}), expected);
  EXPECT_EQ(base.attestation_with_challenge(challenge), expected);
  EXPECT_EQ(base.attestation_with_challenge(Bytes(1024, 0xaa)), expected);
  // Three requests, three runs: the evidence is not cached between challenges.
  EXPECT_EQ(signer.attestation_calls(), 3);
}

TEST(HardwareSigner, DefaultChallengeAttestationPassesTheAttestationErrorThrough) {
  FakeSigner signer(KeyringError::attestation_failed("device gone"));
  const std::vector<std::uint8_t> challenge{1, 2, 3};
  try {
    (void)signer.attestation_with_challenge(challenge);
    FAIL() << "expected a KeyringError";
  } catch (const KeyringError& e) {
    EXPECT_EQ(e.kind(), KeyringError::Kind::AttestationFailed);
    EXPECT_STREQ(e.what(), "Attestation failed: device gone");
  }
  // Exactly one run shows that the default does not retry after an error.
  EXPECT_EQ(signer.attestation_calls(), 1);
}

}  // namespace
}  // namespace fenra::keyring
