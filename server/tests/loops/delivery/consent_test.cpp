// Consent grants authored by a node over real stores: who signs (the unowned node as itself, a
// stranger's key refused, an explicit signer by its derived key id), the replication grant's
// form, its refusals with nothing written, idempotence, and widening with its supersedes row.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "server/tests/auth_backends.hpp"
#include "base/tests/refusal_of.hpp"
#include "node/config_plane/reconcile.hpp"
#include "node/consent/consent_author.hpp"
#include "node/consent/consent_grants.hpp"
#include "loops/delivery/rooting_verdict.hpp"
#include "engine/tests/test_signers.hpp"
#include "server/tests/planted_ownership.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/replication/runtime.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/engine/self_registration.hpp"
#include "fenra/federation/admission/steward_readers.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/keyring/p256_software_signer.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/local_signer.hpp"
#include "fenra/server/error.hpp"
#include "loops/reconcile/consent_healer.hpp"
#include "loops/reconcile/consent_peer_set.hpp"
#include "loops/reconcile/reconcile_loop.hpp"

namespace fenra::server::loops::delivery {
namespace {

namespace json = base::json;

using base::test::refusal_of;

// A missing or non-array value gives an empty list, so a comparison with the expected texts fails
// in a readable way instead of crashing. The order of the items is kept, which lets the tests
// check sorting too.
std::vector<std::string> texts_of(const json::Value* value) {
  std::vector<std::string> out;
  if (value == nullptr || !value->is_array()) return out;
  for (const json::Value& item : value->as_array()) out.push_back(item.as_string());
  return out;
}

// Each test starts with a node and a peer registered in one fresh store of the backend named by
// the parameter. The node's services are what the consent calls sign with, and the peer is the key
// the grants are about.
class ConsentGrants : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    backend_ = std::make_unique<node::sign_in::test::OpenedBackend>(GetParam());
    // A skip in SetUp also keeps the test body from running, so nothing below needs to handle a
    // missing server.
    if (!backend_->available()) GTEST_SKIP() << "no PostgreSQL test server in this run";
    // These registrations belong to the process and not to the store, so they would carry over
    // from one test to the next. One test registers a seed folder; clearing before and after keeps
    // it from changing who signs in the others.
    node::consent::clear_consent_process_registrations();
    services_.local_signer = node_.local;
    services_.classical_signer = node_.classical;
    std::function<void(const std::string&)> set_node_key_id;
    // Both backends end up behind the same directory interface. What differs is the callback with
    // which registration stores the node's own key id in the backend.
    if (backend_->postgres()) {
      services_.directory = store::postgres::PostgresDirectory::create(backend_->postgres());
      set_node_key_id = [pg = backend_->postgres()](const std::string& k) {
        pg->set_node_key_id(k);
      };
    } else {
      services_.directory = store::sqlite::SqliteDirectory::create(backend_->sqlite());
      set_node_key_id = [db = backend_->sqlite()](const std::string& k) { db->set_node_key_id(k); };
    }
    engine::SelfKeyRegistration registration;
    registration.identity_type = "node";
    registration.identity_ref = "node";
    base::log::Capture quiet;
    node_key_ = engine::register_self_federation_key(services_, set_node_key_id, registration);
    // The peer's own self-signed key, as peering registers it; the node's key slot stays ours.
    engine::EngineServices peer = services_;
    // The copy keeps the node's directory and replaces only the signers, so the peer's key is
    // signed by the peer but stored where the node will look for it.
    peer.local_signer = peer_.local;
    peer.classical_signer = peer_.classical;
    kPeer = engine::register_self_federation_key(
        peer, [](const std::string&) {}, registration);
  }
  void TearDown() override { node::consent::clear_consent_process_registrations(); }

  // Counts the rows the node attested. Tests take the count before and after a call to show that
  // nothing was written; rows attested by the peer do not disturb it.
  std::size_t rows_by_node() const {
    return services_.directory->list_attestations_by(node_key_).size();
  }
  // A fatal assertion cannot be used in a helper that returns a value. A missing row is reported
  // with its id, and an empty row is returned so that the caller's comparisons fail instead of
  // reading an empty optional.
  records::Attestation stored(const std::string& id) const {
    auto row = services_.directory->get_attestation(id);
    EXPECT_TRUE(row.has_value()) << id;
    return row.value_or(records::Attestation{});
  }
  // Reads the prefixes from the stored row and not from the call's result, so the comparison
  // covers what was really written. A row without a payload gives an empty list.
  std::vector<std::string> prefixes_of(const std::string& id) const {
    const records::Attestation row = stored(id);
    const json::Value* payload = row.attestation_envelope.find("payload");
    return texts_of(payload ? payload->find("attestation_prefixes") : nullptr);
  }

