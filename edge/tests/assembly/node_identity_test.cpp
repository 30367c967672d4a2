// The node's sealed identity: the keystore alias rule, opening both halves from the keystore
// directory, and the registration check against the directory, with their refusal texts.

#include "fenra/edge/assembly/node_identity.hpp"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>

#include "edge/tests/edge_test_support.hpp"
#include "fenra/edge/assembly/init_options.hpp"
#include "fenra/keyring/secure_blob_storage.hpp"
#include "fenra/testing/temp_dir.hpp"

namespace fenra::edge {
namespace {

using assembly::InitRefusal;
using testing::Backend;

TEST(NodeIdentityAlias, SuffixedOnceAndGivenAliasesKept) {
  // The suffix is added unless the name already ends in "-node". "node" lacks the hyphen and so
  // becomes "node-node", while "-node" stays as it is. A given alias is used unchanged even when
  // empty, so an empty string differs from no alias.
  const struct {
    std::string keyring;
    std::optional<std::string> given;
    std::string expected;
  } cases[] = {
      {"agent", std::nullopt, "agent-node"},
      {"agent-node", std::nullopt, "agent-node"},
      {"node", std::nullopt, "node-node"},
      {"-node", std::nullopt, "-node"},
      {"agent", "", ""},
      {"agent", "other", "other"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(assembly::node_keystore_alias(c.keyring, c.given), c.expected) << c.keyring;
  }
}

class SealedNodeIdentity : public ::testing::TestWithParam<Backend> {
 protected:
  // Each test gets a fresh folder and store, so seeds sealed or nodes registered by one test
  // cannot be seen by the next.
  void SetUp() override {
    dir_ = test_support::make_temp_folder("fenra-node-identity-");
    store_ = testing::open_store(GetParam());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The sealed halves of the identity make_node(seed) registers: Ed25519 from 32 x seed, the
  // ML-DSA-65 seed 32 x (seed + 1).
  void seal(std::uint8_t seed, std::size_t ed_length = 32, bool with_pqc = true,
            std::uint8_t pqc_seed = 0) {
    // A length other than 32 makes a malformed seed, which the store takes as it is; the refusal
    // is expected later, on opening.
    std::vector<std::uint8_t> ed(ed_length, seed);
    base::log::Capture quiet;
    keyring::create_secure_blob_storage("node", dir_)->store_blob("ed25519.seed", ed);
    if (with_pqc) {
      std::array<std::uint8_t, 32> pq{};
      // A pqc_seed of 0 means "the matching one", seed + 1. Any other value seals an ML-DSA-65
      // half that differs from the one make_node registers.
      pq.fill(pqc_seed != 0 ? pqc_seed : static_cast<std::uint8_t>(seed + 1));
      // The stream is a temporary, so it is flushed and closed at the end of this statement,
      // before a test opens the file.
      std::ofstream(dir_ / "node_ml_dsa_65.seed", std::ios::binary)
          .write(reinterpret_cast<const char*>(pq.data()), 32);
    }
  }

  // Runs the call and returns the text of its refusal. Only InitRefusal is caught, so another
  // exception type fails the test; a call that returns normally adds a failure and gives an empty
  // string.
  std::string refusal(const std::function<void()>& call) {
    try {
      base::log::Capture quiet;
      call();
    } catch (const InitRefusal& e) {
      EXPECT_EQ(e.kind(), InitRefusal::Kind::Runtime);
      return e.what();
    }
    ADD_FAILURE() << "no refusal";
    return {};
  }

  std::filesystem::path dir_;
  std::unique_ptr<testing::Store> store_;
};

TEST_P(SealedNodeIdentity, OpensARegisteredNodeUnderItsKeyId) {
  const testing::Node registered = testing::make_node(21, *store_->directory);
  // The same seed as make_node above, so the sealed halves (21 and 22) are those in the directory.
  seal(21);
  base::log::Capture capture;
  // The three steps build on each other: the opened keys are checked against the directory, the
  // check returns the key id, and the identity is made under that id.
  const auto keys = assembly::open_sealed_node_keys(dir_.string(), "node");
  const std::string key_id = assembly::check_node_registration(keys, *store_->directory);
  EXPECT_EQ(key_id, registered.key_id);
  const auto identity = assembly::node_identity_of(keys, key_id);
  EXPECT_EQ(identity.signer->key_id(), key_id);
  EXPECT_TRUE(identity.signer->pqc_signer());
  EXPECT_EQ(identity.instance_id.size(), 36u);
  // The signer carries the registered keys.
  EXPECT_EQ(identity.signer->public_key(), registered.signer->public_key());
  EXPECT_EQ(identity.signer->local_pqc_public_key_b64(),
            registered.signer->local_pqc_public_key_b64());
}

TEST_P(SealedNodeIdentity, OpeningRefusesMissingOrMalformedHalves) {
  const std::string dir = dir_.string();
  // Nothing sealed yet.
  std::string text = refusal([&] { assembly::open_sealed_node_keys(dir, "node"); });
  // Only the start of the text is compared, because the cause that follows the directory comes
  // from the storage layer.
  EXPECT_EQ(text.rfind("use_node_identity=True: could not open the sealed Ed25519 node identity "
                       "node under " +
                           dir + ": ",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("Edge OPENS this identity and never mints it"), std::string::npos);
  // A 31-byte seed.
  seal(22, 31);
  text = refusal([&] { assembly::open_sealed_node_keys(dir, "node"); });
  EXPECT_NE(text.find(": Invalid key: sealed Ed25519 seed is 31 bytes, expected 32. "),
            std::string::npos)
      << text;
  // The Ed25519 half alone.
  std::filesystem::remove_all(dir_);
  // The folder was removed to get rid of the 31-byte seed, and sealing needs it to exist again.
  std::filesystem::create_directories(dir_);
  // With a valid Ed25519 half, opening gets as far as the ML-DSA-65 file, so the refusal must name
  // that file.
  seal(22, 32, false);
  text = refusal([&] { assembly::open_sealed_node_keys(dir, "node"); });
  const std::string path = (dir_ / "node_ml_dsa_65.seed").string();
  EXPECT_EQ(
      text.rfind("use_node_identity=True: the node's ML-DSA-65 seed at " + path +
                     " is missing or unusable: Operation failed: reading ML-DSA-65 seed from " +
                     path,
                 0),
      0u)
      << text;
}

TEST_P(SealedNodeIdentity, RegistrationCheckRefusesWhatTheDirectoryDoesNotConfirm) {
  seal(23);
  // Called on the spot so that keys can be const and the log capture ends with the opening. The
  // keys are opened once and checked twice below, with only the directory changing in between.
  const auto keys = [&] {
    base::log::Capture quiet;
    return assembly::open_sealed_node_keys(dir_.string(), "node");
  }();
  // Not registered at all.
  std::string text = refusal([&] { assembly::check_node_registration(keys, *store_->directory); });
  EXPECT_NE(text.find("opened, but its derived federation key_id"), std::string::npos) << text;
  EXPECT_NE(text.find("is NOT REGISTERED in the directory"), std::string::npos);
  // Registered as an agent: refused as not a node.
  const testing::Node agent = testing::make_node(23, *store_->directory, true, "agent");
  text = refusal([&] { assembly::check_node_registration(keys, *store_->directory); });
  EXPECT_EQ(text.rfind("use_node_identity=True: " + agent.key_id +
                           " is registered as identity_type=agent, not `node`.",
                       0),
            0u)
      << text;
}

TEST_P(SealedNodeIdentity, AnotherMlDsaSeedThanTheRegisteredOneIsRefused) {
  const testing::Node registered = testing::make_node(24, *store_->directory);
  // The Ed25519 half matches, so the key id is found in the directory. The ML-DSA-65 seed is 99
  // where 25 was registered, which leaves that half as the only difference.
  seal(24, 32, true, 99);
  const auto keys = [&] {
    base::log::Capture quiet;
    return assembly::open_sealed_node_keys(dir_.string(), "node");
  }();
  const std::string text =
      refusal([&] { assembly::check_node_registration(keys, *store_->directory); });
  EXPECT_EQ(text,
            "use_node_identity=True: `node_ml_dsa_65.seed` does not match the ML-DSA-65 "
            "half registered for " +
                registered.key_id +
                ". This passes every local construction gate and then fails hybrid "
                "verification at EVERY peer \u2014 as unattributed drops in someone else's "
                "log, not an error here. Refused at init instead (FenraEdge#541).");
}

// Each TEST_P above runs once per backend, with the backend's name as the test suffix. The alias
// test is a plain TEST and runs once, as it uses no store.
INSTANTIATE_TEST_SUITE_P(Backends, SealedNodeIdentity,
                         ::testing::Values(Backend::Memory, Backend::Sqlite),
                         [](const auto& info) { return testing::backend_name(info.param); });

}  // namespace
}  // namespace fenra::edge
