// The local signer seen as a keyring HardwareSigner: what it serves (its key, its classical
// signatures, over a software and a hardware-held identity) and what it refuses, with the texts
// the keyring displays.

#include "fenra/records/local_signer_adapter.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <variant>

#include "fenra/crypto/ed25519.hpp"
#include "fenra/keyring/error.hpp"
#include "fenra/records/local_signer.hpp"
#include "test_support.hpp"

namespace fenra::records {
namespace {

using test::bytes_of;
using test::expect_throw;

// Writes a seed file of 32 bytes, each 7, and loads a classical-only identity from it. The
// directory must already exist. The stream is a temporary that closes at the end of its statement,
// so the bytes are on file before load opens it.
std::shared_ptr<const LocalSigner> software_signer(const std::filesystem::path& dir) {
  const std::filesystem::path seed = dir / "node.seed";
  std::ofstream(seed, std::ios::binary) << std::string(32, '\x07');
  return LocalSigner::load("node-key", seed, std::nullopt, std::nullopt);
}

TEST(LocalSignerHardwareAdapter, SignsClassicallyWithTheLocalKey) {
  // The process id in the name keeps test processes that run at the same time out of each other's
  // directory.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("adapter-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto local = software_signer(dir);
  const LocalSignerHardwareAdapter adapter(local);
  const auto message = bytes_of("adapted");

  EXPECT_EQ(adapter.algorithm(), keyring::ClassicalAlgorithm::Ed25519);
  EXPECT_EQ(adapter.hardware_type(), keyring::HardwareType::SoftwareOnly);
  EXPECT_EQ(adapter.key_id(), "node-key");
  EXPECT_TRUE(std::holds_alternative<keyring::StorageDescriptor::InMemory>(
      adapter.storage_descriptor().value));
  const keyring::Bytes key = adapter.public_key();
  // Stops the test on a wrong size, because std::equal below takes its length from the adapter's
  // key and would read past the signer's 32 bytes if that key were longer.
  ASSERT_EQ(key.size(), 32u);
  EXPECT_TRUE(std::equal(key.begin(), key.end(), local->public_key().begin()));
  // No post-quantum key: the adapter still signs, with the classical half alone.
  const keyring::Bytes signature = adapter.sign(message);
  // Ed25519 gives the same signature for the same key and message, so a second signing is a valid
  // expected value.
  const auto expected = local->sign_classical(message);
  EXPECT_EQ(signature, keyring::Bytes(expected.begin(), expected.end()));
  std::filesystem::remove_all(dir);
}

TEST(LocalSignerHardwareAdapter, RefusesKeyManagementAndAttestation) {
  auto hw = std::make_shared<test::FakeHardwareSigner>();
  const auto local = LocalSigner::from_hardware("node", std::nullopt, hw, nullptr);
  const LocalSignerHardwareAdapter adapter(local);
  // name only labels a failing row; call is the refused operation and text is the whole message
  // expected from it.
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* text;
  };
  // Both attestation calls share one text, and has_key reports itself as key_exists. The key calls
  // are refused even for "node", the signer's own id, so the refusal does not depend on which key
  // is asked for.
  const Case cases[] = {
      {"attestation", [&] { adapter.attestation(); },
       "Operation not supported: attestation (not supported by the local-signer adapter)"},
      {"attestation with a challenge", [&] { adapter.attestation_with_challenge(bytes_of("c")); },
       "Operation not supported: attestation (not supported by the local-signer adapter)"},
      {"generate_key", [&] { adapter.generate_key({}); },
       "Operation not supported: generate_key (not supported by the local-signer adapter)"},
      {"key_exists", [&] { adapter.has_key("node"); },
       "Operation not supported: key_exists (not supported by the local-signer adapter)"},
      {"delete_key", [&] { adapter.delete_key("node"); },
       "Operation not supported: delete_key (not supported by the local-signer adapter)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto e = expect_throw<keyring::KeyringError>(c.call);
    EXPECT_EQ(e.kind(), keyring::KeyringError::Kind::NotSupported);
    EXPECT_STREQ(e.what(), c.text);
  }
  // The fake counts its sign calls; zero shows that none of the refusals was reached by way of a
  // hardware signature.
  EXPECT_EQ(hw->sign_calls, 0);
  // Custody and storage speak for the adapter, not for the hardware behind it.
  EXPECT_EQ(adapter.hardware_type(), keyring::HardwareType::SoftwareOnly);
  EXPECT_TRUE(std::holds_alternative<keyring::StorageDescriptor::InMemory>(
      adapter.storage_descriptor().value));
  // The public key, unlike custody and storage, does come from the hardware behind the adapter.
  EXPECT_EQ(adapter.public_key(), hw->public_key_answer);
}

TEST(LocalSignerHardwareAdapter, SigningFailuresKeepTheSignersText) {
  auto hw = std::make_shared<test::FakeHardwareSigner>();
  const auto local = LocalSigner::from_hardware("node", std::nullopt, hw, nullptr);
  const LocalSignerHardwareAdapter adapter(local);
  // One byte more than an Ed25519 signature. LocalSigner rejects the length, and the adapter turns
  // that into a KeyringError whose text reads from the outside in: the keyring's prefix, the
  // adapter's name, then the signer's own message.
  hw->sign_answer = keyring::Bytes(65, 1);
  auto e = expect_throw<keyring::KeyringError>([&] { adapter.sign(bytes_of("m")); });
  EXPECT_EQ(e.kind(), keyring::KeyringError::Kind::SigningFailed);
  EXPECT_STREQ(e.what(),
               "Signing failed: local-signer adapter: classical (Ed25519) sign: hardware signer "
               "returned 65 bytes, expected 64 (Ed25519)");
  // With a 64-byte answer the same adapter works again, so an earlier failure leaves nothing
  // behind that blocks later signing.
  hw->sign_answer = keyring::Bytes(64, 0x22);
  EXPECT_EQ(adapter.sign(bytes_of("m")), keyring::Bytes(64, 0x22));
}

}  // namespace
}  // namespace fenra::records
