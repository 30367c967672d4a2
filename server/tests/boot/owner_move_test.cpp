// The owner-binding of a split home (the engine signs as an agent key, the node serves as a
// separate node key) over real stores. A first-run claim binds the owner to the engine's key,
// the key its NodeCode names; until the boot carries the binding onto the node key, the node key
// is unowned and the owner repairs and the agent's anchoring find nothing to do. The move signs
// with the owner's pen on this host, keeps the owner, the scopes and the audience, and runs once;
// then the repairs find the owner and the agent is anchored. Then the roads on which nothing
// moves: no pen, an unreadable pen, an unowned configured key, and a pen of someone else.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "node/identity_pins.hpp"
#include "server/tests/auth_backends.hpp"
#include "node/owner/agent_anchor.hpp"
#include "boot/node_key_boot.hpp"
#include "node/owner/owner_repairs.hpp"
#include "node/consent/consent_author.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/federation/admission/principal.hpp"
#include "fenra/federation/admission/steward_readers.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/local_signer.hpp"
#include "fenra/records/local_signer_adapter.hpp"
#include "fenra/server/error.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/blob/sqlite_blob_storage.hpp"
#include "node/sign_in/claim_pin.hpp"
#include "node/owner/owner.hpp"
#include "routes/setup/owner_binding.hpp"
#include "routes/setup/setup_routes.hpp"
#include "node/identity/user_identity.hpp"
#include "server/tests/registered_key.hpp"
#include "test_signers.hpp"
#include "server/tests/user_seed_folder.hpp"

namespace fenra::server::boot {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;

std::vector<std::string> messages(const base::log::Capture& log, std::string_view target) {
  std::vector<std::string> out;
  for (const auto& event : log.events()) {
    if (event.target == target) out.push_back(event.message);
  }
  return out;
}

std::optional<base::log::Event> find_event(const base::log::Capture& log, std::string_view prefix) {
  for (const auto& event : log.events()) {
    if (event.message.starts_with(prefix)) return event;
  }
  return std::nullopt;
}

class SplitHome : public node::sign_in::test::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    node::consent::clear_consent_process_registrations();
    seeds_ = test::fresh_user_seed_folder(
        "split_home_" + GetParam() + "_" +
        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The owner's software identity at "ada", a stranger's at "eve".
    test::put_software_identity(seeds_, "ada", 91);
    test::put_software_identity(seeds_, "eve", 93);
    std::ofstream(seeds_ / "active_user_alias") << "ada\n";
    directory_ = backend_.store().directory();
    // The engine signs as the agent: the key a claim's NodeCode names.
    services_.directory = directory_;
    services_.local_signer = agent_.local;
    services_.classical_signer = agent_.classical;
    base::log::Capture quiet;
    agent_key_ = test::register_key(directory_, agent_, "agent");
    node_key_ = test::register_key(directory_, node_, "node");
    pen_ = routes::setup::load_user_identity(seeds_, "ada").signer;
    owner_key_ = engine::derive_key_id(*pen_);
  }
  void TearDown() override {
    node::consent::clear_consent_process_registrations();
    if (!seeds_.empty()) fs::remove_all(seeds_.parent_path());
  }

  // The owner's pen on this host, read as the boot reads it.
  std::function<std::shared_ptr<const records::LocalSigner>()> pen_on_host() const {
    return routes::setup::owner_pen_on_host(seeds_, "node-user");
  }
  // `person` binds `key` to themselves, as the first-run claim persists it.
  void bind(const std::shared_ptr<const records::LocalSigner>& person, const std::string& key,
            const std::string& cohort = "self") {
    base::log::Capture quiet;
    (void)routes::setup::persist_owner_binding(
        services_, key, cohort,
        routes::setup::sign_owner_binding(routes::setup::hybrid_signer_of(person),
                                      engine::derive_key_id(*person), key, {"infra:serve"},
                                      cohort));
  }
  // Another agent key of this node's directory, registered as the boot found it.
  std::string another_agent(std::uint8_t seed) {
    base::log::Capture quiet;
    return test::register_key(
        directory_, engine::test::make_identity("split-agent-" + std::to_string(seed), seed),
        "agent");
  }
  std::vector<records::Attestation> bindings_of(const std::string& key) const {
    std::vector<records::Attestation> out;
    for (records::Attestation& row : directory_->list_attestations_for(key)) {
      if (row.attestation_type == "delegates_to") out.push_back(std::move(row));
    }
    return out;
  }

  engine::test::Identity agent_ = engine::test::make_identity("split-agent", 141);
  engine::test::Identity node_ = engine::test::make_identity("split-node", 151);
  std::shared_ptr<const federation::FederationDirectory> directory_;
  engine::EngineServices services_;
  fs::path seeds_;
  std::shared_ptr<const records::LocalSigner> pen_;
  std::string agent_key_, node_key_, owner_key_;
};

