// The node key and the substrate identity at boot, over real key stores, seed files and the
// SQLite and PostgreSQL directories: the first boot mints and registers, a later boot rewrites
// nothing and registers idempotently, a boot stopped between mint and registration completes on
// the next one, and a key that mixes the node and actor roles stops the boot.

#include "boot/node_key.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "server/tests/auth_backends.hpp"
#include "boot/hybrid_key.hpp"
#include "boot/substrate_identity.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/runtime.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/local_signer.hpp"
#include "fenra/server/error.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "fenra/verify/self_at_login.hpp"

namespace fenra::server::boot {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are on disk. A missing file gives an empty string, so a size
// check fails cleanly instead of throwing.
std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Throws when the file does not exist, so a vanished seed fails the test as well.
fs::file_time_type mtime(const fs::path& path) { return fs::last_write_time(path); }

// Looks for part of a message at any level, so callers need not repeat the full text.
bool logged(const base::log::Capture& capture, std::string_view message) {
  for (const base::log::Event& event : capture.events())
    if (event.message.find(message) != std::string::npos) return true;
  return false;
}

// Each test gets a fresh key folder and a directory on the backend named by the parameter. Calling
// the boot steps twice within one test plays the part of a restart.
class NodeKeyBoot : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    backend_ = std::make_unique<node::sign_in::test::OpenedBackend>(GetParam());
    // Skipping here leaves dir_ empty, and TearDown still runs.
    if (!backend_->available()) GTEST_SKIP() << "no PostgreSQL test server in this run";
    if (backend_->postgres()) {
      directory_ = store::postgres::PostgresDirectory::create(backend_->postgres());
    } else {
      directory_ = store::sqlite::SqliteDirectory::create(backend_->sqlite());
    }
    // The process id and backend name keep parallel runs apart. The removal that follows clears
    // what an earlier process with the same id may have left.
    dir_ = fs::temp_directory_path() /
           ("fenra-node-key-" + std::to_string(::getpid()) + "-" + GetParam());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::setenv("FENRA_PERSIST_KEYRING_PATH_OK", "1", 1);
    base::log::set_level(base::log::Level::kDebug);
  }
  void TearDown() override {
    base::log::set_level(base::log::Level::kInfo);
    // The overload with an error code reports problems instead of throwing, so cleanup cannot fail
    // a test that passed.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  std::unique_ptr<node::sign_in::test::OpenedBackend> backend_;
  // Declared after backend_, so it is destroyed first, while the connection it was created from is
  // still there.
  std::shared_ptr<const federation::FederationDirectory> directory_;
  fs::path dir_;
};