  // The backend is built in SetUp because it depends on the parameter. It is declared before the
  // services, and members are destroyed in reverse order, so the directory held there is released
  // before the store beneath it.
  std::unique_ptr<node::sign_in::test::OpenedBackend> backend_;
  engine::test::Identity node_ = engine::test::make_identity("node", 21);
  engine::EngineServices services_;
  engine::test::Identity peer_ = engine::test::make_identity("peer", 31);
  std::string node_key_;
  std::string kPeer;
};

TEST_P(ConsentGrants, UnownedNodeAuthorsProvisionallyAsItselfAndStrangersAreRefused) {
  base::log::Capture capture;
  const node::consent::ConsentAuthor author = node::consent::resolve_consent_author(services_, node_key_, nullptr);
  EXPECT_EQ(author.key_id, node_key_);
  // With no signer and no key to consent for, the author is just the node's key id, and the grant
  // is signed with the signers of the services.
  EXPECT_FALSE(author.for_key_id);
  EXPECT_FALSE(author.signer);
  const auto events = capture.events();
  // This check is fatal because the next ones read the last event.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().level, base::log::Level::kWarn);
  EXPECT_EQ(events.back().target, "fenra_server::peer");
  EXPECT_TRUE(events.back().message.starts_with("consent authored by INFRASTRUCTURE"));

  // The named key is neither the node's nor one for which a signer was passed. The refusal gives
  // the process's node id and the engine's id separately, and here they are the same.
  EXPECT_EQ(refusal_of([&] { node::consent::resolve_consent_author(services_, "someone-else", nullptr); }),
            "refusing to emit a consent grant naming someone-else: this process is node " +
                node_key_ + " (engine " + node_key_ +
                "); a consent grant is self-attested (MRG 1.0-RC29 \u00a75.6.8.15) and authored "
                "by that node's OWNER, and nobody here holds someone-else (FenraServer#312 / "
                "#599)");
}

