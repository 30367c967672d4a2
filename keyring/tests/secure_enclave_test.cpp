/*
 * Checks SecureEnclaveSigner against an in-memory keychain, so that key lookup, signing,
 * generation, deletion and attestation run without enclave hardware. The fixture hands the signer
 * a shared FakeKeychain and keeps its own pointer to it, so a test can turn a failure knob or read
 * recorded tags and challenges while the signer is in use. Keys live in the fake under a tag made
 * of the alias bytes, and a key must be generated there before public_key or sign can succeed.
 * Outside Apple platforms a last test builds the signer without a keychain argument and expects
 * the operations it tries to be refused.
 */
#include "fenra/keyring/secure_enclave.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "fenra/keyring/error.hpp"

namespace fenra::keyring {
namespace {

// A keychain in memory that behaves as the platform's does: tag-addressed keys, a second
// create adding another key under the same tag, App Attest refused as on macOS. Knobs make a
// step fail the way the platform can.
class FakeKeychain final : public EnclaveKeychain {
 public:
  // The handle owns a copy of the public bytes, so it stays usable after the key is erased from
  // the map.
  struct FakeKey final : Key {
    explicit FakeKey(Bytes public_key) : public_key(std::move(public_key)) {}
    Bytes public_key;
  };

  std::unique_ptr<Key> find_private_key(std::span<const std::uint8_t> tag) const override {
    std::lock_guard lock(mutex_);
    // Recorded before the search, so a lookup that finds nothing leaves its tag too; the first
    // test reads those tags.
    looked_up.emplace_back(tag.begin(), tag.end());
    const auto it = keys_.find(Bytes(tag.begin(), tag.end()));
    // A missing key is reported as null, not as an exception. The empty test keeps back() from
    // running on an empty vector.
    if (it == keys_.end() || it->second.empty()) return nullptr;
    // The newest key wins: after two creations under one tag this returns the second, which makes
    // a repeated generation visible as a changed public key.
    return std::make_unique<FakeKey>(it->second.back());
  }
  PublicKeyResult copy_public_key(const Key& key) const override {
    if (public_key_status != PublicKeyResult::Status::Ok) return {public_key_status, {}};
    // The downcast holds because find_private_key is where this fake hands out keys, and it builds
    // a FakeKey.
    return {PublicKeyResult::Status::Ok, static_cast<const FakeKey&>(key).public_key};
  }
  SignResult create_signature(const Key& key,
                              std::span<const std::uint8_t> message) const override {
    if (sign_error) return {std::nullopt, *sign_error};
    // Stands for the DER signature: the key and the message, so the test sees both arrive.
    Bytes signature = static_cast<const FakeKey&>(key).public_key;
    // With a 65-byte key and the message "m" the result is 66 bytes, the key first and then 0x6d.
    signature.insert(signature.end(), message.begin(), message.end());
    return {signature, {}};
  }
  CreateResult create_enclave_key(std::span<const std::uint8_t> tag) const override {
    // Returned before the counter and the map change, so a forced failure leaves the existing keys
    // as they were.
    if (create_failure) return *create_failure;
    std::lock_guard lock(mutex_);
    // The counter is the filler: the first key becomes 0x04 and 64 bytes of 0x01, the second 0x04
    // and 64 bytes of 0x02. Keys differ until the cast to 8 bits wraps, when creation 257 repeats
    // creation 1.
    Bytes public_key(65, static_cast<std::uint8_t>(++created_));
    public_key[0] = 0x04;
    keys_[Bytes(tag.begin(), tag.end())].push_back(public_key);
    return {CreateResult::Status::Ok, std::nullopt};
  }
  int delete_private_key(std::span<const std::uint8_t> tag) const override {
    std::lock_guard lock(mutex_);
    // Erasing the map entry drops all keys under the tag at once, not just the newest.
    const auto erased = keys_.erase(Bytes(tag.begin(), tag.end()));
    return erased > 0 ? 0 : -25300;  // errSecItemNotFound
  }
  void request_app_attest(std::span<const std::uint8_t> challenge) const override {
    std::lock_guard lock(mutex_);
    // Kept before the throw, since the attestation test counts and measures the challenges
    // although each request is refused.
    challenges.emplace_back(challenge.begin(), challenge.end());
    throw KeyringError::not_supported("App Attest is only available on iOS/iPadOS");
  }
  // The signer never wraps data; the storage tests use a keychain that does.
  CreateResult create_keychain_key(std::span<const std::uint8_t>) const override {
    return {CreateResult::Status::CreateFailed, std::nullopt};
  }
  CryptResult ecies_encrypt(const Key&, std::span<const std::uint8_t>) const override {
    return {CryptResult::Status::Failed, {}, std::nullopt};
  }
  CryptResult ecies_decrypt(const Key&, std::span<const std::uint8_t>) const override {
    return {CryptResult::Status::Failed, {}, std::nullopt};
  }