TEST_P(NodeKeyBoot, TheFirstBootMintsAndRegistersAndALaterBootRewritesNothing) {
  const fs::path seed = dir_ / kNodeMlDsaSeedName;
  std::string first_id;
  {
    // Limited to this block, so messages from the first boot cannot satisfy the checks made on the
    // second.
    base::log::Capture capture;
    first_id = provision_node_identity(*directory_, "fenra-node", dir_, std::nullopt);
    EXPECT_TRUE(logged(capture, "node key registered (identity_type=node)"));
    EXPECT_TRUE(logged(capture, "node identity provisioned and VERIFIED"));
    EXPECT_FALSE(logged(capture, "adopting the existing node key"));
  }
  // The key id's label is the base alias; the seed file is 32 bytes, owner-only.
  EXPECT_EQ(first_id.rfind(std::string(kNodeKeyBaseAlias) + "-", 0), 0u) << first_id;
  // Stops the test if the seed is missing or has another length, since the checks on its
  // permissions would then mean little.
  ASSERT_EQ(file_bytes(seed).size(), 32u);
  struct stat st {};
  ASSERT_EQ(::stat(seed.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::optional<records::KeyRecord> row = directory_->lookup_public_key(first_id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->identity_type, "node");
  EXPECT_EQ(row->algorithm, "hybrid");
  EXPECT_EQ(key_class_text(classify_key(*directory_, first_id)), "SubstrateOnly");

  const std::string seed_before = file_bytes(seed);
  // Equal bytes alone would not reveal a rewrite with the same content; the modification time
  // does.
  const auto seed_time = mtime(seed);
  base::log::Capture capture;
  EXPECT_EQ(provision_node_identity(*directory_, "fenra-node", dir_, std::nullopt), first_id);
  EXPECT_TRUE(logged(capture, "node key already registered \u2014 idempotent"));
  EXPECT_EQ(file_bytes(seed), seed_before);
  EXPECT_EQ(mtime(seed), seed_time);
  // An unchanged valid_from shows that the existing row was kept and not replaced by a new
  // registration.
  EXPECT_EQ(directory_->lookup_public_key(first_id)->valid_from, row->valid_from);
}

TEST_P(NodeKeyBoot, ABootStoppedBetweenMintAndRegistrationCompletesOnTheNext) {
  // Minting writes the key files but does not touch the directory, which is the state of a boot
  // that stopped halfway.
  const NodeKey minted = provision_node_key("fenra-node", dir_);
  ASSERT_FALSE(directory_->lookup_public_key(minted.key_id));  // "killed" here
  base::log::Capture capture;
  // The same id proves that the key on disk was picked up again. A second mint would give a
  // different key and leave the first one orphaned.
  EXPECT_EQ(provision_node_identity(*directory_, "fenra-node", dir_, std::nullopt), minted.key_id);
  EXPECT_TRUE(logged(capture, "node key registered (identity_type=node)"));
  ASSERT_TRUE(directory_->lookup_public_key(minted.key_id));
}

TEST_P(NodeKeyBoot, TheSubstrateIdentityIsMintedOnceAndRegisteredIdempotently) {
  const SubstrateIdentity first = provide_substrate_identity(*directory_, "fenra-node", dir_);
  const fs::path seed = dir_ / kSubstrateMlDsaSeedName;
  ASSERT_EQ(file_bytes(seed).size(), 32u);
  const std::optional<records::KeyRecord> row = directory_->lookup_public_key(first.key_id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->identity_type, "substrate_persist");
  // The label is built from the name passed in, here "fenra-node", followed by "-substrate-".
  EXPECT_EQ(first.key_id.rfind("fenra-node-substrate-", 0), 0u) << first.key_id;
  // Repeating the call must neither fail on the existing row nor mint another key.
  EXPECT_EQ(provide_substrate_identity(*directory_, "fenra-node", dir_).key_id, first.key_id);
}

// The boot's minting, signing and registration on a runtime's blocking pool, as a step run
// through the engine's method frame does them.
TEST_P(NodeKeyBoot, TheBootStepsRunOnTheRuntimesThreads) {
  engine::Runtime runtime(engine::RuntimeOptions{.worker_threads = 1});
  // Capturing by reference works because block_on returns only once the step has finished.
  const SubstrateIdentity substrate = runtime.block_on(
      [&] { return provide_substrate_identity(*directory_, "fenra-node", dir_); });
  EXPECT_TRUE(directory_->lookup_public_key(substrate.key_id));
  const std::string node_id = runtime.block_on(
      [&] { return provision_node_identity(*directory_, "fenra-node", dir_, std::nullopt); });
  EXPECT_TRUE(directory_->lookup_public_key(node_id));
}

TEST_P(NodeKeyBoot, AKeyThatMixesTheRolesOrAnActorKeyThatIsNoneStopsTheBoot) {
  // A node key's row that says node and agent never reaches the directory: the role rules of
  // the write refuse it, so the boot's class check stays the last guard behind them.
  const NodeKey key = provision_node_key("fenra-node", dir_);
  // The directory's refusal must surface as a NodeError, and the lookup below confirms that no
  // partial row was left behind.
  EXPECT_THROW((void)register_self_key_record(*directory_, *key.identity, "node, agent", "node"),
               NodeError);
  EXPECT_FALSE(directory_->lookup_public_key(key.key_id));
  // An actor key must be a registered actor.
  const NodeKey actor = provision_node_key("other", dir_ / "actor");
  // The order matters: the first pass leaves the actor key unregistered, the second registers it
  // as a node. That row persists, so the unregistered case could not be tested afterwards.
  for (const auto& [identity_type, expected] :
       {std::pair{"", "is not registered"}, std::pair{"node", "classifies as SubstrateOnly"}}) {
    if (*identity_type != '\0')
      (void)register_self_key_record(*directory_, *actor.identity, identity_type, "actor");
    // Each pass starts without node key files, so the two refusals do not depend on each other.
    fs::remove_all(dir_ / "n");
    try {
      (void)provision_node_identity(*directory_, "fenra-node", dir_ / "n", actor.key_id);
      FAIL() << identity_type;
    } catch (const NodeError& e) {
      // The message must name the actor key, so an operator can tell it from the node's own key.
      EXPECT_NE(std::string(e.what()).find("the actor key " + actor.key_id + " "),
                std::string::npos)
          << e.what();
      EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
    }
  }
}

// No naming function is given, so the instances are numbered by index.
INSTANTIATE_TEST_SUITE_P(Backends, NodeKeyBoot, ::testing::ValuesIn(node::sign_in::test::backend_names()));

// Key files alone, without a directory or backend, so these tests run once and never need a
// database server.
class NodeKeyFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("fenra-node-key-files-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::setenv("FENRA_PERSIST_KEYRING_PATH_OK", "1", 1);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  fs::path dir_;
};

TEST_F(NodeKeyFiles, AKeyUnderTheLegacyAliasIsAdoptedAndNothingIsMintedUnderTheBase) {
  (void)store_ed25519_seed("fenra-node-node", dir_);
  base::log::Capture capture;
  // The seed stored just above belongs to the alias "fenra-node-node", so provisioning has to look
  // there before it mints anything.
  const NodeKey key = provision_node_key("fenra-node", dir_);
  EXPECT_TRUE(logged(capture, "adopting the existing node key rather than rotating"));
  EXPECT_EQ(key.key_id.rfind("fenra-node-node-", 0), 0u) << key.key_id;
  // The post-quantum half takes its name from the adopted alias too, which keeps both halves of
  // the key under one label.
  EXPECT_EQ(key.signer->pqc_key_id(), std::optional<std::string>("fenra-node-node-pqc"));
  // Loading must throw because no key exists under the base alias. Had one been minted beside the
  // legacy key, the node would hold two identities.
  EXPECT_THROW((void)load_sealed_ed25519_seed(std::string(kNodeKeyBaseAlias), dir_),
               std::exception);
}

TEST_F(NodeKeyFiles, AShortSeedIsRefusedAndLeftInPlace) {
  const fs::path seed = dir_ / kNodeMlDsaSeedName;
  {
    // The inner scope closes the stream, so all 31 bytes are on disk before provisioning reads
    // them.
    std::ofstream out(seed, std::ios::binary);
    out << std::string(31, 'x');
  }
  try {
    (void)provision_node_key("fenra-node", dir_);
    FAIL() << "a 31-byte seed was accepted";
  } catch (const NodeError& e) {
    // The chain text puts the failing step first and its cause after it, so the start and the
    // detail are checked separately.
    const std::string text = e.chain_text();
    EXPECT_EQ(text.rfind("adopt node ML-DSA-65 seed: ", 0), 0u) << text;
    EXPECT_NE(text.find("ML-DSA-65 seed must be 32 bytes, got 31"), std::string::npos) << text;
  }
  // Replacing a damaged seed with a new one would silently change the node's identity, so the file
  // must stay exactly as it was found.
  EXPECT_EQ(file_bytes(seed), std::string(31, 'x'));
}

TEST(KeyClassOf, RolesAreTrimmedExactAndTheirMixDecidesTheClass) {
  struct Case {
    const char* identity_type;
    const char* text;
  };
  // In the second row the text is split at commas, trimmed, and its empty pieces dropped, leaving
  // just "node". "Agent" is not the role "agent" because case counts, so it ends up as other
  // infrastructure. A node role next to an actor role gives Fused, with the roles listed in their
  // written order.
  const Case cases[] = {
      {"node", "SubstrateOnly"},
      {",, node  ,", "SubstrateOnly"},
      {"agent", "Actor { roles: [\"agent\"] }"},
      {"node, agent", "Fused { roles: [\"node\", \"agent\"] }"},
      {"Agent", "OtherInfrastructure { roles: [\"Agent\"] }"},
      {"", "OtherInfrastructure { roles: [] }"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(key_class_text(classify_identity_types(c.identity_type)), c.text) << c.identity_type;
}

}  // namespace
}  // namespace fenra::server::boot