// An owned node whose owner keeps no identity at the active alias here (the owner signed the
// claim on another device) authors provisionally; a custody marker at that alias without a
// software seed means the owner's key is kept here in another form, and that is refused.
TEST_P(ConsentGrants, OwnedNodeFallsToTheNodeOnlyWhenTheOwnersIdentityIsNotKeptHere) {
  if (backend_->postgres()) GTEST_SKIP() << "the binding row is planted with SQLite SQL";
  const std::string owner_key =
      test::register_as(services_, engine::test::make_identity("owner", 41), "user");
  test::plant_owner_binding(backend_->sqlite(), owner_key, node_key_, "own-1");
  // Confirms that the planted row really makes the node owned. Without this the next block could
  // pass for the wrong reason, since an unowned node also authors provisionally.
  ASSERT_EQ(federation::admission::owner_of(*services_.directory, node_key_), owner_key);

  const std::filesystem::path seeds =
      std::filesystem::path(::testing::TempDir()) /
      // The owner key is fixed, so the backends' cases (separate processes under ctest, run at
      // once) would share and remove one folder: each process has its own.
      ("consent-seeds-" + owner_key.substr(0, 12) + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(seeds);
  std::filesystem::create_directories(seeds);
  // The folder is empty at this point, so there is neither a seed nor a marker under the alias
  // owner-user. That is the state in which the node may sign provisionally.
  node::consent::register_user_seed_location(seeds, "owner-user");
  {
    base::log::Capture capture;
    const node::consent::ConsentAuthor author = node::consent::resolve_consent_author(services_, node_key_, nullptr);
    EXPECT_EQ(author.key_id, node_key_);
    EXPECT_FALSE(author.for_key_id);
    EXPECT_FALSE(author.signer);
    std::vector<std::string> warnings;
    for (const auto& event : capture.events()) {
      if (event.level == base::log::Level::kWarn) warnings.push_back(event.message);
    }
    // There are two warnings in a fixed order: first why the owner cannot sign here, then that the
    // node signs instead. An unowned node's warning is the second one.
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_TRUE(warnings[0].starts_with("node is owned but the owner's seed is not on this node"));
    EXPECT_TRUE(warnings[1].starts_with("consent authored by INFRASTRUCTURE"));
    // The whole grant path stands on the provisional author.
    EXPECT_TRUE(node::consent::ensure_replication_consent(services_, node_key_, kPeer, {"trace:"}, {})
                    .freshly_created);
  }

  {
    // The inner block closes the stream, so the marker's content is on disk before the next call
    // reads the folder.
    std::ofstream marker(seeds / "owner-user.backend");
    marker << "hardware-token";
  }
  // The provisional grant made above is already in this count, so the comparison at the end covers
  // just the refused calls.
  const std::size_t before = rows_by_node();
  const std::string refusal = "consent refused: node " + node_key_ + " is owned by " + owner_key +
                              ", but no software seed for that key is under " + seeds.string() +
                              " (alias owner-user). A hardware-custodied owner must sign consent "
                              "on the client (2-phase, like the owner-binding claim) \u2014 that "
                              "door is not wired yet (FenraServer#599); the node will not sign "
                              "consent as itself";
  // The signer lookup and the author resolution must refuse with the same text, so neither can
  // fall back to the node's own key while the marker is there.
  EXPECT_EQ(refusal_of([&] { node::consent::steward_consent_signer(services_, node_key_); }), refusal);
  EXPECT_EQ(refusal_of([&] { node::consent::resolve_consent_author(services_, node_key_, nullptr); }), refusal);
  EXPECT_EQ(rows_by_node(), before);
  std::filesystem::remove_all(seeds);
}

// On an engine opened on its key store the classical signer is the platform's P-256 key, which
// names no node: the node still authors its grant as itself, named and signed by its hybrid
// identity, and finds it again.
TEST_P(ConsentGrants, OnAKeyStoreEngineTheNodeAuthorsAsItsHybridIdentity) {
  base::log::Capture quiet;
  const std::filesystem::path dir =
      std::filesystem::path(::testing::TempDir()) /
      ("consent-key-store-" + GetParam() + "-" + std::to_string(::getpid()));
  // The signer is exchanged after SetUp registered the node, so the registered key id still comes
  // from the hybrid identity while the classical signer now holds an unrelated key. A grant named
  // after the classical signer would not match that id.
  services_.classical_signer = std::make_shared<keyring::SoftwareSigner>("node", dir);
  const node::consent::GrantOutcome made =
      node::consent::ensure_replication_consent(services_, node_key_, kPeer, {"trace:"}, {});
  EXPECT_TRUE(made.freshly_created);
  const records::Attestation row = stored(made.attestation_id);
  // Both the attesting key and the scrub key must be the registered one. The lookup below searches
  // by that id, and the second ensure call would write another grant if the first had been stored
  // under a different name.
  EXPECT_EQ(row.attesting_key_id, node_key_);
  EXPECT_EQ(row.scrub_key_id, node_key_);
  EXPECT_EQ(node::consent::find_live_replication_grant(services_, node_key_, kPeer, std::nullopt)
                ->attestation_id,
            made.attestation_id);
  EXPECT_FALSE(node::consent::ensure_replication_consent(services_, node_key_, kPeer, {"trace:"},
                                                         {})
                   .freshly_created);
  std::filesystem::remove_all(dir);
}

TEST_P(ConsentGrants, ExplicitSignerMustHoldTheNamedKey) {
  const engine::test::Identity actor = engine::test::make_identity("actor", 51);
  // The key id is derived from the key and differs from the plain label "actor". The refusal
  // further down shows both, as label, slash and derived id.
  const std::string derived = engine::derive_key_id(*actor.local);
  // The derived key id is the signer's own: accepted although it differs from the bare label.
  const node::consent::ConsentAuthor author = node::consent::resolve_consent_author(services_, derived, actor.local);
  EXPECT_EQ(author.key_id, derived);
  // An explicit signer stays with the author, in contrast to the node's own case, where the field
  // is empty.
  EXPECT_EQ(author.signer, actor.local);
  // Holding some key is not enough: the actor's signer may not author under the node's id,
  // although that id is valid in this process.
  EXPECT_EQ(refusal_of([&] { node::consent::resolve_consent_author(services_, node_key_, actor.local); }),
            "refusing to emit a consent grant naming " + node_key_ +
                ": the explicit signer holds actor/" + derived +
                ", not that key \u2014 a consent grant is self-attested (MRG 1.0-RC29 "
                "\u00a75.6.8.15) and nobody signs as anyone else");
}

TEST_P(ConsentGrants, NodeSignedGrantCarriesTheNormalizedPrefixesAndItsForm) {
  base::log::Capture quiet;
  const auto wake = node::replication_reconcile_signal();
  // Zero waiting time makes this a poll that takes signals already pending. One left from earlier
  // work would otherwise make the check after the grant pass by itself.
  while (wake->wait_for(std::chrono::milliseconds(0))) {
  }
  // The three inputs become two prefixes: the blank before the second "trace:" is trimmed, which
  // makes it a duplicate, and the rest is stored sorted as "capacity:" and "trace:".
  const node::consent::GrantOutcome made = node::consent::ensure_replication_consent(services_, node_key_, kPeer,
                                                       {"trace:", " trace:", "capacity:"}, {});
  EXPECT_TRUE(made.freshly_created);
  // The new grant wakes the reconciler.
  EXPECT_TRUE(wake->wait_for(std::chrono::milliseconds(0)));
  const records::Attestation row = stored(made.attestation_id);
  EXPECT_EQ(row.attestation_type, "scores");
  EXPECT_EQ(row.attesting_key_id, node_key_);
  EXPECT_EQ(row.attested_key_id, kPeer);
  EXPECT_EQ(row.subject_key_ids, std::vector<std::string>{kPeer});
  EXPECT_EQ(row.weight, 1.0);
  const json::Value& envelope = row.attestation_envelope;
  EXPECT_EQ(envelope.find("dimension")->as_string(), "consent:replication:v1");
  EXPECT_EQ(envelope.find("subject_kind")->as_string(), "consent_replication");
  EXPECT_EQ(envelope.find("topical_relation")->as_string(), "bilateral_pair");
  const json::Value* payload = envelope.find("payload");
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(payload->find("grants")->as_string(), "replication");
  EXPECT_EQ(payload->find("audience")->as_string(), "federation");
  // A grant for no particular key leaves the member out of the payload altogether instead of
  // writing it empty.
  EXPECT_EQ(payload->find("for_key_id"), nullptr);
  EXPECT_EQ(prefixes_of(made.attestation_id), (std::vector<std::string>{"capacity:", "trace:"}));
  // The hash reported is the stored row's, so the fresh and the standing answers agree.
  EXPECT_EQ(made.content_hash, row.original_content_hash);

  // A second call finds the live grant and writes nothing, whatever prefixes it asks for.
  const std::size_t before = rows_by_node();
  // This call does not widen: it returns the standing grant with its old prefixes, even though
  // "other:" is not among them. Widening is done by ensure_consent_coverage.
  const node::consent::GrantOutcome again =
      node::consent::ensure_replication_consent(services_, node_key_, kPeer, {"other:"}, {});
  EXPECT_FALSE(again.freshly_created);
  EXPECT_EQ(again.attestation_id, made.attestation_id);
  EXPECT_EQ(again.content_hash, row.original_content_hash);
  EXPECT_EQ(rows_by_node(), before);
  EXPECT_FALSE(wake->wait_for(std::chrono::milliseconds(0)));  // nothing written, no nudge
}

TEST_P(ConsentGrants, RefusalsWriteNothing) {
  base::log::Capture quiet;
  const std::size_t before = rows_by_node();
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string text;
  };
  node::consent::ReplicationGrantOptions public_audience;
  public_audience.audience = "public";
  node::consent::ReplicationGrantOptions bad_principle;
  bad_principle.principle = "sell";
  // The author is put together by hand so that emit_grant_row can be called directly, which shows
  // that it guards itself and does not depend on the checks of the ensure calls.
  const node::consent::ConsentAuthor node{node_key_, std::nullopt, nullptr};
  // The coverage case passes an unknown node id on purpose. Getting the prefix refusal, and not
  // one about the key, shows that the prefixes are checked before the author is resolved.
  const std::vector<Case> cases = {
      {"blank prefixes",
       [&] {
         node::consent::emit_grant_row(services_, node, kPeer, {" ", ""}, {});
       },
       "refusing to author a consent:replication grant with an empty (vacuous) "
       "attestation-prefix set \u2014 persist admits an empty array but the grant would cover "
       "nothing (FenraServer#327 \u00a72 non-vacuous-prefix guard)"},
      {"blank prefixes through ensure",
       [&] { node::consent::ensure_replication_consent(services_, node_key_, kPeer, {"  "}, {}); },
       "refusing to author a consent:replication grant with an empty (vacuous) "
       "attestation-prefix set \u2014 persist admits an empty array but the grant would cover "
       "nothing (FenraServer#327 \u00a72 non-vacuous-prefix guard)"},
      {"blank prefixes for coverage",
       [&] { node::consent::ensure_consent_coverage(services_, "not-even-resolved", kPeer, {" "}); },
       "refusing to ensure coverage for an empty (vacuous) attestation-prefix set \u2014 see the "
       "non-vacuous-prefix guard on emit_grant_row"},
      {"audience outside the cohort scopes",
       [&] { node::consent::emit_grant_row(services_, node, kPeer, {"trace:"}, public_audience); },
       "consent audience public is not one of the closed cohort_scope values "
       "(self/family/community/affiliations/species/biosphere/federation)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal_of(c.call), c.text) << c.name;
  }
  // This refusal carries a reason from the grammar check in its middle, so the test compares just
  // the opening and the start of the quoted payload.
  const std::string grammar =
      refusal_of([&] { node::consent::emit_grant_row(services_, node, kPeer, {"trace:"}, bad_principle); });
  EXPECT_TRUE(grammar.starts_with("refusing to author a consent grant persist would reject: "))
      << grammar;
  EXPECT_NE(grammar.find(". Payload: {\"grants\":\"replication\""), std::string::npos) << grammar;
  // One comparison at the end covers all five refused calls.
  EXPECT_EQ(rows_by_node(), before);
}

TEST_P(ConsentGrants, CoverageWidensByWholePrefixesAndSupersedesTheNarrowerGrant) {
  base::log::Capture quiet;
  const node::consent::GrantOutcome first =
      node::consent::ensure_replication_consent(services_, node_key_, kPeer, {"capacity:"}, {});
  // Covered prefixes: nothing written.
  const node::consent::CoverageOutcome same = node::consent::ensure_consent_coverage(services_, node_key_, kPeer, {"capacity:"});
  EXPECT_FALSE(same.widened);
  EXPECT_EQ(same.attestation_id, first.attestation_id);

  // The new grant holds the union of the old prefixes and the requested ones, so the peer keeps
  // "capacity:" while gaining "trace:". A narrower replacement would take away what was granted
  // before.
  const node::consent::CoverageOutcome wide = node::consent::ensure_consent_coverage(services_, node_key_, kPeer, {"trace:"});
  EXPECT_TRUE(wide.widened);
  EXPECT_EQ(wide.superseded, first.attestation_id);
  EXPECT_EQ(prefixes_of(wide.attestation_id), (std::vector<std::string>{"capacity:", "trace:"}));
  // The check is fatal because the optional is dereferenced next. Widening writes two rows, the
  // wider grant and a supersedes row that refers to the old grant by its id.
  ASSERT_TRUE(wide.supersedes_attestation_id);
  const records::Attestation retire = stored(*wide.supersedes_attestation_id);
  EXPECT_EQ(retire.attestation_type, "supersedes");
  EXPECT_EQ(retire.attestation_envelope.find("references_attestation_id")->as_string(),
            first.attestation_id);

  // The live grant is now the wide one; a prefix that only begins with a granted one is not
  // covered by it.
  const auto live = node::consent::find_live_replication_grant(services_, node_key_, kPeer, std::nullopt);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->attestation_id, wide.attestation_id);
  // Although "trace:span:" lies under "trace:" as text, coverage compares whole prefixes, so a
  // third grant with all three is written.
  const node::consent::CoverageOutcome deeper =
      node::consent::ensure_consent_coverage(services_, node_key_, kPeer, {"trace:span:"});
  EXPECT_TRUE(deeper.widened);
  EXPECT_EQ(prefixes_of(deeper.attestation_id),
            (std::vector<std::string>{"capacity:", "trace:", "trace:span:"}));
}

