// Anchoring the agent of a split home to its owner: every road that ends with nothing to do,
// the guards that keep any pen but the owner's from signing, the error texts of the steps that
// fail, and a successful run with its request and its event; then the ceremony itself over a
// real store, after which the owner stewards the agent and a second run has nothing to do.

#include "node/owner/agent_anchor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "server/tests/owner_node_fixture.hpp"
#include "server/tests/user_seed_folder.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/federation/admission/steward_readers.hpp"
#include "fenra/records/key_id.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/local_signer.hpp"
#include "fenra/records/local_signer_adapter.hpp"
#include "fenra/store/memory/backend.hpp"
#include "fenra/store/memory/directory/memory_directory.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/blob/sqlite_blob_storage.hpp"
#include "node/identity/user_identity.hpp"
#include "server/tests/registered_key.hpp"
#include "test_signers.hpp"

namespace fenra::server::boot {
namespace {

namespace fs = std::filesystem;

// The node's directory as the anchor reads it: the owner's user key, the owner binding of the
// node, the owner's occurrences; the occurrence listing can be made to fail on its own.
class AnchorDirectory : public test::OwnerKeyDirectory {
 public:
  // Separate from the directory-wide down flag: the owner binding stays readable while this
  // listing throws.
  bool occurrences_down = false;