TEST_P(SplitHome, AClaimReachesTheNodeKeyAtTheNextBootAndTheRepairsFindTheOwner) {
  // As the boot pins the node signer of a split home.
  node::NodeSignerPin pin;
  pin.label = node_.local->key_id();
  pin.ed25519_public_key = node_.local->public_key();
  if (!node::pin_node_signer(pin)) GTEST_SKIP() << "another node signer is pinned in this process";
  node::consent::register_user_seed_location(seeds_, "node-user");

  const fs::path blobs = seeds_.parent_path() / "blobs.db";
  auto storage = std::make_shared<store::sqlite::SqliteBlobStorage>(
      store::sqlite::open(blobs.string(), false));
  int ceremonies = 0;
  int steward_reads = 0;  // made only once the node key's owner resolved
  AgentAnchorSides sides;
  sides.agent_key_id = [this] { return agent_key_; };
  sides.node_signer = pin;
  sides.directory = directory_;
  sides.stewards_of = [&](const std::string& key) {
    ++steward_reads;
    return federation::admission::steward_bindings_of(*directory_, key);
  };
  sides.device_class = "server";
  sides.user_seeds = node::consent::registered_user_seed_location();
  sides.content_kem = [storage] { return storage->load_or_init_content_kem_identity(); };
  sides.ceremony = [&](std::shared_ptr<const records::LocalSigner> pen,
                       const engine::SelfAtLoginRequest& request) {
    ++ceremonies;
    return login_ceremony_as_owner(services_, *storage, agent_.local.get(), std::move(pen),
                                   request);
  };
  const auto anchor = [&sides] { return anchor_agent_occurrence(sides); };

  // The first-run claim, pinned to the engine's key as the node's NodeCode names it.
  routes::setup::SetupState state;
  state.node_key_id = agent_key_;
  state.node_pubkey_b64 = base::base64_encode(agent_.local->public_key());
  state.services.directory = directory_;
  state.store = std::shared_ptr<const node::sign_in::WaCertStore>(&backend_.store(), [](auto*) {});
  state.pin = std::make_shared<routes::setup::ClaimPinHolder>();
  state.pin->arm("AB12-CD34");
  state.anchor_agent = anchor;
  json::Object body;
  body.push_back("key_id", json::Value(agent_key_));
  body.push_back("pubkey_ed25519_base64", json::Value(state.node_pubkey_b64));
  body.push_back("claim_pin", json::Value("AB12-CD34"));
  body.push_back("cohort_scope", json::Value("self"));
  body.push_back("owner_binding",
                 routes::setup::signed_owner_binding_value(routes::setup::sign_owner_binding(
                     routes::setup::hybrid_signer_of(pen_), owner_key_, agent_key_,
                     {"infra:serve", "infra:attest"}, "self")));
  http::Request request;
  request.method = "POST";
  request.path = "/v1/setup/root";
  request.body = json::write_compact(json::Value(std::move(body)));
  request.peer_address = "127.0.0.1";
  {
    base::log::Capture log;
    const http::Response answer = routes::setup::handle_root_claim(state, request);
    ASSERT_EQ(answer.status, 201) << answer.body;
    EXPECT_TRUE(find_event(log, "first-run claim: no agent to anchor"));
  }
  // The claim bound the engine's key; the node key stays unowned until the boot moves it.
  EXPECT_EQ(federation::admission::owner_of(*directory_, agent_key_), owner_key_);
  EXPECT_EQ(federation::admission::owner_of(*directory_, node_key_), std::nullopt);
  {
    base::log::Capture log;
    run_owner_repairs(services_, anchor);
    EXPECT_EQ(messages(log, "fenra_server::boot"),
              std::vector<std::string>{
                  "boot: no owner pen on this node (unowned, or no user seed registered) \u2014 "
                  "owner record heal skipped (#606)"});
  }
  EXPECT_EQ(steward_reads, 0);

  // The next boot moves the binding, then runs the repairs.
  {
    base::log::Capture log;
    EXPECT_EQ(move_owner_binding(services_, agent_key_, node_key_, pen_on_host()),
              OwnerBindingMove::kMoved);
    const std::optional<base::log::Event> moved =
        find_event(log, "owner-binding moved onto the node key");
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->level, base::log::Level::kInfo);
    EXPECT_EQ(moved->target, "fenra_server::node_key");
    EXPECT_EQ(moved->fields, (std::vector<base::log::EventField>{{"owner_key_id", owner_key_},
                                                                 {"from_key_id", agent_key_},
                                                                 {"to_key_id", node_key_}}));
  }
  // The owner's own statement about the node key: same scopes, same audience, the agent's
  // binding left as it was.
  const std::vector<records::Attestation> moved = bindings_of(node_key_);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].attesting_key_id, owner_key_);
  EXPECT_EQ(moved[0].subject_key_ids, std::vector<std::string>{node_key_});
  EXPECT_EQ(moved[0].cohort_scope, "self");
  EXPECT_EQ(routes::setup::envelope_scopes(moved[0].attestation_envelope),
            (std::vector<std::string>{"infra:attest", "infra:serve"}));
  EXPECT_EQ(bindings_of(agent_key_).size(), 1u);
  EXPECT_EQ(federation::admission::owner_of(*directory_, node_key_), owner_key_);
  EXPECT_EQ(routes::setup::owner_of(*directory_, node_key_), owner_key_);

  // The repairs now act for the owner. The claim's binding already made the owner the agent's
  // steward, yet neither the agent nor the node is an occurrence of the owner: the anchoring,
  // which reads the stewards only of an owned node, runs the ceremony once.
  EXPECT_EQ(resolve_owner_pen(services_).owner_key_id, owner_key_);
  {
    base::log::Capture log;
    run_owner_repairs(services_, anchor);
    EXPECT_EQ(messages(log, "fenra_server::boot"),
              (std::vector<std::string>{
                  "boot: the owner's registration record already binds its subject (#606)",
                  "boot: agent anchored to owner"}));
  }
  EXPECT_EQ(steward_reads, 1);
  EXPECT_EQ(ceremonies, 1);
  const std::vector<std::string> stewards =
      federation::admission::steward_bindings_of(*directory_, agent_key_);
  EXPECT_NE(std::find(stewards.begin(), stewards.end(), owner_key_), stewards.end());
  std::map<std::string, std::string> held;
  for (const records::IdentityOccurrence& row :
       directory_->list_identity_occurrences_for(owner_key_)) {
    held[row.occurrence_key_id] = row.device_class;
  }
  EXPECT_EQ(held, (std::map<std::string, std::string>{{agent_key_, "agent"},
                                                       {node_key_, "server"}}));

  // A boot after that moves nothing and anchors nothing.
  base::log::Capture log;
  EXPECT_EQ(move_owner_binding(services_, agent_key_, node_key_, pen_on_host()),
            OwnerBindingMove::kAlreadyOwned);
  EXPECT_EQ(bindings_of(node_key_).size(), 1u);
  EXPECT_EQ(anchor(), AnchorOutcome(NothingToAnchor{}));
  EXPECT_EQ(ceremonies, 1);
}