TEST_P(ConsentGrants, ForKeyFilterIsAnExactMatch) {
  base::log::Capture quiet;
  const node::consent::GrantOutcome plain = node::consent::ensure_replication_consent(services_, node_key_, kPeer, {"a:"}, {});
  node::consent::ReplicationGrantOptions for_agent;
  // A machine may name only itself as the key it consents for.
  for_agent.for_key_id = node_key_;
  // The plain grant already covers this peer and prefix but names no key to consent for, so it
  // does not answer this request and a second grant is written beside it.
  const node::consent::GrantOutcome agent =
      node::consent::ensure_replication_consent(services_, node_key_, kPeer, {"a:"}, for_agent);
  EXPECT_TRUE(agent.freshly_created);
  EXPECT_NE(agent.attestation_id, plain.attestation_id);
  EXPECT_EQ(stored(agent.attestation_id)
                .attestation_envelope.find("payload")
                ->find("for_key_id")
                ->as_string(),
            node_key_);
  EXPECT_FALSE(
      node::consent::ensure_replication_consent(services_, node_key_, kPeer, {"a:"}, for_agent).freshly_created);
  // Neither of the two grants may stand in for another key: the plain one is no wildcard, and the
  // other names the node.
  EXPECT_FALSE(node::consent::find_live_replication_grant(services_, node_key_, kPeer, std::string("agent-8")));
  EXPECT_EQ(node::consent::find_live_replication_grant(services_, node_key_, kPeer, node_key_)->attestation_id,
            agent.attestation_id);
}

