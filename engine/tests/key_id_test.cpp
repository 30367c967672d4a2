/*
 * Checks how a federation key id is built from a signer: its alias in lower case, a hyphen, and
 * ten characters taken from a hash of the public key. ScriptedSigner lets a test change the key or
 * break reads between calls, and Fixture shares it with an EngineServices, so a change shows up in
 * the next derivation. The same rule is then checked for a LocalSigner, along with the error texts
 * and the fallback to the bare alias.
 */
#include "fenra/engine/key_id.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "fenra/keyring/error.hpp"
#include "fenra/keyring/hardware_signer.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/records/local_signer.hpp"

namespace fenra::engine {
namespace {

using keyring::Bytes;

// A classical signer whose public key a test can swap, shorten or make unreadable.
class ScriptedSigner final : public keyring::HardwareSigner {
 public:
  explicit ScriptedSigner(std::string alias) : alias_(std::move(alias)) {}

  void set_key(Bytes key) {
    std::lock_guard lock(mutex_);
    key_ = std::move(key);
  }
  // A reason makes later public_key() calls throw; nullopt makes the key readable again, and the
  // stored key is untouched either way.
  void fail_reads(std::optional<std::string> reason) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(reason);
  }

  keyring::ClassicalAlgorithm algorithm() const override {
    return keyring::ClassicalAlgorithm::Ed25519;
  }
  keyring::HardwareType hardware_type() const override {
    return keyring::HardwareType::TpmDiscrete;
  }
  Bytes public_key() const override {
    std::lock_guard lock(mutex_);
    if (failure_) throw keyring::KeyringError::hardware_not_available(*failure_);
    return key_;
  }
  // Ignores the message and returns 64 zero bytes, the size of an Ed25519 signature; the tests
  // here do not verify it.
  Bytes sign(std::span<const std::uint8_t>) const override { return Bytes(64, 0); }
  keyring::PlatformAttestation attestation() const override {
    return keyring::SoftwareAttestation{"scripted", "memory", "SOFTWARE_ONLY: scripted"};
  }
  void generate_key(const keyring::KeyGenOptions&) const override {}
  bool has_key(std::string_view alias) const override { return alias == alias_; }
  void delete_key(std::string_view) const override {}
  std::string_view key_id() const noexcept override { return alias_; }
  keyring::StorageDescriptor storage_descriptor() const override {
    return {keyring::StorageDescriptor::InMemory{}};
  }

 private:
  std::string alias_;
  mutable std::mutex mutex_;  // guards key_ and failure_
  // The expected suffix alketiy7xm belongs to this default key.
  Bytes key_ = Bytes(32, 0x11);
  std::optional<std::string> failure_;
};

struct Fixture {
  // Declared before services, because members are initialised in this order and services is built
  // from the pointer.
  std::shared_ptr<ScriptedSigner> signer = std::make_shared<ScriptedSigner>("fenra-node");
  EngineServices services{nullptr, nullptr, signer};
};

// The failure comes in two layers, an EngineSignError around a LocalSignerError, and both kinds
// are checked before the text is returned.
std::string key_id_error(const EngineServices& services) {
  try {
    federation_key_id_of(services);
  } catch (const records::EngineSignError& e) {
    EXPECT_EQ(e.kind(), records::EngineSignError::Kind::LocalSigner);
    EXPECT_EQ(e.inner()->kind(), records::LocalSignerError::Kind::ClassicalSign);
    return e.what();
  }
  ADD_FAILURE() << "federation_key_id_of did not fail";
  return "";
}

TEST(EngineKeyId, DerivesFromTheSignersAliasAndCurrentKeyOnEveryCall) {
  Fixture f;
  // SHA-256 of 32 bytes 0x11, base32, first ten characters, lower-cased.
  EXPECT_EQ(federation_key_id_of(f.services), "fenra-node-alketiy7xm");
  // The same services object must give a new suffix once the key changes, so a cached id would
  // fail here.
  f.signer->set_key(Bytes(32, 0x12));
  EXPECT_EQ(federation_key_id_of(f.services), "fenra-node-w2wmvanaso");
}

TEST(EngineKeyId, RefusesAKeyThatIsNotEd25519AndAnUnreadableKey) {
  Fixture f;
  // The signer still reports Ed25519 as its algorithm, so the refusal rests on the length: 33 is
  // one byte over the required 32.
  for (const std::size_t length : {std::size_t{0}, std::size_t{33}, std::size_t{64}}) {
    f.signer->set_key(Bytes(length, 0x11));
    EXPECT_EQ(key_id_error(f.services),
              "classical (Ed25519) sign: federation_key_id_of: signer public_key is " +
                  std::to_string(length) +
                  " bytes, not a 32-byte Ed25519 key \u2014 the federation signing identity must "
                  "be Ed25519 (got a non-Ed25519 signer; pass an Ed25519 "
                  "local_key_id/local_key_path)");
  }
  // The stored key is still 64 bytes long, but the read throws before there is a length to check.
  f.signer->fail_reads("token unplugged");
  const std::string read_error =
      keyring::KeyringError::hardware_not_available("token unplugged").what();
  EXPECT_EQ(key_id_error(f.services),
            "classical (Ed25519) sign: federation_key_id_of: hardware public_key read failed: " +
                read_error);
}

TEST(EngineKeyId, IngestWriterFallsBackToTheAliasOnlyWhenTheDerivationFails) {
  Fixture f;
  EXPECT_EQ(ingest_writer_key_id(f.services), "fenra-node-alketiy7xm");
  f.signer->fail_reads("token unplugged");
  EXPECT_EQ(ingest_writer_key_id(f.services), "fenra-node");
  // Reads must work again before the 33-byte key is tried; otherwise the read error would hide the
  // second cause of the fallback.
  f.signer->fail_reads(std::nullopt);
  f.signer->set_key(Bytes(33, 0x11));
  EXPECT_EQ(ingest_writer_key_id(f.services), "fenra-node");
}

TEST(EngineKeyId, LocalSignerKeyIdUsesItsOwnAliasAndKey) {
  auto hardware = std::make_shared<ScriptedSigner>("device-7");
  // The prefix comes from the first argument and not from the hardware alias device-7: "My Node"
  // is lower-cased and its space becomes a hyphen.
  const auto signer = records::LocalSigner::from_hardware("My Node", std::nullopt, hardware, {});
  EXPECT_EQ(derive_key_id(*signer), "my-node-alketiy7xm");
}

TEST(EngineKeyId, ASignerNamedByItsFederationKeyIdKeepsIt) {
  auto hardware = std::make_shared<ScriptedSigner>("device-7");
  const auto named =
      records::LocalSigner::from_hardware("my-node-alketiy7xm", std::nullopt, hardware, {});
  // The name already ends in this key's own fingerprint, so the suffix is not added a second time.
  EXPECT_EQ(derive_key_id(*named), "my-node-alketiy7xm");
  // A fingerprint of another key is only a label.
  const auto other =
      records::LocalSigner::from_hardware("my-node-aaaaaaaaaa", std::nullopt, hardware, {});
  EXPECT_EQ(derive_key_id(*other), "my-node-aaaaaaaaaa-alketiy7xm");
}

}  // namespace
}  // namespace fenra::engine
