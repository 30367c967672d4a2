// Consent spread and read back over real stores: the peer grant through the coverage path (one
// standing grant, whatever prefixes a repeat names), the grants that speak for a key, the
// prefixes consented toward an owner (none without a grant), and the owner's nodes covered with
// the owner itself as the only target when it holds none.

#include <gtest/gtest.h>

#include "auth_backends.hpp"
#include "delivery/consent_author.hpp"
#include "delivery/consent_coverage.hpp"
#include "delivery/consent_stance.hpp"
#include "engine/tests/test_signers.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/engine/self_registration.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/attestation.hpp"

namespace fenra::server::delivery {
namespace {

// Runs the consent functions against a real store, once for each backend name given as the test
// parameter. SetUp opens the store, builds a directory on it and registers three keys there: this
// node and two peers. The test then acts as the node, granting first to one peer and then to the
// other, and reads the grants back through the same services.
class ConsentCoverage : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    backend_ = std::make_unique<auth::test::OpenedBackend>(GetParam());
    // The skip leaves SetUp at once and the test body does not run, so nothing below may be relied
    // on by TearDown.
    if (!backend_->available()) GTEST_SKIP() << "no PostgreSQL test server in this run";
    clear_consent_process_registrations();
    services_.local_signer = node_.local;
    services_.classical_signer = node_.classical;
    std::function<void(const std::string&)> set_node_key_id;
    if (backend_->postgres()) {
      services_.directory = store::postgres::PostgresDirectory::create(backend_->postgres());
      // The callback writes to the same backend object the directory was created from, so the
      // registered key id and the directory rows end up in one store.
      set_node_key_id = [pg = backend_->postgres()](const std::string& k) {
        pg->set_node_key_id(k);
      };
    } else {
      services_.directory = store::sqlite::SqliteDirectory::create(backend_->sqlite());
      set_node_key_id = [db = backend_->sqlite()](const std::string& k) { db->set_node_key_id(k); };
    }
    // All three identities register with this one description, the peers as "node" too; only their
    // signers differ.
    engine::SelfKeyRegistration registration;
    registration.identity_type = "node";
    registration.identity_ref = "node";
    base::log::Capture quiet;
    node_key_ = engine::register_self_federation_key(services_, set_node_key_id, registration);
    for (auto* peer : {&peer_a_, &peer_b_}) {
      // A copy takes the peer's signers, so services_ keeps signing as the node while the peer's
      // key still goes into the same directory.
      engine::EngineServices other = services_;
      other.local_signer = peer->identity.local;
      other.classical_signer = peer->identity.classical;
      // The empty callback keeps a peer's registration from replacing the node key id set on the
      // backend just before.
      peer->key = engine::register_self_federation_key(other, [](const std::string&) {},
                                                       registration);
    }
  }
  void TearDown() override { clear_consent_process_registrations(); }

  struct Peer {
    engine::test::Identity identity;
    std::string key;
  };
  // Declared before services_ and so destroyed after it, which keeps the backend alive as long as
  // the directory built on it.
  std::unique_ptr<auth::test::OpenedBackend> backend_;
  engine::test::Identity node_ = engine::test::make_identity("node", 21);
  // Both peers use the name "peer"; only the number passed to make_identity tells them apart.
  Peer peer_a_{engine::test::make_identity("peer", 31), {}};
  Peer peer_b_{engine::test::make_identity("peer", 41), {}};
  engine::EngineServices services_;
  std::string node_key_;
};

TEST_P(ConsentCoverage, OnePeerGrantStandsAndReadsBackForTheKey) {
  base::log::Capture quiet;
  const auto first = ensure_peer_replication_consent(services_, node_key_, peer_a_.key,
                                                     default_attestation_prefixes());
  EXPECT_TRUE(first.freshly_created);
  const auto again =
      ensure_peer_replication_consent(services_, node_key_, peer_a_.key, {"trace:"});
  // The repeat asks for "trace:" alone yet gets the first grant's id back. The later read toward
  // peer_a_ still gives the default prefixes, so the repeat did not narrow the grant.
  EXPECT_EQ(again.attestation_id, first.attestation_id);
  EXPECT_FALSE(again.freshly_created);

  const auto covering = consent_grants_covering(services_, node_key_);
  // Must be an ASSERT, since the next line indexes the first element.
  ASSERT_EQ(covering.size(), 1u);
  EXPECT_EQ(covering[0].attestation_id, first.attestation_id);
  EXPECT_TRUE(consent_grants_covering(services_, peer_b_.key).empty());

  // Toward an "owner" holding no nodes: the owner key itself is the target.
  EXPECT_EQ(consented_prefixes_toward(services_, node_key_, peer_a_.key),
            std::optional<std::vector<std::string>>(default_attestation_prefixes()));
  // Tests for an absent optional, not an empty list, and fixes the starting point: peer_b_ has no
  // grant until the call below.
  EXPECT_FALSE(consented_prefixes_toward(services_, node_key_, peer_b_.key));

  const OwnerCoverageReport report =
      ensure_consent_to_owner_nodes(services_, node_key_, peer_b_.key, {"chat:", "trace:"});
  EXPECT_EQ(report.peers, (std::vector<std::string>{peer_b_.key}));
  // The prefixes passed in are what reads back, not the defaults, and the vector comparison checks
  // their order as well.
  EXPECT_EQ(consented_prefixes_toward(services_, node_key_, peer_b_.key),
            std::optional<std::vector<std::string>>({"chat:", "trace:"}));
}

INSTANTIATE_TEST_SUITE_P(Backends, ConsentCoverage,
                         ::testing::ValuesIn(auth::test::backend_names()));

}  // namespace
}  // namespace fenra::server::delivery