// The reconcile pass's convergence over the grants written above: the granted, registered peer
// gets its planes; a refused one gets none and is logged; a stopped runtime fails the pass.
TEST_P(ConsentGrants, ConsentPeersConvergeTheRuntimeToTheGrantedPeers) {
  base::log::Capture capture;
  loops::reconcile::PeerEntries handed;
  loops::reconcile::ConsentPeerInputs inputs;
  inputs.directory = services_.directory.get();
  inputs.node_key_ids = {node_key_};
  // The callback stands in for the runtime and keeps the last list it was handed, so the test can
  // compare what the peers would be set to.
  inputs.set_peers = [&](const loops::reconcile::PeerEntries& entries) { handed = entries; };
  EXPECT_TRUE(loops::reconcile::converge_consent_peers(inputs).empty());
  EXPECT_TRUE(handed.empty());

  node::consent::ensure_replication_consent(services_, node_key_, kPeer, {"trace:"}, {});
  inputs.node_key_ids = {node_key_, node_key_};  // a peer found twice is listed once
  // The result is the set of granted peers, while the callback receives the entries that the
  // replication library derives from the same key.
  EXPECT_EQ(loops::reconcile::converge_consent_peers(inputs), std::set<std::string>{kPeer});
  EXPECT_EQ(handed, edge::replication::replication_peer_entries(kPeer));

  // A returned text means refusal. The previous pass had left the peer's entries in the list, so
  // finding it empty shows that the refused peer was withdrawn and not merely left out of the
  // result.
  inputs.arbitrage_refusal = [](const std::string&) { return std::string("ratio 9.00:1"); };
  EXPECT_TRUE(loops::reconcile::converge_consent_peers(inputs).empty());
  EXPECT_TRUE(handed.empty());
  bool warned = false;
  for (const auto& e : capture.events()) {
    warned =
        warned || (e.message.starts_with("VR 4.1.4 withdraws-arbitrage: consent peer REFUSED") &&
                   e.level == base::log::Level::kWarn);
  }
  EXPECT_TRUE(warned);

  // An empty function means that no such check is made, so the peer is accepted again and the pass
  // gets as far as the throwing callback.
  inputs.arbitrage_refusal = nullptr;
  inputs.set_peers = [](const loops::reconcile::PeerEntries&) {
    throw edge::replication::RuntimeStopped();
  };
  // The runtime's exception is not swallowed: it comes out of the pass with the failed step named
  // in front of it.
  EXPECT_EQ(refusal_of([&] { loops::reconcile::converge_consent_peers(inputs); }),
            "replication set_peers failed to converge: replication runtime stopped");
}

