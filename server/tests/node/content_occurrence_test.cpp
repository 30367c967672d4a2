// Making this node a content-KEM occurrence of its owner over a real directory and blob store:
// created once and then current, re-classed when this node wrote the row, left for the owner
// when the owner signed it, migrated when its public keys drifted; the split install's event;
// and the texts of the steps that fail.

#include "node/content_occurrence.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "fenra/base/log.hpp"
#include "fenra/engine/content_occurrence.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/engine/self_registration.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/identity_occurrence.hpp"
#include "fenra/records/key_id.hpp"
#include "fenra/store/memory/backend.hpp"
#include "fenra/store/memory/directory/memory_directory.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/blob/sqlite_blob_storage.hpp"
#include "server/tests/registered_key.hpp"
#include "test_signers.hpp"

namespace fenra::server::node {
namespace {

using Directory = std::shared_ptr<const federation::FederationDirectory>;
namespace o = records::content_occurrence_outcome;

using test::register_key;

// The fixture sets up an owner and a node, both registered in an in-memory directory, and a blob
// store on disk that holds the content-KEM keys. A test brings the directory or the inputs into
// some state, calls provision_content_occurrence through run, and checks the returned outcome
// along with the rows the directory then holds or the events that were logged. This helper
// flattens an event's fields to name=value texts in their logged order, with nothing after the
// sign when a field has no value, so that a test can compare them as one list.
std::vector<std::string> fields_of(const base::log::Event& event) {
  std::vector<std::string> out;
  for (const auto& field : event.fields) out.push_back(field.name + "=" + field.value.value_or(""));
  return out;
}

// Holds the state one test works on. gtest builds a fresh fixture for each test, so rows and keys
// do not carry over.
class ContentOccurrence : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep runs side by side out of each other's files; the removal that
    // follows clears what an earlier run with the same id left behind.
    dir_ = std::filesystem::temp_directory_path() /
           ("content_occurrence_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    directory_ = store::memory::MemoryDirectory::create(std::make_shared<store::memory::MemoryBackend>());
    storage_ = std::make_shared<store::sqlite::SqliteBlobStorage>(store::sqlite::open((dir_ / "blobs.db").string(), false));
    owner_id_ = engine::test::make_identity("occurrence-owner", 31);
    node_id_ = engine::test::make_identity("occurrence-node", 47);
    // Both keys are registered before a test provisions anything, because the step fails for a
    // node key the directory does not know, as the last test shows.
    owner_ = register_key(directory_, owner_id_, "user");
    node_ = register_key(directory_, node_id_, "node");
    // The store makes its keys on this first call and returns the same ones afterwards, so kem_ is
    // what a provisioned row must carry.
    const federation::ContentKemPublicKeys keys = storage_->load_or_init_content_kem_identity();
    kem_ = records::EncryptionPubkeys{keys.content_x25519_pubkey_b64, keys.content_ml_kem_768_pubkey_b64};
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The node with no signer of its own: its occurrence is kept as a local row.
  ContentOccurrenceSides sides() const {
    ContentOccurrenceSides s;
    s.directory = directory_;
    s.storage = storage_;
    // Both functions give the node's key, which stands for an install where engine and node share
    // one. The init capture copies the text, so the functions do not depend on the fixture.
    s.engine_key = [node = node_] { return node; };
    s.node_key_id = [node = node_] { return node; };
    s.device_class = "server";
    return s;
  }
  std::optional<records::IdentityOccurrence> held() const {
    for (const auto& o : directory_->list_identity_occurrences_for(owner_)) {
      if (o.occurrence_key_id == node_) return o;
    }
    return std::nullopt;
  }
  // Writes an unsigned row straight into the directory, where provisioning takes it for this
  // node's own and may change it. A row put in with the owner's signature is treated differently.
  void put_local(const std::string& device_class, const records::EncryptionPubkeys& keys) const {
    records::IdentityOccurrence o;
    o.identity_key_id = owner_;
    o.occurrence_key_id = node_;
    o.device_class = device_class;
    o.asserted_at = base::Instant::now();
    o.encryption_pubkeys = keys;
    directory_->put_identity_occurrence_local(o);
  }
  // The result is either the occurrence or the text of the failed step. Tests that expect success
  // compare the whole variant, so a failure shows up as a mismatch rather than a bad access.
  std::variant<ProvisionedOccurrence, std::string> run(const ContentOccurrenceSides& s) const {
    return provision_content_occurrence(s, owner_);
  }
  ProvisionedOccurrence done(records::ContentOccurrenceOutcome outcome) const { return {node_, std::move(outcome)}; }

  std::filesystem::path dir_;
  Directory directory_;
  std::shared_ptr<store::sqlite::SqliteBlobStorage> storage_;
  engine::test::Identity owner_id_, node_id_;
  std::string owner_, node_;
  records::EncryptionPubkeys kem_;
};

TEST_F(ContentOccurrence, IsCreatedOnceWithTheHostClassAndTheContentKemKeysThenCurrent) {
  base::log::Capture capture;
  EXPECT_EQ(run(sides()), (std::variant<ProvisionedOccurrence, std::string>(done(o::Created{}))));
  const auto row = held();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->device_class, "server");
  EXPECT_EQ(row->encryption_pubkeys, kem_);
  EXPECT_EQ(run(sides()), (std::variant<ProvisionedOccurrence, std::string>(done(o::AlreadyCurrent{}))));
  // Same key for engine and node: the split install's event is never logged.
  for (const auto& event : capture.events()) EXPECT_EQ(event.message.find("WIRE node key"), std::string::npos);
}

TEST_F(ContentOccurrence, ARowThisNodeWroteUnderAnotherClassIsReclassed) {
  // This node's own row under "laptop", left by an older release.
  put_local("laptop", kem_);
  {
    base::log::Capture capture;
    // The row put in above already has the right keys, so the class is the one difference and the
    // outcome is Reclassed, not Drifted. It names the old class first, then the new.
    EXPECT_EQ(run(sides()), (std::variant<ProvisionedOccurrence, std::string>(done(o::Reclassed{"laptop", "server"}))));
    EXPECT_EQ(held()->device_class, "server");
    bool warned = false;
    for (const auto& event : capture.events()) {
      if (!event.message.starts_with("content occurrence RE-CLASSED to this host's device class")) continue;
      warned = true;
      EXPECT_EQ(event.target, kBackendTarget);
      EXPECT_EQ(fields_of(event), (std::vector<std::string>{"occurrence=" + node_, "from=laptop", "to=server"}));
    }
    // The loop above passes when no event matches, so the flag is what makes a missing warning
    // fail.
    EXPECT_TRUE(warned);
  }
}

TEST_F(ContentOccurrence, ARowTheOwnerSignedUnderAnotherClassIsLeftForTheOwner) {
  // A row the owner signed under "laptop": only the owner can re-issue it, so it stays.
  const records::SignedIdentityOccurrence signed_row = engine::sign_content_only_occurrence(
      *owner_id_.local,
      engine::ContentOnlyOccurrence{owner_, node_, "laptop", kem_.x25519_base64, kem_.ml_kem_768_base64,
                                    std::nullopt, std::nullopt},
      base::Instant::now());
  directory_->put_identity_occurrence(signed_row);
  ASSERT_EQ(held()->device_class, "laptop");
  base::log::Capture capture;
  // The outcome gives both classes but the row keeps laptop: a rewrite by this node would replace
  // the owner's signed statement with one the owner never signed.
  EXPECT_EQ(run(sides()), (std::variant<ProvisionedOccurrence, std::string>(done(o::ReclassNeedsSigner{"laptop", "server"}))));
  EXPECT_EQ(held()->device_class, "laptop");
  std::vector<std::string> targets;
  for (const auto& event : capture.events()) {
    if (event.message.starts_with("content occurrence is SIGNED under another device_class")) {
      targets.push_back(event.target);
      EXPECT_EQ(fields_of(event), (std::vector<std::string>{"identity=" + owner_, "occurrence=" + node_,
                                                            "from=laptop", "to=server"}));
    }
    if (event.message.starts_with("content occurrence carries the wrong device class")) targets.push_back(event.target);
  }
  // Two events are due, first under the edge target and then under the backend's, and the list
  // fixes their order as well as their number.
  EXPECT_EQ(targets, (std::vector<std::string>{std::string(kEdgeOccurrenceTarget), std::string(kBackendTarget)}));
}

TEST_F(ContentOccurrence, AnOccurrenceWithOtherPublicKeysIsMigratedToTheContentKemIdentity) {
  const federation::ContentKemPublicKeys other =
      store::sqlite::SqliteBlobStorage(store::sqlite::open((dir_ / "other.db").string(), false))
          .load_or_init_content_kem_identity();
  put_local("server", {other.content_x25519_pubkey_b64, other.content_ml_kem_768_pubkey_b64});
  base::log::Capture capture;
  // The class already matches, so the keys alone decide. The call reports Drifted, the state it
  // found, while the event's again field says AlreadyCurrent, and the second run below confirms
  // that.
  EXPECT_EQ(run(sides()), (std::variant<ProvisionedOccurrence, std::string>(done(o::Drifted{}))));
  EXPECT_EQ(held()->encryption_pubkeys, kem_);
  std::vector<std::string> migrated;
  for (const auto& event : capture.events()) {
    if (event.message.starts_with("content occurrence migrated from 0.5.207's SelfEncKeys")) migrated = fields_of(event);
  }
  EXPECT_EQ(migrated,
            (std::vector<std::string>{"identity=" + owner_, "occurrence=" + node_, "again=AlreadyCurrent"}));
  EXPECT_EQ(run(sides()), (std::variant<ProvisionedOccurrence, std::string>(done(o::AlreadyCurrent{}))));
}

TEST_F(ContentOccurrence, ASplitInstallProvisionsUnderTheNodeKeyAndSaysSo) {
  ContentOccurrenceSides split = sides();
  // agent-key is never registered, yet the outcome is Created under node_: the engine key goes
  // into the event and is not the key the row is kept under.
  split.engine_key = [] { return std::string("agent-key"); };
  base::log::Capture capture;
  EXPECT_EQ(run(split), (std::variant<ProvisionedOccurrence, std::string>(done(o::Created{}))));
  std::vector<std::string> logged;
  for (const auto& event : capture.events()) {
    if (event.message.starts_with("content occurrence provisioned under the WIRE node key")) logged = fields_of(event);
  }
  EXPECT_EQ(logged, (std::vector<std::string>{"occurrence=" + node_, "engine_key=agent-key", "owner=" + owner_}));

  // An engine key that cannot be derived is absent: the same-key path, no such event.
  ContentOccurrenceSides underived = sides();
  underived.engine_key = []() -> std::string { throw std::runtime_error("no key"); };
  // The capture still holds the split run's event, which the loop below would take for a new one.
  capture.clear();
  // The throw is absorbed, unlike one from node_key_id, and the row of the first run is found
  // current.
  EXPECT_EQ(run(underived), (std::variant<ProvisionedOccurrence, std::string>(done(o::AlreadyCurrent{}))));
  for (const auto& event : capture.events()) EXPECT_EQ(event.message.find("WIRE node key"), std::string::npos);
}

TEST_F(ContentOccurrence, AStepThatFailsEndsWithItsTextAndWritesNothing) {
  ContentOccurrenceSides no_backend = sides();
  no_backend.storage = nullptr;
  ContentOccurrenceSides no_node_key = sides();
  no_node_key.node_key_id = []() -> std::string {
    throw std::runtime_error("resolve this node's derived key id: no signer");
  };
  ContentOccurrenceSides unknown_node = sides();
  // The key id is obtained here and the failure comes later, when the occurrence is registered.
  // The reason follows the prefix, which is why the cases compare beginnings.
  unknown_node.node_key_id = [] { return std::string("node-unregistered"); };
  const struct {
    const char* name;
    ContentOccurrenceSides sides;
    std::string want_prefix;
  } cases[] = {
      {"memory engine", no_backend, std::string(kNoReadBackend)},
      {"no node key", no_node_key, "resolve this node's derived key id: no signer"},
      {"the register refused", unknown_node, "register content occurrence node-unregistered: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outcome = run(c.sides);
    ASSERT_TRUE(std::holds_alternative<std::string>(outcome));
    EXPECT_TRUE(std::get<std::string>(outcome).starts_with(c.want_prefix)) << std::get<std::string>(outcome);
    // Looks at the owner's rows under whatever key; held() would miss one written for
    // node-unregistered.
    EXPECT_TRUE(directory_->list_identity_occurrences_for(owner_).empty());
  }
}

}  // namespace
}  // namespace fenra::server::node
