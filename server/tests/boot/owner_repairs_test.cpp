// The owner's repairs at boot over every backend: an unowned node repairs nothing and says so
// once; an owned node whose owner's pen is here has its machine-authored consent re-signed by
// the owner once, with the policy kept and the grant made for the engine's key, finds the
// owner's record bound, and runs the second consent pass after a failed anchoring. Then the
// consent re-sign's refusals, each leaving nothing authored.

#include "node/owner/owner_repairs.hpp"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "server/tests/auth_backends.hpp"
#include "server/tests/owner_node_fixture.hpp"
#include "server/tests/user_seed_folder.hpp"
#include "node/owner/consent_migration.hpp"
#include "node/consent/consent_author.hpp"
#include "node/consent/consent_grants.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/federation/audience/replication_grants.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/local_signer.hpp"
#include "fenra/records/local_signer_adapter.hpp"
#include "routes/setup/owner_binding.hpp"
#include "node/identity/user_identity.hpp"
#include "server/tests/registered_key.hpp"
#include "test_signers.hpp"

namespace fenra::server::boot {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;

// A user seed folder holding the owner's software identity at the alias "ada".
fs::path owner_seeds(const std::string& name) {
  // The name becomes part of the folder's path, so callers pass one unique to the test. They clean
  // up by removing the parent of the returned folder, not just the folder.
  const fs::path dir = test::fresh_user_seed_folder("owner_repairs_" + name);
  test::put_software_identity(dir, "ada", 91);
  // Only "ada" is put in this folder, while the tests register the location with "node-user"; this
  // file is what leads from the registered location to ada's identity.
  std::ofstream(dir / "active_user_alias") << "ada\n";
  return dir;
}

// Filters by exact target and keeps the logged order, so tests can compare whole lists without
// events from other targets upsetting them.
std::vector<base::log::Event> boot_events(const base::log::Capture& log) {
  std::vector<base::log::Event> out;
  for (const auto& event : log.events()) {
    if (event.target == "fenra_server::boot") out.push_back(event);
  }
  return out;
}

// Here the engine signs with the node key itself, so the key the owner binds and the key the
// grants are made for are the same. SetUp leaves the node unowned; a test calls claim() when it
// needs an owner.
class OwnerRepairs : public node::sign_in::test::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    // A skip or failure in the base SetUp returns only from that function, so it has to be checked
    // here before the backend's store is used.
    if (IsSkipped() || HasFailure()) return;
    // Consent registrations are process-wide; one left by an earlier test would make an owner's
    // pen reachable where a test expects none.
    node::consent::clear_consent_process_registrations();
    seeds_ = owner_seeds(GetParam() + "_" +
                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    services_.directory = backend_.store().directory();
    services_.local_signer = node_.local;
    services_.classical_signer = node_.classical;
    base::log::Capture quiet;
    node_key_ = test::register_key(services_.directory, node_, "node");
    peer_key_ = test::register_key(services_.directory, peer_, "node");
    other_peer_key_ = test::register_key(services_.directory, other_peer_, "node");
    pen_ = routes::setup::load_user_identity(seeds_, "ada").signer;
    // Derived from the pen because the owner's key is not registered yet; claim() does that.
    owner_key_ = engine::derive_key_id(*pen_);
  }
  void TearDown() override {
    node::consent::clear_consent_process_registrations();
    // seeds_ is still empty when SetUp returned early, as for a skipped backend, and then there is
    // no folder to remove.
    if (!seeds_.empty()) fs::remove_all(seeds_.parent_path());
  }

  // The owner claims the node: the owner's user-signed binding persisted, the seed folder
  // registered as compose registers it.
  void claim() {
    base::log::Capture quiet;
    (void)test::register_key(
        services_.directory,
        engine::test::Identity{pen_, std::make_shared<records::LocalSignerHardwareAdapter>(pen_)},
        "user");
    (void)routes::setup::persist_owner_binding(
        services_, node_key_, "self",
        routes::setup::sign_owner_binding(routes::setup::hybrid_signer_of(pen_), owner_key_, node_key_,
                                      {"infra:serve"}, "self"));
    // From here on consent authoring can reach the owner's pen. A grant meant to be the node's own
    // must therefore be written before claim(), or with the registrations cleared for the moment.
    node::consent::register_user_seed_location(seeds_, "node-user");
  }
  // A consent grant the node authors as itself (no owner's pen reachable).
  void machine_grant(const std::string& peer) {
    base::log::Capture quiet;
    // The purpose set here and the "trace:" prefix below are the policy that the re-signed grants
    // are later checked to have kept.
    node::consent::ReplicationGrantOptions options;
    options.purpose = "audit";
    (void)node::consent::ensure_replication_consent(services_, node_key_, peer, {"trace:"}, options);
  }
  // Lists only grants authored by the owner's key, so the node's own machine grants do not count
  // and the list stays empty until a re-sign has happened.
  std::vector<records::Attestation> owner_grants() const {
    return services_.directory->list_live_consent_grants_by(owner_key_);
  }