TEST_P(ConsentGrants, AnalyzeConsentIsAuthoredOnceAndResolvesGranted) {
  base::log::Capture quiet;
  const auto id = node::consent::ensure_analyze_consent(services_, node_key_, kPeer);
  ASSERT_TRUE(id);
  const records::Attestation row = stored(*id);
  EXPECT_EQ(row.attestation_type, "scores");
  EXPECT_EQ(row.attested_key_id, kPeer);
  // The replication grant lists the peer as a subject, whereas this row names it just as the
  // attested key.
  EXPECT_TRUE(row.subject_key_ids.empty());
  EXPECT_EQ(row.attestation_envelope.find("scope")->as_string(), "analyze");
  EXPECT_EQ(services_.directory->resolve_scoped_consent(kPeer, node_key_, "analyze", std::nullopt,
                                                        base::Instant::now()),
            records::ConsentStance::Granted);
  // Granted through a "scores" row already: nothing more is written.
  const std::size_t before = rows_by_node();
  // An empty result means that consent was already in place, so a caller must not take it for a
  // failure.
  EXPECT_FALSE(node::consent::ensure_analyze_consent(services_, node_key_, kPeer));
  EXPECT_EQ(rows_by_node(), before);
}

// The healer over a grant addressed to this node whose subject has no bound node: no coverage
// is written and nothing is logged at WARN.
TEST_P(ConsentGrants, HealerLeavesASubjectWithoutBoundNodesAlone) {
  node::consent::ReplicationGrantOptions for_self;
  for_self.for_key_id = node_key_;
  {
    // The inner capture takes what authoring logs, because the node's provisional signature is
    // itself a warning and would spoil the check on the healer's events.
    base::log::Capture quiet;
    node::consent::ensure_replication_consent(services_, node_key_, kPeer, {"trace:"}, for_self);
  }
  // Makes sure the healer has a grant to look at; with none, the unchanged row count would prove
  // nothing.
  ASSERT_FALSE(services_.directory->list_live_consent_grants_for(node_key_).empty());
  const std::size_t before = rows_by_node();
  base::log::Capture capture;
  loops::reconcile::heal_consent(services_, node_key_);
  EXPECT_EQ(rows_by_node(), before);
  for (const auto& e : capture.events()) EXPECT_NE(e.level, base::log::Level::kWarn) << e.message;
}