  // The qualified call names the base version directly; an unqualified one would dispatch back to
  // this override and recurse.
  std::vector<records::IdentityOccurrence> list_identity_occurrences_for(
      std::string_view identity) const override {
    if (occurrences_down) throw std::runtime_error("occurrences unreadable");
    return GateDirectory::list_identity_occurrences_for(identity);
  }
};

// The label is the signer's own key_id(), which is not the derived id the tests hold in node_. The
// anchor has to arrive at that id itself.
node::NodeSignerPin pin_of(const records::LocalSigner& signer) {
  node::NodeSignerPin pin;
  pin.label = signer.key_id();
  pin.ed25519_public_key = signer.public_key();
  return pin;
}

// The anchor gets its surroundings through the callbacks in AgentAnchorSides, and this fixture
// supplies fakes for them. They capture this, so a value returned by sides() must not outlive the
// fixture. Evidence of signing collects in pens_ and requests_.
class AgentAnchor : public ::testing::Test {
 protected:
  // Table-driven tests call this again for each case, so it must rebuild the seed folder and the
  // directory from nothing. It does not clear stewards_, pens_ or requests_; a loop that depends
  // on those resets them itself.
  void SetUp() override {
    seeds_ = test::fresh_user_seed_folder(
        std::string("agent_anchor_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The owner's software identity at the alias "ada", and a stranger's at "eve".
    test::put_software_identity(seeds_, "ada", 51);
    test::put_software_identity(seeds_, "eve", 61);
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the identity is loaded on the next line.
    std::ofstream(seeds_ / "ada.backend") << "software";
    // Derived from the seed on disk, so the expected owner is the key that the anchor will get
    // when it loads the same alias.
    owner_ = engine::derive_key_id(*routes::setup::load_user_identity(seeds_, "ada").signer);
    // A new directory drops the rows and failure flags that an earlier case may have set.
    directory_ = std::make_shared<AnchorDirectory>();
    directory_->owner = owner_;
    node_ = engine::derive_key_id(*node_signer_.local);
    // Held by reference because the purpose is added to the stored row in place. With a copy, the
    // directory would keep a binding without its owner_binding purpose.
    auto& binding = directory_->delegate(owner_, node_, "infra:serve");
    binding.attestation_envelope.as_object().push_back("delegation_purpose", "owner_binding");
  }
  // Removes the parent and not just the seed folder, which also takes away the blob database that
  // the last test puts beside it.
  void TearDown() override { fs::remove_all(seeds_.parent_path()); }

  // Returns a setup in which anchoring succeeds. Each test then changes the one part it is about,
  // so a different outcome can be traced to that change.
  AgentAnchorSides sides() {
    AgentAnchorSides s;
    s.agent_key_id = [] { return std::string("agent-k"); };
    s.node_signer = pin_of(*node_signer_.local);
    s.directory = directory_;
    // Asking about any key other than the agent's throws, which would surface as a failed outcome.
    // The list is read when the callback runs, so a case may still set stewards_ after sides() has
    // been called.
    s.stewards_of = [this](const std::string& key) {
      if (key != "agent-k") throw std::runtime_error("asked about " + key);
      return stewards_;
    };
    s.device_class = "laptop";
    // The alias here is the default. A file named active_user_alias in the folder takes
    // precedence, which the failure cases use to point at other identities.
    s.user_seeds = std::make_pair(seeds_, std::string("ada"));
    s.content_kem = [] { return federation::ContentKemPublicKeys{"x-pub", "kem-pub"}; };
    // Stands in for signing: it records whose pen was handed over and what was requested. An empty
    // pens_ afterwards means the ceremony was never reached. The report says promoted, 0 published
    // and 2 local only, and those numbers come back in the success event.
    s.ceremony = [this](std::shared_ptr<const records::LocalSigner> pen,
                        const engine::SelfAtLoginRequest& request) {
      pens_.push_back(engine::derive_key_id(*pen));
      requests_.push_back(request);
      return LoginCeremonyReport{true, 0, 2};
    };
    return s;
  }

  fs::path seeds_;
  // Made once per fixture, so node_ comes out the same however often SetUp runs.
  engine::test::Identity node_signer_ = engine::test::make_identity("anchor-node", 71);
  std::shared_ptr<AnchorDirectory> directory_;
  std::string owner_;
  std::string node_;
  std::vector<std::string> stewards_;
  std::vector<std::string> pens_;
  std::vector<engine::SelfAtLoginRequest> requests_;
};

TEST_F(AgentAnchor, NothingToAnchorAndNothingSignedOnEveryRoadThatEndsEarly) {
  struct Case {
    std::string name;
    std::function<void(AgentAnchorSides&)> arrange;
  };
  // Each arrangement removes one condition for anchoring. The first also takes the directory down,
  // so that a read would not go unnoticed. The fourth needs all of its parts together: the owner
  // as steward, the node under "laptop" and the agent under "agent".
  const std::vector<Case> cases = {
      {"no node signer pinned: no directory read",
       [this](AgentAnchorSides& s) {
         s.node_signer.reset();
         directory_->down = true;
       }},
      {"the pinned signer is the engine's own key",
       [this](AgentAnchorSides& s) { s.agent_key_id = [this] { return node_; }; }},
      {"an unowned node", [this](AgentAnchorSides&) { directory_->rows.clear(); }},
      {"the owner stewards the agent, holds it, and every occurrence carries this class",
       [this](AgentAnchorSides&) {
         stewards_ = {owner_};
         directory_->occurrences.push_back({.identity_key_id = owner_,
                                            .occurrence_key_id = node_,
                                            .device_class = "laptop"});
         directory_->occurrences.push_back({.identity_key_id = owner_,
                                            .occurrence_key_id = "agent-k",
                                            .device_class = "agent"});
       }},
      {"an unreadable occurrence listing counts as no drift",
       [this](AgentAnchorSides&) {
         // The listing throws although the owner stewards the agent. An empty but readable listing
         // leads to a ceremony instead, so an error must not be treated as an empty list.
         stewards_ = {owner_};
         directory_->occurrences_down = true;
       }},
  };
  for (const Case& c : cases) {
    SetUp();
    stewards_.clear();
    // Must follow SetUp, because it copies the pointer to the directory that SetUp has just
    // created; the arrangement then edits that same directory.
    AgentAnchorSides s = sides();
    c.arrange(s);
    // Opened after the arrangement, so any event it holds comes from the anchoring call.
    base::log::Capture log;
    EXPECT_EQ(anchor_agent_occurrence(s), AnchorOutcome(NothingToAnchor{})) << c.name;
    EXPECT_TRUE(pens_.empty()) << c.name;
    EXPECT_TRUE(log.events().empty()) << c.name;
  }
}

TEST_F(AgentAnchor, AnOwnedSplitHomeWithoutARegisteredSeedFolderWarnsOnce) {
  AgentAnchorSides s = sides();
  // With no seed folder there is no owner's pen to load, so the agent cannot be anchored although
  // the node is owned.
  s.user_seeds.reset();
  base::log::Capture log;
  // The outcome is the same as on the silent roads, not a failure, so the warning is the sole sign
  // that something is left undone.
  EXPECT_EQ(anchor_agent_occurrence(s), AnchorOutcome(NothingToAnchor{}));
  const auto events = log.events();
  // Stops the test here when the count is wrong, since the checks below index the first event.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, base::log::Level::kWarn);
  EXPECT_EQ(events[0].target, "fenra_server::node_key");
  EXPECT_EQ(events[0].message,
            "split home is owned but no user seed dir is registered \u2014 the agent stays "
            "un-anchored to its human (consent reads for the agent find no steward)");
  ASSERT_EQ(events[0].fields.size(), 2u);
  EXPECT_EQ(events[0].fields[0], (base::log::EventField{"agent_key_id", "agent-k"}));
  EXPECT_EQ(events[0].fields[1], (base::log::EventField{"owner_key_id", owner_}));
  EXPECT_TRUE(pens_.empty());
}

TEST_F(AgentAnchor, AFailingStepEndsWithItsTextAndSignsNothing) {
  // Each case arranges its failure and names the text it ends with.
  using Arrange = std::function<std::string(AgentAnchorSides&)>;
  // Every case but its own fault is the working setup from sides(), so the text shows which step
  // stopped the run. Each message starts with the step and its subject, and ends with the cause
  // where one was thrown.
  const std::vector<std::pair<std::string, Arrange>> cases = {
      {"engine key",
       [](AgentAnchorSides& s) {
         s.agent_key_id = []() -> std::string { throw std::runtime_error("no signer"); };
         return std::string("resolve the engine's derived key_id: no signer");
       }},
      {"stewards",
       [](AgentAnchorSides& s) {
         s.stewards_of = [](const std::string&) -> std::vector<std::string> {
           throw std::runtime_error("directory unreadable");
         };
         return std::string("steward_bindings_of(agent-k): directory unreadable");
       }},
      {"a stranger's seed at the active alias",
       [this](AgentAnchorSides&) {
         // The trailing newline must be trimmed, since the expected text has the bare alias. Eve's
         // identity loads without trouble, so the refusal comes from comparing her derived key
         // with the owner's.
         std::ofstream(seeds_ / "active_user_alias") << "eve\n";
         const std::string eve =
             engine::derive_key_id(*routes::setup::load_user_identity(seeds_, "eve").signer);
         return "the user seed at alias eve derives " + eve + ", not the steward " + owner_ +
                " of " + node_ + " \u2014 not running a login ceremony as anyone but the owner";
       }},
      {"a custody this host does not sign with",
       [this](AgentAnchorSides&) {
         // Replaces the "software" written by SetUp while the seed itself stays in place. The
         // custody marker alone is enough to refuse.
         std::ofstream(seeds_ / "ada.backend", std::ios::trunc) << "pkcs11-yubikey";
         return std::string(
             "the user identity at alias ada is held under pkcs11-yubikey custody \u2014 only a "
             "software or platform-sealed identity signs here");
       }},
      {"no identity at the alias",
       [this](AgentAnchorSides&) {
         // An alias with no identity behind it is an error, with no fall back to the default
         // "ada".
         std::ofstream(seeds_ / "active_user_alias") << "bob";
         return "no user identity at alias bob under " + seeds_.string();
       }},
      {"content KEM",
       [](AgentAnchorSides& s) {
         s.content_kem = []() -> federation::ContentKemPublicKeys {
           throw std::runtime_error("store closed");
         };
         return std::string("load the content-KEM identity: store closed");
       }},
      {"ceremony",
       [this](AgentAnchorSides& s) {
         // This replaces the recording callback, so pens_ stays empty here whatever happens. The
         // error text is what shows that the ceremony was called.
         s.ceremony = [](auto, const auto&) -> LoginCeremonyReport {
           throw std::runtime_error("refused");
         };
         return "self_at_login(owner=" + owner_ + ", agent=agent-k): refused";
       }},
  };
  for (const auto& [name, arrange] : cases) {
    SetUp();
    pens_.clear();
    AgentAnchorSides s = sides();
    const std::string expected = arrange(s);
    const AnchorOutcome outcome = anchor_agent_occurrence(s);
    // Checked first because std::get would throw on any other outcome.
    ASSERT_TRUE(std::holds_alternative<AnchorFailed>(outcome)) << name;
    EXPECT_EQ(std::get<AnchorFailed>(outcome).error, expected) << name;
    EXPECT_TRUE(pens_.empty()) << name;
  }
}

// The owner already stewards the agent on each road, yet the ceremony has to run: once when only
// the claim's owner binding of the engine's key makes that steward (neither the agent nor the
// node is an occurrence yet), once when the node's occurrence carries another class.
TEST_F(AgentAnchor, AStewardWithoutTheCeremonysOccurrencesIsAnchoredAgain) {
  // The first case has an empty listing. In the second both keys are listed, but the node is under
  // "server" while sides() says "laptop", and that difference alone is enough to run the ceremony.
  const std::vector<std::pair<std::string, std::vector<records::IdentityOccurrence>>> cases = {
      {"stewarded by the claim's binding alone", {}},
      {"the agent held, the node's occurrence under another class",
       {{.identity_key_id = owner_, .occurrence_key_id = node_, .device_class = "server"},
        {.identity_key_id = owner_, .occurrence_key_id = "agent-k", .device_class = "agent"}}},
  };
  for (const auto& [name, occurrences] : cases) {
    SetUp();
    pens_.clear();
    // With the owner already a steward, a check that looked at stewardship alone would end with
    // nothing to do.
    stewards_ = {owner_};
    directory_->occurrences = occurrences;
    base::log::Capture quiet;
    EXPECT_EQ(anchor_agent_occurrence(sides()),
              AnchorOutcome(AgentAnchored{"fold:" + owner_ + ":agent-k"}))
        << name;
    // Exactly one entry, so the ceremony ran once and with the owner's key.
    EXPECT_EQ(pens_, std::vector<std::string>{owner_}) << name;
  }
}

TEST_F(AgentAnchor, TheOwnersPenAnchorsTheAgentAndTheNodeUnderThisClass) {
  base::log::Capture log;
  // No stewards and no occurrences are set, which is the state of a split home that has never been
  // anchored.
  const AnchorOutcome outcome = anchor_agent_occurrence(sides());
  EXPECT_EQ(outcome, AnchorOutcome(AgentAnchored{"fold:" + owner_ + ":agent-k"}));
  // Stops the test if the ceremony did not run, before its first request is read.
  ASSERT_EQ(pens_, std::vector<std::string>{owner_});
  const engine::SelfAtLoginRequest& request = requests_.at(0);
  EXPECT_EQ(request.identity_key_id, owner_);
  // The node goes in as the app side under its derived id, and the agent fills the other side.
  // Swapping them would give the agent the node's device class and encryption keys.
  EXPECT_EQ(request.app.occurrence_key_id, node_);
  EXPECT_EQ(request.app.device_class, "laptop");
  EXPECT_EQ(request.app.encryption_pubkeys, (records::EncryptionPubkeys{"x-pub", "kem-pub"}));
  EXPECT_EQ(request.agent.occurrence_key_id, "agent-k");
  EXPECT_EQ(request.agent.device_class, "agent");
  // The same id is returned in the outcome. It is built from the owner and the agent, so a
  // repeated run for the same pair arrives at the same value.
  EXPECT_EQ(request.bilateral_pair_id, "fold:" + owner_ + ":agent-k");

  std::vector<base::log::Event> events;
  // Filtered by target so that events from other parts do not affect the count.
  for (const auto& event : log.events()) {
    if (event.target == "fenra_server::node_key") events.push_back(event);
  }
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, base::log::Level::kInfo);
  EXPECT_TRUE(events[0].message.starts_with("split home: the agent is now an OCCURRENCE of its human"));
  std::vector<std::string> names;
  // Flattening each field to name=value lets one comparison check names, values and order
  // together. A field without a value would show as an empty one.
  for (const auto& field : events[0].fields) names.push_back(field.name + "=" + field.value.value_or(""));
  EXPECT_EQ(names, (std::vector<std::string>{"owner_key_id=" + owner_, "agent_key_id=agent-k",
                                             "node_key_id=" + node_, "delegation_promoted=true",
                                             "occurrences_published=0",
                                             "occurrences_local_only=2"}));
}

// The ceremony over a real directory and blob store, signed with the owner's pen: the node and
// the agent become the owner's occurrences and the owner stewards the agent, which is what the
// next anchoring of that split home finds (nothing to do).
TEST_F(AgentAnchor, TheCeremonyUnderThePenMakesTheOwnerTheAgentsSteward) {
  // Placed beside the seed folder, inside the directory that TearDown deletes.
  const fs::path blobs = seeds_.parent_path() / "blobs.db";
  auto storage = std::make_shared<store::sqlite::SqliteBlobStorage>(store::sqlite::open(blobs.string(), false));
  // This test uses its own in-memory directory in place of the fixture's fake, because the
  // ceremony has to write rows that are then read back.
  std::shared_ptr<const federation::FederationDirectory> directory =
      store::memory::MemoryDirectory::create(std::make_shared<store::memory::MemoryBackend>());
  const engine::test::Identity agent = engine::test::make_identity("anchor-agent", 81);
  const std::string agent_key = test::register_key(directory, agent, "agent");
  const std::string node_key = test::register_key(directory, node_signer_, "node");
  // Loaded from the same seed as owner_, so the registered key must equal it; the assertion below
  // confirms that both sides mean the same owner.
  const auto pen = routes::setup::load_user_identity(seeds_, "ada").signer;
  const std::string owner_key = test::register_key(
      directory, engine::test::Identity{pen, std::make_shared<records::LocalSignerHardwareAdapter>(pen)},
      "user");
  ASSERT_EQ(owner_key, owner_);

  // The engine's services sign as the agent, while the owner's pen is passed to the ceremony
  // separately. The two identities must not be mixed up.
  engine::EngineServices services;
  services.directory = directory;
  services.local_signer = agent.local;
  services.classical_signer = agent.classical;
  const federation::ContentKemPublicKeys kem = storage->load_or_init_content_kem_identity();
  engine::SelfAtLoginRequest request;
  request.identity_key_id = owner_key;
  // The node's side carries the public keys of this blob store, whereas the agent's side below is
  // given no encryption keys.
  request.app = {node_key, "laptop",
                 records::EncryptionPubkeys{kem.content_x25519_pubkey_b64,
                                            kem.content_ml_kem_768_pubkey_b64},
                 {}};
  request.agent = {agent_key, "agent", std::nullopt, {}};
  request.bilateral_pair_id = "fold:" + owner_key + ":" + agent_key;
  base::log::Capture quiet;
  const LoginCeremonyReport report =
      login_ceremony_as_owner(services, *storage, agent.local.get(), pen, request);
  EXPECT_TRUE(report.delegation_promoted);
  // Two occurrences, the node's and the agent's, both kept local.
  EXPECT_EQ(report.occurrences_local_only, 2u);

  const std::vector<std::string> stewards =
      federation::admission::steward_bindings_of(*directory, agent_key);
  // Membership is enough, because the list may name other stewards too.
  EXPECT_NE(std::find(stewards.begin(), stewards.end(), owner_key), stewards.end());
  // The flags are needed because the class checks sit inside the loop and would pass unnoticed if
  // the listing were empty.
  bool node_held = false;
  bool agent_held = false;
  for (const auto& row : directory->list_identity_occurrences_for(owner_key)) {
    if (row.occurrence_key_id == node_key) {
      node_held = true;
      EXPECT_EQ(row.device_class, "laptop");
    }
    if (row.occurrence_key_id == agent_key) {
      agent_held = true;
      EXPECT_EQ(row.device_class, "agent");
    }
  }
  EXPECT_TRUE(node_held);
  EXPECT_TRUE(agent_held);
}

}  // namespace
}  // namespace fenra::server::boot