  engine::test::Identity node_ = engine::test::make_identity("repairs-node", 101);
  engine::test::Identity peer_ = engine::test::make_identity("repairs-peer", 111);
  engine::test::Identity other_peer_ = engine::test::make_identity("repairs-peer-two", 121);
  engine::EngineServices services_;
  fs::path seeds_;
  std::shared_ptr<const records::LocalSigner> pen_;
  std::string node_key_, peer_key_, other_peer_key_, owner_key_;
};

TEST_P(OwnerRepairs, AnUnownedNodeRepairsNothingAndSaysSoOnce) {
  // Shows that the anchoring callback is still called on an unowned node; the missing pen skips
  // the consent and record repairs, not this step.
  bool anchored = false;
  base::log::Capture log;
  run_owner_repairs(services_, [&] {
    anchored = true;
    return AnchorOutcome(NothingToAnchor{});
  });
  EXPECT_TRUE(anchored);
  const auto events = boot_events(log);
  // Exactly one event: neither consent pass reports the missing pen, and a NothingToAnchor outcome
  // adds no line.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, base::log::Level::kInfo);
  EXPECT_EQ(events[0].message,
            "boot: no owner pen on this node (unowned, or no user seed registered) \u2014 owner "
            "record heal skipped (#606)");
  EXPECT_TRUE(owner_grants().empty());
}

TEST_P(OwnerRepairs, TheOwnersPenReSignsTheMachineConsentOnceWithItsPolicy) {
  // Order matters: before claim() no seed folder is registered, so the node signs this grant as
  // itself and leaves the owner something to re-sign.
  machine_grant(peer_key_);
  claim();
  // The anchoring writes one more machine grant (as a pen-less boot would have), then fails:
  // the second consent pass still runs and re-signs it.
  const auto anchor = [&] {
    // Read before the clearing below, so that the same folder and alias can be registered again
    // afterwards.
    const auto seeds = node::consent::registered_user_seed_location();
    node::consent::clear_consent_process_registrations();
    machine_grant(other_peer_key_);
    // Without this the second consent pass would find no pen, and the grant for the second peer
    // would stay machine-authored.
    node::consent::register_user_seed_location(seeds->first, seeds->second);
    return AnchorOutcome(AnchorFailed{"no split home here"});
  };
  {
    base::log::Capture log;
    run_owner_repairs(services_, anchor);
    std::vector<std::string> lines;
    for (const auto& event : boot_events(log)) lines.push_back(event.message);
    // The order is part of the check: the first pass re-signs the grant for peer_key_, the record
    // heal finds nothing to do, the anchoring fails after adding the grant for other_peer_key_,
    // and the second pass re-signs that one.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "boot: machine-authored consent re-signed by the owner",
                         "boot: the owner's registration record already binds its subject (#606)",
                         "boot: agent login ceremony failed (non-fatal)",
                         "boot: machine-authored consent re-signed by the owner"}));
  }
  const std::vector<records::Attestation> grants = owner_grants();
  // One grant per peer: the second pass did not author the first peer's grant again.
  ASSERT_EQ(grants.size(), 2u);
  for (const records::Attestation& grant : grants) {
    // The signer changed to the owner, but the grant still has to name the node's key as the one
    // it is for.
    EXPECT_EQ(federation::audience::grant_for_key_id(grant.attestation_envelope), node_key_);
    const json::Value& payload = *grant.attestation_envelope.find("payload");
    EXPECT_EQ(payload.find("purpose")->as_string(), "audit");
    // Fatal on purpose, since the next line indexes the first element.
    ASSERT_EQ(payload.find("attestation_prefixes")->as_array().size(), 1u);
    EXPECT_EQ(payload.find("attestation_prefixes")->as_array()[0].as_string(), "trace:");
  }

  // The next boot finds every peer covered and the record bound.
  base::log::Capture log;
  // An empty result means nothing was re-signed. The capture is already running, so the exact list
  // below also shows that this direct call logs nothing under the boot target.
  EXPECT_TRUE(migrate_consent_grants(services_).empty());
  run_owner_repairs(services_, [] { return AnchorOutcome(NothingToAnchor{}); });
  std::vector<std::string> lines;
  for (const auto& event : boot_events(log)) lines.push_back(event.message);
  EXPECT_EQ(lines, std::vector<std::string>{
                       "boot: the owner's registration record already binds its subject (#606)"});
  EXPECT_EQ(owner_grants().size(), 2u);
  EXPECT_TRUE(std::holds_alternative<AlreadyBound>(heal_owner_record(services_)));
}

// The backend name becomes the test name's suffix, so it must contain only characters gtest
// accepts there.
INSTANTIATE_TEST_SUITE_P(Backends, OwnerRepairs, ::testing::ValuesIn(node::sign_in::test::backend_names()),
                         [](const auto& info) { return info.param; });

