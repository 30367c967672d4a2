#pragma once

// Shared pieces of the records tests: the committed vector file, deterministic key pairs that
// make hybrid signatures through the primitives directly (independently of LocalSigner), a
// directory double and signer doubles whose answers and failures are set per test.

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/json/value.hpp"
#include "fenra/crypto/ed25519.hpp"
#include "fenra/crypto/mldsa65.hpp"
#include "fenra/keyring/error.hpp"
#include "fenra/keyring/hardware_signer.hpp"
#include "fenra/keyring/pqc_signer.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/public_key_lookup.hpp"

namespace fenra::records::test {

inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
std::vector<std::uint8_t> unhex(std::string_view hex);

// records/tests/vectors/records.json, parsed once.
const base::json::Value& vectors();
const std::string& vector_string(const base::json::Value& object, std::string_view key);

// Runs `f`, which must throw E, and returns the exception.
template <class E, class F>
E expect_throw(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e;
  }
  throw std::logic_error("expected exception was not thrown");
}

struct HybridB64 {
  std::string ed25519_sig;
  std::string ml_dsa_65_sig;
};

// An Ed25519 + ML-DSA-65 identity from fixed seeds.
class TestKeys {
 public:
  explicit TestKeys(std::uint8_t salt);
  std::string ed25519_pubkey_b64() const;
  std::string ml_dsa_65_pubkey_b64() const;
  const crypto::Ed25519KeyPair& ed25519() const { return ed_; }
  // Ed25519 over message, ML-DSA-65 over message || that signature.
  HybridB64 sign(std::span<const std::uint8_t> message) const;
  std::string sign_ml_dsa_b64(std::span<const std::uint8_t> message) const;

 private:
  crypto::Ed25519KeyPair ed_;
  crypto::MlDsa65KeyPair pq_;
};

// A directory holding fixed records, or failing every lookup.
class FakeLookup final : public PublicKeyLookup {
 public:
  std::optional<KeyRecord> lookup_public_key(std::string_view key_id) const override;
  void put(KeyRecord record) { records_[record.key_id] = std::move(record); }
  void fail_with(FederationError error) { failure_ = std::move(error); }
  const std::vector<std::string>& lookups() const { return lookups_; }

 private:
  std::map<std::string, KeyRecord, std::less<>> records_;
  std::optional<FederationError> failure_;
  mutable std::vector<std::string> lookups_;
};

// A classical signer whose key, signature and failures are set by the test.
class FakeHardwareSigner final : public keyring::HardwareSigner {
 public:
  keyring::Bytes public_key_answer = keyring::Bytes(32, 0x11);
  keyring::Bytes sign_answer = keyring::Bytes(64, 0x22);
  std::optional<keyring::KeyringError> public_key_failure;
  std::optional<keyring::KeyringError> sign_failure;
  std::string label = "fake-hw";
  mutable std::atomic<int> sign_calls{0};

  keyring::ClassicalAlgorithm algorithm() const override;
  keyring::HardwareType hardware_type() const override;
  keyring::Bytes public_key() const override;
  keyring::Bytes sign(std::span<const std::uint8_t> message) const override;
  keyring::PlatformAttestation attestation() const override;
  void generate_key(const keyring::KeyGenOptions&) const override {}
  bool has_key(std::string_view) const override { return true; }
  void delete_key(std::string_view) const override {}
  std::string_view key_id() const noexcept override { return label; }
  keyring::StorageDescriptor storage_descriptor() const override;
};

// A post-quantum signer that fails on demand and otherwise answers fixed bytes.
class FakePqcSigner final : public keyring::PqcSigner {
 public:
  std::optional<keyring::KeyringError> public_key_failure;
  std::optional<keyring::KeyringError> sign_failure;
  mutable std::vector<std::vector<std::uint8_t>> signed_messages;

  keyring::PqcAlgorithm algorithm() const override;
  keyring::HardwareType hardware_type() const override;
  keyring::Bytes public_key() const override;
  keyring::Bytes sign(std::span<const std::uint8_t> message) const override;
  keyring::PlatformAttestation attestation() const override;
  std::string_view key_id() const noexcept override { return "fake-pqc"; }
  keyring::StorageDescriptor storage_descriptor() const override;
};

}  // namespace fenra::records::test
