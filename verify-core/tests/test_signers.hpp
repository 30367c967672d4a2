/*
 * Lets tests drive signing code without a device, using a key that depends on one seed byte and is
 * therefore the same in each run. A test builds a ScriptedHardware, assigns its public fields and
 * passes it on as a keyring::HardwareSigner; the overrides read those fields at each call, so a
 * change takes effect at once.
 */
#pragma once

// Key holders for the signer tests: a real Ed25519 key behind the HardwareSigner interface whose
// reported algorithm and failures a test sets, and helpers over the committed signer vectors.

#include <array>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/crypto/ed25519.hpp"
#include "fenra/keyring/error.hpp"
#include "fenra/keyring/hardware_signer.hpp"

namespace fenra::verify::test {

// The span borrows the text's memory, so the string behind it must outlive the span.
inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Bytes count up from `first` and wrap at 256: 0x60 gives 60..7f, while 250 gives 250..255 and
// then 0..25.
inline std::array<std::uint8_t, 32> seed_of(std::uint8_t first) {
  std::array<std::uint8_t, 32> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(first + i);
  return seed;
}

class ScriptedHardware final : public keyring::HardwareSigner {
 public:
  explicit ScriptedHardware(std::uint8_t seed_first = 1)
      : key_(crypto::ed25519_keypair_from_seed(seed_of(seed_first))) {}

  // Changes the report alone: sign() still makes an Ed25519 signature whatever is set here.
  keyring::ClassicalAlgorithm reported = keyring::ClassicalAlgorithm::Ed25519;
  // Throwing copies the stored error and leaves it set, so later calls fail too until the test
  // resets it.
  std::optional<keyring::KeyringError> public_key_failure;
  std::optional<keyring::KeyringError> sign_failure;

  keyring::ClassicalAlgorithm algorithm() const override { return reported; }
  keyring::HardwareType hardware_type() const override {
    return keyring::HardwareType::ExternalSecureElement;
  }
  keyring::Bytes public_key() const override {
    if (public_key_failure) throw *public_key_failure;
    return {key_.public_key().begin(), key_.public_key().end()};
  }
  keyring::Bytes sign(std::span<const std::uint8_t> message) const override {
    if (sign_failure) throw *sign_failure;
    const auto signature = key_.sign(message);
    return {signature.begin(), signature.end()};
  }
  keyring::PlatformAttestation attestation() const override {
    return keyring::SoftwareAttestation{"scripted", "memory", "SOFTWARE_ONLY: scripted"};
  }
  void generate_key(const keyring::KeyGenOptions&) const override {}
  bool has_key(std::string_view) const override { return true; }
  void delete_key(std::string_view) const override {}
  std::string_view key_id() const noexcept override { return "scripted-hw"; }
  keyring::StorageDescriptor storage_descriptor() const override {
    return {keyring::StorageDescriptor::InMemory{}};
  }

 private:
  crypto::Ed25519KeyPair key_;
};

inline base::json::Value read_vector_file(const std::string& name) {
  // FENRA_TEST_DATA_DIR must be a string literal, because it is joined to "/vectors/" by literal
  // concatenation.
  std::ifstream file(std::string(FENRA_TEST_DATA_DIR "/vectors/") + name, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return base::json::parse(text.str());
}

}  // namespace fenra::verify::test
