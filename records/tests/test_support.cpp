/*
 * Supplies the key material, vector data and doubles that tests can use in place of real stores
 * and signers. Key pairs come from computed seeds, so a given salt yields the same identity on
 * each run. The lookup and signer doubles note a call before they throw a configured failure,
 * which lets a test count attempts as well as successes.
 */
#include "test_support.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/keyring/attestation.hpp"
#include "fenra/keyring/storage_descriptor.hpp"

namespace fenra::records::test {
namespace {

// Byte i is i * 7 + salt * 31 + kind, cut to eight bits. With salt 1 and kind 1 the seed starts
// 32, 39, 46; kind 2 starts at 33, so the two algorithms of one identity do not share a seed.
std::array<std::uint8_t, 32> seed_of(std::uint8_t salt, std::uint8_t kind) {
  std::array<std::uint8_t, 32> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) {
    seed[i] = static_cast<std::uint8_t>(i * 7 + salt * 31 + kind);
  }
  return seed;
}

}  // namespace

std::vector<std::uint8_t> unhex(std::string_view hex) { return base::hex_decode(hex); }

const base::json::Value& vectors() {
  // The local static is built on the first call. If opening or parsing throws, it stays
  // uninitialised and the next call tries again.
  static const base::json::Value doc = [] {
    std::ifstream in(std::string(FENRA_TEST_DATA_DIR) + "/vectors/records.json", std::ios::binary);
    if (!in) throw std::runtime_error("cannot open vectors/records.json");
    std::ostringstream text;
    text << in.rdbuf();
    return base::json::parse(text.str());
  }();
  return doc;
}

// The returned reference points into the object passed in, so that object must outlive it. A
// missing member and one of another kind raise the same error.
const std::string& vector_string(const base::json::Value& object, std::string_view key) {
  const base::json::Value* v = object.find(key);
  if (v == nullptr || !v->is_string()) {
    throw std::runtime_error("vector member missing: " + std::string(key));
  }
  return v->as_string();
}

TestKeys::TestKeys(std::uint8_t salt)
    : ed_(crypto::ed25519_keypair_from_seed(seed_of(salt, 1))),
      pq_(crypto::mldsa65_keypair_from_seed(seed_of(salt, 2))) {}

std::string TestKeys::ed25519_pubkey_b64() const { return base::base64_encode(ed_.public_key()); }

std::string TestKeys::ml_dsa_65_pubkey_b64() const {
  return base::base64_encode(pq_.verifying_key());
}

// Signs exactly the bytes given; the binding to an Ed25519 signature is added by the caller, as
// sign() does.
std::string TestKeys::sign_ml_dsa_b64(std::span<const std::uint8_t> message) const {
  return base::base64_encode(crypto::mldsa65_sign_deterministic(pq_.signing_key(), message));
}

HybridB64 TestKeys::sign(std::span<const std::uint8_t> message) const {
  // The Ed25519 signature has to come first because its 64 raw bytes, not their base64 text, are
  // appended to what ML-DSA-65 signs. A 10-byte message thus gives a 74-byte second input.
  const auto ed_sig = ed_.sign(message);
  std::vector<std::uint8_t> bound(message.begin(), message.end());
  bound.insert(bound.end(), ed_sig.begin(), ed_sig.end());
  return {base::base64_encode(ed_sig), sign_ml_dsa_b64(bound)};
}

std::optional<KeyRecord> FakeLookup::lookup_public_key(std::string_view key_id) const {
  // Recorded before the failure check, so failing and unsuccessful lookups also appear in
  // lookups().
  lookups_.emplace_back(key_id);
  if (failure_) throw *failure_;
  auto it = records_.find(key_id);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

keyring::ClassicalAlgorithm FakeHardwareSigner::algorithm() const {
  return keyring::ClassicalAlgorithm::Ed25519;
}
keyring::HardwareType FakeHardwareSigner::hardware_type() const {
  return keyring::HardwareType::SoftwareOnly;
}
keyring::Bytes FakeHardwareSigner::public_key() const {
  if (public_key_failure) throw *public_key_failure;
  return public_key_answer;
}
keyring::Bytes FakeHardwareSigner::sign(std::span<const std::uint8_t>) const {
  // Counts attempts, including those that go on to throw.
  ++sign_calls;
  if (sign_failure) throw *sign_failure;
  return sign_answer;
}
keyring::PlatformAttestation FakeHardwareSigner::attestation() const {
  return keyring::SoftwareAttestation{"fake", "memory", "SOFTWARE_ONLY: fake"};
}
keyring::StorageDescriptor FakeHardwareSigner::storage_descriptor() const {
  return {keyring::StorageDescriptor::InMemory{}};
}

keyring::PqcAlgorithm FakePqcSigner::algorithm() const { return keyring::PqcAlgorithm::MlDsa65; }
keyring::HardwareType FakePqcSigner::hardware_type() const {
  return keyring::HardwareType::SoftwareOnly;
}
keyring::Bytes FakePqcSigner::public_key() const {
  if (public_key_failure) throw *public_key_failure;
  // The length is that of a real ML-DSA-65 public key, though the content is only filler; the
  // signature below likewise has the standard 3309 bytes.
  return keyring::Bytes(1952, 0x33);
}
keyring::Bytes FakePqcSigner::sign(std::span<const std::uint8_t> message) const {
  // Copied before the failure check, so a test can inspect the message even when signing is set to
  // fail.
  signed_messages.emplace_back(message.begin(), message.end());
  if (sign_failure) throw *sign_failure;
  return keyring::Bytes(3309, 0x44);
}
keyring::PlatformAttestation FakePqcSigner::attestation() const {
  return keyring::SoftwareAttestation{"fake", "memory", "SOFTWARE_ONLY: fake"};
}
keyring::StorageDescriptor FakePqcSigner::storage_descriptor() const {
  return {keyring::StorageDescriptor::InMemory{}};
}

}  // namespace fenra::records::test
