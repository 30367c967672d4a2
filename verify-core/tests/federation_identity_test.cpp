/*
 * Runs create_federation_identity with a scripted hardware Ed25519 key and an ML-DSA-65 seed
 * sealed on disk, and checks the key id, code and object that come back. Two pieces of state link
 * the calls inside a test: the hardware stub, whose reported algorithm and failures are switched
 * between creations, and a directory where a seed sealed by one creation is found by the next.
 * Refusals are compared by message text, which shows the step that stopped the creation. The last
 * test does its work in a child process, since the state of the random source outlives a single
 * test.
 */
#include "fenra/verify/federation_identity.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "fenra/base/encoding.hpp"
#include "fenra/codecs/signed_key_record.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/crypto/rng.hpp"
#include "fenra/keyring/error.hpp"
#include "fenra/keyring/mldsa65_software_signer.hpp"
#include "fenra/keyring/software_blob_storage.hpp"
#include "fenra/records/key_id.hpp"
#include "fenra/verify/canonical_json.hpp"
#include "fenra/verify/fedcode.hpp"
#include "fenra/verify/self_at_login.hpp"
#include "verify-core/tests/test_signers.hpp"

namespace fenra::verify {
namespace {

constexpr std::string_view kFrom = "2026-03-04T05:06:07Z";

// Gives a test its own seed directory and one hardware stub. Configs share the stub by pointer, so
// a failure set or cleared on hardware_ also reaches configs built earlier.
class FederationIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep concurrent runs and neighbouring tests from finding
    // each other's sealed seeds.
    dir_ = std::filesystem::temp_directory_path() /
           ("verify_identity_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A leftover directory from an earlier process with the same id would be reloaded as an
    // existing seed, so it is cleared before the test as well as after it.
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  FederationIdentityConfig config(std::string identity_type = "node") const {
    FederationIdentityConfig c;
    c.hardware = hardware_;
    c.identity_type = std::move(identity_type);
    c.label = "Node 7";
    c.seed_dir = dir_;
    c.valid_from = std::string(kFrom);
    c.transport_hints = {{"reticulum", "00ff"}};
    return c;
  }

  // Returns the refusal's message. If creation succeeds it records a failure and returns an empty
  // string; an exception of another type passes through and fails the test.
  std::string error_of(const FederationIdentityConfig& c) const {
    try {
      create_federation_identity(c);
    } catch (const VerifyCoreError& e) {
      EXPECT_EQ(e.kind(), VerifyCoreError::Kind::IntegrityError);
      return e.what();
    }
    ADD_FAILURE() << "created";
    return {};
  }

  std::shared_ptr<test::ScriptedHardware> hardware_ = std::make_shared<test::ScriptedHardware>(9);
  std::filesystem::path dir_;
};

TEST_F(FederationIdentityTest, CreatedThenReloadedFromItsSealedSeedIsEqual) {
  const FederationIdentity first = create_federation_identity(config());
  const auto hw_key = hardware_->public_key();
  // The expected id is rebuilt from the label and the 32 bytes of the hardware public key, so it
  // does not depend on the ML-DSA-65 seed.
  const std::string key_id =
      records::format_key_id("Node 7", std::span<const std::uint8_t, 32>(hw_key.data(), 32));
  EXPECT_EQ(first.key_id, key_id);

  // The seed was minted under the key id as storage alias and reloads to the same signer.
  const SealedMlDsa65Seed sealed = load_sealed_mldsa65_seed(key_id, dir_);
  EXPECT_EQ(sealed.alias, key_id);

  // A newly minted seed would show up here: the ML-DSA-65 key in the object's body and the
  // commitment in the code would both differ from the first run.
  const FederationIdentity second = create_federation_identity(config());
  EXPECT_EQ(second.key_id, first.key_id);
  EXPECT_EQ(second.fedcode, first.fedcode);
  EXPECT_EQ(second.object, first.object);

  // The object: unsigned, created at valid_from, its body the self record, which carries the
  // sealed key and is signed by both halves.
  EXPECT_EQ(first.object.kind, "federation_key_record");
  EXPECT_EQ(first.object.created_at, kFrom);
  EXPECT_FALSE(first.object.signatures.has_value());
  const records::SignedKeyRecord body = codecs::read_signed_key_record(first.object.body);
  EXPECT_EQ(body.record.key_id, key_id);
  EXPECT_EQ(body.record.identity_type, "node");
  EXPECT_EQ(body.record.pubkey_ed25519_base64, base::base64_encode(hw_key));
  EXPECT_EQ(body.record.pubkey_ml_dsa_65_base64, base::base64_encode(sealed.signer->public_key()));
  // Joins the hardware key with the reloaded seed and signs the canonical envelope again. Ed25519
  // is deterministic, so the classical half can be compared as text.
  const HardwareRootedSigner signer(key_id, hardware_, sealed.signer);
  EXPECT_EQ(body.record.scrub_signature_classical,
            signer.sign_hybrid(test::bytes_of(jcs_canonicalize(body.record.registration_envelope)))
                .ed25519);

  // The code: version 3, kind node, committing to the sealed key.
  const Fedcode code = parse_fedcode(first.fedcode);
  EXPECT_TRUE(first.fedcode.starts_with("FENRA-V3-"));
  EXPECT_EQ(code.kind, FedcodeKind::Node);
  EXPECT_EQ(code.key_id, key_id);
  EXPECT_EQ(code.label, "Node 7");
  EXPECT_EQ(code.pubkey, base::base64_encode(hw_key));
  EXPECT_NO_THROW(admit_pulled_pqc_key(code, sealed.signer->public_key()));
}

TEST_F(FederationIdentityTest, KeyIdAliasAndKindFollowTheConfiguration) {
  FederationIdentityConfig unlabeled = config("person");
  // Without a label the key id is built with the prefix "id" in place of "Node 7".
  unlabeled.label.reset();
  const FederationIdentity person = create_federation_identity(unlabeled);
  const auto hw_key = hardware_->public_key();
  EXPECT_EQ(person.key_id,
            records::format_key_id("id", std::span<const std::uint8_t, 32>(hw_key.data(), 32)));
  EXPECT_EQ(parse_fedcode(person.fedcode).kind, FedcodeKind::User);

  FederationIdentityConfig agent = config("agent");
  // An explicit fed_key_id is used as it stands, although the label is still set. The seal_alias
  // separately decides the slot the seed is stored in.
  agent.fed_key_id = "agent-key";
  agent.seal_alias = "agent-slot";
  const FederationIdentity a = create_federation_identity(agent);
  EXPECT_EQ(a.key_id, "agent-key");
  const Fedcode code = parse_fedcode(a.fedcode);
  EXPECT_EQ(code.kind, FedcodeKind::Agent);
  // A different slot holds a fresh seed: another ML-DSA-65 key, another commitment.
  EXPECT_NE(code.ml_dsa_65_pubkey_sha256, parse_fedcode(person.fedcode).ml_dsa_65_pubkey_sha256);
  EXPECT_NO_THROW(load_sealed_mldsa65_seed("agent-slot", dir_));
  EXPECT_THROW(load_sealed_mldsa65_seed("agent-key", dir_), keyring::KeyringError)
      << "nothing under the key id when an alias is given";
}

// Plants a seed one byte short, 31 instead of 32, and expects creation to stop without minting a
// replacement.
TEST_F(FederationIdentityTest, WrongSizedSeedIsRefusedAndKept) {
  FederationIdentityConfig c = config();
  c.seal_alias = "slot";
  // Alias and directory must match those in the config; otherwise creation would miss the planted
  // blob and seal a new seed elsewhere.
  keyring::SoftwareSecureBlobStorage storage("slot", dir_);
  const std::vector<std::uint8_t> short_seed(31, 7);
  storage.store_blob(kSealedMlDsa65SeedName, short_seed);
  EXPECT_EQ(
      error_of(c),
      "Integrity check error: hardware signer fault: Invalid key: sealed ML-DSA-65 seed is 31 "
      "bytes, expected 32");
  // The stored bytes must survive the refusal, because overwriting them would replace the
  // identity's key material without notice.
  EXPECT_EQ(storage.load_blob(kSealedMlDsa65SeedName), short_seed);
  // Called directly, the loader throws the keyring's own error type; create_federation_identity
  // turns the same fault into a VerifyCoreError with a longer prefix.
  try {
    load_sealed_mldsa65_seed("slot", dir_);
    FAIL();
  } catch (const keyring::KeyringError& e) {
    EXPECT_EQ(e.kind(), keyring::KeyringError::Kind::InvalidKey);
  }
}

TEST_F(FederationIdentityTest, HardwareRefusals) {
  // Changes the algorithm the stub reports, which is enough for a refusal that names the algorithm
  // it got.
  hardware_->reported = keyring::ClassicalAlgorithm::EcdsaP256;
  EXPECT_EQ(error_of(config()),
            "Integrity check error: hardware-rooted federation key must be Ed25519, got EcdsaP256");
  hardware_->reported = keyring::ClassicalAlgorithm::EcdsaP384;
  EXPECT_EQ(error_of(config()),
            "Integrity check error: hardware-rooted federation key must be Ed25519, got EcdsaP384");

  hardware_->reported = keyring::ClassicalAlgorithm::Ed25519;
  hardware_->public_key_failure = keyring::KeyringError::hardware_not_available("token unplugged");
  EXPECT_EQ(
      error_of(config()),
      "Integrity check error: hardware signer fault: Hardware not available: token unplugged");
  // The previous failure is cleared first, so the one left to report is the failed signature.
  hardware_->public_key_failure.reset();
  hardware_->sign_failure = keyring::KeyringError::authentication_failed();
  EXPECT_EQ(error_of(config()),
            "Integrity check error: hardware signer fault: User authentication failed");

  FederationIdentityConfig late = config();
  // The config above holds the same stub, so clearing the failure now still takes effect for it.
  // What remains wrong is the window: valid_until equals valid_from, and an end that is not later
  // is refused.
  hardware_->sign_failure.reset();
  late.valid_until = std::string(kFrom);
  EXPECT_TRUE(error_of(late).starts_with("Integrity check error: valid_until ("));
}

// The random source's gate is latched per process: a re-executed child whose source fails the
// start-up test refuses the creation and stores no seed.
void refuse_with_failed_gate(const std::filesystem::path& dir) {
  // Fills the buffer with zeros and returns 0, so the refusal has to come from the health check on
  // the output. The source is installed before the creation draws its first random bytes.
  crypto::testing::set_os_random_source([](std::uint8_t* out, std::size_t len) {
    std::fill(out, out + len, 0);
    return 0;
  });
  FederationIdentityConfig c;
  c.hardware = std::make_shared<test::ScriptedHardware>(3);
  c.identity_type = "node";
  c.fed_key_id = "gate-key";
  c.seed_dir = dir;
  c.valid_from = std::string(kFrom);
  try {
    create_federation_identity(c);
    std::fprintf(stderr, "created\n");
    std::exit(1);
  } catch (const VerifyCoreError& e) {
    // The text ends at the opening bracket, so the details that follow it are not compared.
    const std::string want =
        "Integrity check error: hardware signer fault: Key generation failed: SP 800-90B startup "
        "health check FAILED (";
    if (!std::string(e.what()).starts_with(want)) {
      std::fprintf(stderr, "%s\n", e.what());
      std::exit(2);
    }
  }
  keyring::SoftwareSecureBlobStorage storage("gate-key", dir);
  // Exit codes tell the outcomes apart: 0 for a refusal with no seed stored, 1 for a creation that
  // went through, 2 for another message, 3 for a seed left behind.
  std::exit(storage.blob_exists(kSealedMlDsa65SeedName) ? 3 : 0);
}

TEST_F(FederationIdentityTest, FailedRandomGateStoresNoSeed) {
  // The threadsafe style starts the test binary afresh for the child. The default style forks, and
  // the child would inherit a gate that an earlier test in this process had already passed.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(refuse_with_failed_gate(dir_), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace fenra::verify