  // The knobs are not covered by mutex_, so set them between signer calls, not while another
  // thread is inside one.
  PublicKeyResult::Status public_key_status = PublicKeyResult::Status::Ok;
  std::optional<std::string> sign_error;
  std::optional<CreateResult> create_failure;
  mutable std::vector<Bytes> looked_up;
  mutable std::vector<Bytes> challenges;

 private:
  mutable std::mutex mutex_;  // guards keys_, created_, looked_up, challenges
  mutable std::map<Bytes, std::vector<Bytes>> keys_;
  // Deletion does not reset the count, so a key made after a delete still differs from the one
  // before it.
  mutable int created_ = 0;
};

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Checks the kind and the whole text. A missing exception is a non-fatal failure, so the checks
// after it still run; an exception of another type is not caught here and ends the test.
template <typename Body>
void expect_error(Body body, KeyringError::Kind kind, const std::string& text) {
  try {
    body();
    ADD_FAILURE() << "expected: " << text;
  } catch (const KeyringError& e) {
    EXPECT_EQ(e.kind(), kind) << e.debug_string();
    // Since text is a std::string, this compares characters; two char pointers would compare
    // addresses.
    EXPECT_EQ(e.what(), text);
  }
}

class SecureEnclaveSignerTest : public ::testing::Test {
 protected:
  // Must stay above signer_, whose initializer reads this pointer; members are built in
  // declaration order.
  std::shared_ptr<FakeKeychain> keychain_ = std::make_shared<FakeKeychain>();
  SecureEnclaveSigner signer_{"node-key", keychain_};
};

TEST_F(SecureEnclaveSignerTest, WithoutAKeyNothingIsFound) {
  expect_error([&] { (void)signer_.public_key(); }, KeyringError::Kind::KeyNotFound,
               "Key not found: node-key");
  expect_error([&] { (void)signer_.sign(bytes("m")); }, KeyringError::Kind::KeyNotFound,
               "Key not found: node-key");
  // For has_key a missing key is an answer, false, where the other three calls throw.
  EXPECT_FALSE(signer_.has_key("node-key"));
  expect_error([&] { signer_.delete_key("node-key"); }, KeyringError::Kind::KeyNotFound,
               "Key not found: node-key");
  // Every lookup used the alias bytes as the tag.
  for (const auto& tag : keychain_->looked_up) EXPECT_EQ(tag, bytes("node-key"));
}

TEST_F(SecureEnclaveSignerTest, GeneratedKeyServesPublicKeyAndSignature) {
  // The text "ignored" must not end up as the tag: the public_key call below has to find the key
  // under the signer's own alias.
  signer_.generate_key({"ignored", true});
  const Bytes public_key = signer_.public_key();
  EXPECT_EQ(public_key.size(), 65u);
  Bytes expected = public_key;
  expected.push_back('m');
  EXPECT_EQ(signer_.sign(bytes("m")), expected);
  // The alias argument is not read: the signer's own key answers.
  EXPECT_TRUE(signer_.has_key("someone-else"));

  // A second generation adds a key under the same tag; the lookup returns one of them.
  signer_.generate_key({});
  // The second key is filled with 0x02 instead of 0x01 and the fake returns the newest, so the two
  // reads differ.
  EXPECT_NE(signer_.public_key(), public_key);

  // Both generated keys have to go with this one call; a leftover would make the next has_key
  // true.
  signer_.delete_key("someone-else");
  EXPECT_FALSE(signer_.has_key("node-key"));
}

TEST_F(SecureEnclaveSignerTest, PlatformFailuresBecomeTheirErrors) {
  // Without a key, public_key and sign would stop at KeyNotFound and not reach the failures set
  // below.
  signer_.generate_key({});
  keychain_->public_key_status = EnclaveKeychain::PublicKeyResult::Status::NoPublicKey;
  expect_error([&] { (void)signer_.public_key(); }, KeyringError::Kind::HardwareError,
               "Hardware security error: Failed to extract public key from Secure Enclave key");
  keychain_->public_key_status = EnclaveKeychain::PublicKeyResult::Status::NoExternalRepresentation;
  expect_error([&] { (void)signer_.public_key(); }, KeyringError::Kind::HardwareError,
               "Hardware security error: Failed to get external representation of public key");

  keychain_->sign_error = "The operation couldn't be completed.";
  expect_error([&] { (void)signer_.sign(bytes("m")); }, KeyringError::Kind::SigningFailed,
               "Signing failed: Secure Enclave signing failed: The operation couldn't be "
               "completed.");

  using Status = EnclaveKeychain::CreateResult::Status;
  // Each status comes once with platform text and once without. Without it, access control falls
  // back to "error code -50", while creation falls back to a sentence ending in "for Secure
  // Enclave".
  const struct {
    EnclaveKeychain::CreateResult result;
    const char* text;
  } creates[] = {
      {{Status::AccessControlFailed, "One or more parameters passed to a function were not valid."},
       "Key generation failed: Failed to create access control: One or more parameters passed "
       "to a function were not valid."},
      {{Status::AccessControlFailed, std::nullopt},
       "Key generation failed: Failed to create access control: error code -50"},
      {{Status::CreateFailed, "A required entitlement isn't present."},
       "Key generation failed: SecKeyCreateRandomKey failed: A required entitlement isn't "
       "present."},
      {{Status::CreateFailed, std::nullopt},
       "Key generation failed: SecKeyCreateRandomKey failed for Secure Enclave"},
  };
  for (const auto& c : creates) {
    SCOPED_TRACE(c.text);
    keychain_->create_failure = c.result;
    expect_error([&] { signer_.generate_key({}); }, KeyringError::Kind::KeyGenerationFailed,
                 c.text);
  }
}

TEST_F(SecureEnclaveSignerTest, AttestationNeverFailsAndDrawsAFreshChallenge) {
  // Expected although request_app_attest throws each time: the refusal is absorbed and both
  // optional fields stay empty.
  const PlatformAttestation expected = IosAttestation{true, std::nullopt, std::nullopt};
  EXPECT_EQ(signer_.attestation(), expected);
  EXPECT_EQ(signer_.attestation_with_challenge(Bytes{1, 2, 3}), expected);
  EXPECT_EQ(signer_.attestation_with_challenge({}), expected);
  ASSERT_EQ(keychain_->challenges.size(), 3u);
  // The size is 32 even where the caller passed three bytes or none, so the caller's challenge is
  // not forwarded as it came.
  for (const auto& challenge : keychain_->challenges) EXPECT_EQ(challenge.size(), 32u);
  EXPECT_NE(keychain_->challenges[0], keychain_->challenges[1]);
  EXPECT_NE(keychain_->challenges[1], keychain_->challenges[2]);
}

TEST_F(SecureEnclaveSignerTest, ReportsItsKindsAsTheyStand) {
  EXPECT_EQ(signer_.algorithm(), ClassicalAlgorithm::EcdsaP256);
  // The type is IosSecureEnclave while the descriptor below names MacOsSecureEnclave; the test
  // pins both values.
  EXPECT_EQ(signer_.hardware_type(), HardwareType::IosSecureEnclave);
  EXPECT_EQ(signer_.key_id(), "node-key");
  EXPECT_EQ(signer_.storage_descriptor().serialize(),
            R"({"kind":"hardware","hardware_type":"MacOsSecureEnclave","blob_path":null})");
  EXPECT_TRUE(keychain_->looked_up.empty());  // none of these touches the keychain
}

#if !defined(__APPLE__)
TEST(SecureEnclavePlatform, RefusesOnThisPlatformWithoutPretending) {
  // Construction has to succeed here; the refusal comes with the calls that need the keychain.
  const SecureEnclaveSigner signer("node-key");
  // Throwing instead of answering false keeps an unsupported platform distinct from a missing key.
  expect_error([&] { (void)signer.has_key("node-key"); }, KeyringError::Kind::NoPlatformSupport,
               "No hardware security module available on this platform");
  expect_error([&] { signer.generate_key({}); }, KeyringError::Kind::NoPlatformSupport,
               "No hardware security module available on this platform");
  expect_error([&] { (void)signer.sign(bytes("m")); }, KeyringError::Kind::NoPlatformSupport,
               "No hardware security module available on this platform");
  // No enclave evidence is claimed where there is no enclave.
  expect_error([&] { (void)signer.attestation(); }, KeyringError::Kind::NoPlatformSupport,
               "No hardware security module available on this platform");
}
#endif

}  // namespace
}  // namespace fenra::keyring