// The node's directory with its owner and the machine grants the re-sign reads; any write
// (an authored grant) is the double's unscripted refusal.
class GrantDirectory : public test::OwnerKeyDirectory {
 public:
  std::string node;
  std::vector<records::Attestation> machine;

  // Only the node's key has grants. The owner's list comes back empty, so no peer looks covered
  // already and each machine grant reaches the policy checks.
  std::vector<records::Attestation> list_live_consent_grants_by(
      std::string_view key_id) const override {
    return key_id == node ? machine : std::vector<records::Attestation>{};
  }
};

TEST(ConsentReSign, AGrantThisBuildCannotReproduceIsRefusedAndNothingAuthored) {
  node::consent::clear_consent_process_registrations();
  const fs::path seeds = owner_seeds("refusals");
  const auto pen = routes::setup::load_user_identity(seeds, "ada").signer;
  const engine::test::Identity node = engine::test::make_identity("refusal-node", 131);
  auto directory = std::make_shared<GrantDirectory>();
  directory->owner = engine::derive_key_id(*pen);
  directory->node = engine::derive_key_id(*node.local);
  directory->delegate(directory->owner, directory->node, "infra:serve")
      .attestation_envelope.as_object()
      .push_back("delegation_purpose", "owner_binding");
  // With an owner, a pen and this registration in place, the re-sign gets as far as reading the
  // grant, so the refusals below come from its policy and not from a missing pen.
  node::consent::register_user_seed_location(seeds, "node-user");
  engine::EngineServices services;
  services.directory = directory;
  services.local_signer = node.local;
  services.classical_signer = node.classical;

  // An empty string leaves the payload member out altogether, which is the first case; other
  // strings are parsed as JSON. The ids g-1 and peer-1 reappear in the expected messages.
  const auto grant = [](const std::string& payload) {
    records::Attestation row;
    row.attestation_id = "g-1";
    row.attested_key_id = "peer-1";
    row.subject_key_ids = {"peer-1"};
    row.attestation_envelope = json::Object{};
    if (!payload.empty()) row.attestation_envelope.as_object().push_back("payload", json::parse(payload));
    return row;
  };
  // Each pair is a payload and the start of its refusal. Dropping what cannot be read would change
  // the owner's policy, so the whole grant is refused: [1,2] holds no string and counts as no
  // prefixes, just like [], and "next week" is not treated as no expiry.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"",
       "consent grant g-1 carries no payload object \u2014 refusing to re-author a grant whose "
       "policy cannot be read"},
      {R"({"attestation_prefixes":["trace:"],"cohorts":[]})",
       "consent grant g-1 carries payload member(s) [\"cohorts\"] this build cannot reproduce."},
      {R"({"attestation_prefixes":[]})",
       "consent grant g-1 declares no attestation prefixes \u2014 refusing rather than "
       "substituting the defaults, which is exactly how a narrowed grant becomes a broad one"},
      {R"({"attestation_prefixes":[1,2]})", "consent grant g-1 declares no attestation prefixes"},
      {R"({"attestation_prefixes":["trace:"],"restrictions":[{"op":"drop_all"}]})",
       "consent grant g-1 has restrictions this build cannot parse ("},
      {R"({"attestation_prefixes":["trace:"],"valid_until":"next week"})",
       "consent grant g-1 has an unparseable valid_until \u2014 refusing rather than "
       "re-authoring WITHOUT an expiry the owner set"},
  };
  // Each round replaces the machine list, so a refusal can come only from the one grant under
  // test.
  for (const auto& [payload, refusal] : cases) {
    directory->machine = {grant(payload)};
    base::log::Capture log;
    try {
      (void)migrate_consent_grants(services);
      ADD_FAILURE() << payload << " was re-authored";
    } catch (const std::exception& e) {
      // Compared by prefix because some messages go on, for instance with the parser's detail
      // after the opening parenthesis.
      EXPECT_TRUE(std::string(e.what()).starts_with(refusal)) << payload << "\n" << e.what();
    }
  }
  // A restriction with its path before its tag reads like one with the tag first: the grant is
  // re-authored (here the double refuses the write, which is past every policy check).
  directory->machine = {grant(
      R"({"attestation_prefixes":["trace:"],"restrictions":[{"path":"/a","op":"strip_field"}]})")};
  try {
    (void)migrate_consent_grants(services);
    ADD_FAILURE();
  } catch (const std::exception& e) {
    // The text up to the colon comes from the re-sign and names node, peer and owner; what follows
    // is the double's own refusal, so it is not compared.
    EXPECT_TRUE(std::string(e.what()).starts_with("re-sign consent " + directory->node + " -> peer-1 as owner " +
                                                  directory->owner + ": "))
        << e.what();
  }
  // This test has no fixture to tidy up after it, and the registration would otherwise outlive the
  // folder removed next.
  node::consent::clear_consent_process_registrations();
  fs::remove_all(seeds.parent_path());
}

}  // namespace
}  // namespace fenra::server::boot
