// Consent spread and read back over real stores: the peer grant through the coverage path (one
// standing grant, whatever prefixes a repeat names), the grants that speak for a key, the
// prefixes consented toward an owner (none without a grant), and the owner's nodes covered with
// the owner itself as the only target when it holds none, and an owner's two nodes each covered
// and read back through the owner.

#include <gtest/gtest.h>

#include <algorithm>

#include "server/tests/auth_backends.hpp"
#include "node/consent/consent_author.hpp"
#include "node/consent/consent_coverage.hpp"
#include "node/consent/consent_stance.hpp"
#include "engine/tests/test_signers.hpp"
#include "server/tests/planted_ownership.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/engine/self_registration.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/attestation.hpp"

namespace fenra::server::loops::delivery {
namespace {

class ConsentCoverage : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    backend_ = std::make_unique<node::sign_in::test::OpenedBackend>(GetParam());
    if (!backend_->available()) GTEST_SKIP() << "no PostgreSQL test server in this run";
    node::consent::clear_consent_process_registrations();
    services_.local_signer = node_.local;
    services_.classical_signer = node_.classical;
    std::function<void(const std::string&)> set_node_key_id;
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
    for (auto* peer : {&peer_a_, &peer_b_}) {
      engine::EngineServices other = services_;
      other.local_signer = peer->identity.local;
      other.classical_signer = peer->identity.classical;
      peer->key = engine::register_self_federation_key(other, [](const std::string&) {},
                                                       registration);
    }
  }
  void TearDown() override { node::consent::clear_consent_process_registrations(); }

  struct Peer {
    engine::test::Identity identity;
    std::string key;
  };
  std::unique_ptr<node::sign_in::test::OpenedBackend> backend_;
  engine::test::Identity node_ = engine::test::make_identity("node", 21);
  Peer peer_a_{engine::test::make_identity("peer", 31), {}};
  Peer peer_b_{engine::test::make_identity("peer", 41), {}};
  engine::EngineServices services_;
  std::string node_key_;
};

TEST_P(ConsentCoverage, OnePeerGrantStandsAndReadsBackForTheKey) {
  base::log::Capture quiet;
  const auto first = node::consent::ensure_peer_replication_consent(services_, node_key_, peer_a_.key,
                                                     node::consent::default_attestation_prefixes());
  EXPECT_TRUE(first.freshly_created);
  const auto again =
      node::consent::ensure_peer_replication_consent(services_, node_key_, peer_a_.key, {"trace:"});
  EXPECT_EQ(again.attestation_id, first.attestation_id);
  EXPECT_FALSE(again.freshly_created);

  const auto covering = node::consent::consent_grants_covering(services_, node_key_);
  ASSERT_EQ(covering.size(), 1u);
  EXPECT_EQ(covering[0].attestation_id, first.attestation_id);
  EXPECT_TRUE(node::consent::consent_grants_covering(services_, peer_b_.key).empty());

  // Toward an "owner" holding no nodes: the owner key itself is the target.
  EXPECT_EQ(node::consent::consented_prefixes_toward(services_, node_key_, peer_a_.key),
            std::optional<std::vector<std::string>>(node::consent::default_attestation_prefixes()));
  EXPECT_FALSE(node::consent::consented_prefixes_toward(services_, node_key_, peer_b_.key));

  const node::consent::OwnerCoverageReport report =
      node::consent::ensure_consent_to_owner_nodes(services_, node_key_, peer_b_.key, {"chat:", "trace:"});
  EXPECT_EQ(report.peers, (std::vector<std::string>{peer_b_.key}));
  EXPECT_EQ(node::consent::consented_prefixes_toward(services_, node_key_, peer_b_.key),
            std::optional<std::vector<std::string>>({"chat:", "trace:"}));
}

// An owner holding two nodes: consent toward the owner covers each node in turn, and the
// prefixes consented toward the owner are read back from the grants naming its nodes.
TEST_P(ConsentCoverage, AnOwnersNodesAreEachCoveredAndReadBackThroughTheOwner) {
  if (backend_->postgres()) GTEST_SKIP() << "the binding rows are planted with SQLite SQL";
  base::log::Capture quiet;
  const std::string owner_key =
      test::register_as(services_, engine::test::make_identity("owner", 51), "user");
  // The owner's nodes: keys that name the node role.
  std::vector<std::string> nodes;
  for (std::uint8_t seed : {61, 62})
    nodes.push_back(test::register_as(services_, engine::test::make_identity("owned", seed),
                                      "node", {"node"}));
  std::sort(nodes.begin(), nodes.end());
  for (std::size_t i = 0; i < nodes.size(); ++i)
    test::plant_owner_binding(backend_->sqlite(), owner_key, nodes[i], "own-" + std::to_string(i));
  ASSERT_EQ(node::consent::owner_node_keys(services_, owner_key), nodes);

  EXPECT_FALSE(node::consent::consented_prefixes_toward(services_, node_key_, owner_key));
  const node::consent::OwnerCoverageReport report =
      node::consent::ensure_consent_to_owner_nodes(services_, node_key_, owner_key, {"chat:", "trace:"});
  EXPECT_EQ(report.peers, nodes);
  for (const std::string& node : nodes) {
    const auto grants = node::consent::consent_grants_covering(services_, node_key_);
    EXPECT_TRUE(std::any_of(grants.begin(), grants.end(), [&](const records::Attestation& g) {
      return std::find(g.subject_key_ids.begin(), g.subject_key_ids.end(), node) !=
             g.subject_key_ids.end();
    })) << node;
  }
  EXPECT_EQ(node::consent::consented_prefixes_toward(services_, node_key_, owner_key),
            std::optional<std::vector<std::string>>({"chat:", "trace:"}));
  // Covered again, nothing new is written.
  const auto before = node::consent::consent_grants_covering(services_, node_key_).size();
  node::consent::ensure_consent_to_owner_nodes(services_, node_key_, owner_key, {"chat:", "trace:"});
  EXPECT_EQ(node::consent::consent_grants_covering(services_, node_key_).size(), before);
}

INSTANTIATE_TEST_SUITE_P(Backends, ConsentCoverage,
                         ::testing::ValuesIn(node::sign_in::test::backend_names()));

}  // namespace
}  // namespace fenra::server::loops::delivery