TEST_P(SplitHome, NothingMovesWithoutTheOwnersPenOrAnOwnerAndAStrangersPenIsRefused) {
  const auto eve = routes::setup::load_user_identity(seeds_, "eve").signer;
  const std::string eve_key = engine::derive_key_id(*eve);
  struct Case {
    std::string name;
    std::function<std::shared_ptr<const records::LocalSigner>()> pen;
    bool owned;  // ada binds the configured key
    OwnerBindingMove outcome;
    std::string event;  // the WARN event's message start, with its one field
    base::log::EventField field;
  };
  const std::vector<Case> cases = {
      {"no owner signer on disk",
       [] { return std::shared_ptr<const records::LocalSigner>(); },
       true,
       OwnerBindingMove::kNoSigner,
       "the node key was minted but no owner signer is on disk",
       {"node_key_id", node_key_}},
      {"an owner signer that cannot be read",
       []() -> std::shared_ptr<const records::LocalSigner> {
         throw std::runtime_error("resolve owner signer: seed unreadable");
       },
       true,
       OwnerBindingMove::kNoSigner,
       "could not resolve the owner signer to move the owner-binding onto the node key",
       {"error", "resolve owner signer: seed unreadable"}},
      {"an unowned configured key", pen_on_host(), false, OwnerBindingMove::kNothingToMove, "", {}},
  };
  std::uint8_t seed = 160;
  for (const Case& c : cases) {
    const std::string agent = another_agent(++seed);
    if (c.owned) bind(pen_, agent);
    base::log::Capture log;
    EXPECT_EQ(move_owner_binding(services_, agent, node_key_, c.pen), c.outcome) << c.name;
    EXPECT_TRUE(bindings_of(node_key_).empty()) << c.name;
    EXPECT_EQ(federation::admission::owner_of(*directory_, node_key_), std::nullopt) << c.name;
    if (c.event.empty()) {
      EXPECT_TRUE(messages(log, "fenra_server::node_key").empty()) << c.name;
      continue;
    }
    const std::optional<base::log::Event> warned = find_event(log, c.event);
    ASSERT_TRUE(warned) << c.name;
    EXPECT_EQ(warned->level, base::log::Level::kWarn) << c.name;
    EXPECT_EQ(warned->fields, std::vector<base::log::EventField>{c.field}) << c.name;
  }

  // The configured key belongs to eve, but the pen here is ada's: the boot stops, naming both,
  // and nobody's binding reaches the node key.
  const std::string agent = another_agent(++seed);
  bind(eve, agent);
  try {
    (void)move_owner_binding(services_, agent, node_key_, pen_on_host());
    ADD_FAILURE() << "the move ran as someone other than the owner";
  } catch (const NodeError& e) {
    EXPECT_EQ(std::string(e.what()),
              "refusing to move the owner-binding: the actor key is owned by " + eve_key +
                  " but this node holds a signer for " + owner_key_ +
                  ". Moving it would mean authoring an ownership claim as a party whose key we "
                  "do not have.");
  }
  EXPECT_TRUE(bindings_of(node_key_).empty());
}

INSTANTIATE_TEST_SUITE_P(Backends, SplitHome, ::testing::ValuesIn(node::sign_in::test::backend_names()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace fenra::server::boot