// Rooting verdicts: an unknown key has nothing to root; the node's own self-signed "node" key
// ends at no steward, and its one-link chain is summarized.
TEST_P(ConsentGrants, RootingVerdictsNameTheFailingGate) {
  base::log::Capture quiet;
  EXPECT_EQ(json::write_compact(peer_rooting_verdict(*services_.directory, "nobody")),
            "{\"hint\":\"the directory holds no key record for this peer \u2014 nothing to root; "
            "the Key plane has not delivered it yet\",\"verdict\":\"no_record\"}");
  const json::Value verdict = peer_rooting_verdict(*services_.directory, node_key_);
  std::vector<std::string> names;
  for (const auto& [name, value] : verdict.as_object()) names.push_back(name);
  // The names are collected in stored order, so this checks both which members exist and that they
  // are sorted.
  EXPECT_EQ(names, (std::vector<std::string>{"chain", "detail", "hint", "kind", "verdict"}));
  EXPECT_EQ(verdict.find("verdict")->as_string(), "rejected");
  EXPECT_EQ(verdict.find("kind")->as_string(), "rooting_not_rooted_at_steward");
  EXPECT_TRUE(verdict.find("detail")->as_string().starts_with("NotRootedAtSteward { key_id: \""));
  const auto& chain = verdict.find("chain")->as_array();
  // The count is checked fatally before the first link is read. The node's key is signed by
  // itself, so the chain ends after one link without reaching a steward.
  ASSERT_EQ(chain.size(), 1u);
  const json::Value& link = chain[0];
  EXPECT_EQ(link.find("key_id")->as_string(), node_key_);
  EXPECT_TRUE(link.find("is_self_signed")->as_bool());
  // The summary shortens the content hash to its first characters, so it serves for recognition
  // and cannot replace the full hash of the stored row.
  EXPECT_EQ(link.find("original_content_hash")->as_string().size(), 12u);
  std::vector<std::string> link_names;
  for (const auto& [name, value] : link.as_object()) link_names.push_back(name);
  // The link's members are checked by order and number, without listing them; adding one to the
  // summary means changing the count.
  EXPECT_TRUE(std::is_sorted(link_names.begin(), link_names.end()));
  EXPECT_EQ(link_names.size(), 8u);
}

// Runs every test above once for each backend name, and the name arrives as GetParam().
INSTANTIATE_TEST_SUITE_P(Backends, ConsentGrants, ::testing::ValuesIn(node::sign_in::test::backend_names()));

}  // namespace
}  // namespace fenra::server::loops::delivery
