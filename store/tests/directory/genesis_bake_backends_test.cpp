// Baking an assembled genesis bundle on every backend: the test's genesis seed in force, its
// holders pinned with their real hybrid keys, and a bundle of one serve node and the seed's three
// baked delegation rows, authorized by A1 and B1. What a first bake lands, what a second finds,
// what a quorum refusal leaves, and the serve-node rules (re-anchor, identity, rollback).

#include <gtest/gtest.h>

#include "federation/tests/genesis/seed_documents.hpp"
#include "fenra/federation/accord/bootstrap_anchor.hpp"
#include "fenra/federation/genesis/bake.hpp"
#include "fenra/federation/genesis/bundle.hpp"
#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::store::test {
namespace {

using federation::genesis::bake_assembled_genesis;
using federation::genesis::bake_report_json;
using federation::genesis::BakeOutcome;
using federation::genesis::BakeReport;
using federation::genesis::test::HybridMember;
using federation::genesis::test::SeedDocuments;
using Kind = BakeOutcome::Kind;

const SeedDocuments& docs() {
  static const SeedDocuments d;
  return d;
}

const HybridMember& serve_node() {
  static const HybridMember m("serve-1", 71);
  return m;
}
const std::string kServer = "serve-1";

// The seed's bundle without its accord-holder records, and with a plain node in place of its
// canonical server (this node verifies no custody evidence, so neither an accord-holder record
// nor an accord-conferred role can be landed here), authorized by `signers`.
records::GenesisBundle assembled(std::vector<const HybridMember*> signers,
                                 const std::function<void(records::GenesisBundle&)>& change = {}) {
  records::GenesisBundle b = docs().bundle;
  b.holders.clear();
  // Made once: a post-quantum signature differs on every signing.
  static const records::KeyRecord node =
      federation::genesis::test::signed_key_record(serve_node(), docs().a1, "node", {});
  b.serve_nodes = {{node}};
  if (change) change(b);
  b.authorizations.clear();
  const auto digest = federation::genesis::authorization_digest(b);
  for (const HybridMember* holder : signers) {
    const records::ThresholdSignature share = holder->share(digest);
    b.authorizations.push_back(
        {holder->key_id(), share.ed25519_signature_base64, *share.mldsa65_signature_base64});
  }
  return b;
}

// ---- A stored row's material altered around its signed statement, behind the directory.

void damage(MemoryStore& store, const std::string& id) {
  store.backend->with_state([&](memory::MemoryState& state) {
    for (records::Attestation& row : state.attestations) {
      if (row.attestation_id != id) continue;
      row.scrub_signature_classical = "tampered";
      row.persist_row_hash = "tampered";
    }
  });
}
void damage(SqliteStore& store, const std::string& id) {
  store.backend->run_writer_task([&](sqlite::Connection& connection) {
    sqlite::Statement statement = connection.prepare(
        "UPDATE federation_attestations SET scrub_signature_classical = 'tampered', "
        "persist_row_hash = 'tampered' WHERE attestation_id = ?1");
    statement.bind(1, id);
    statement.step();
  });
}
void damage(PostgresStore& store, const std::string& id) {
  store.scratch->connect().exec(
      "UPDATE fenralens.federation_attestations SET scrub_signature_classical = 'tampered', "
      "persist_row_hash = 'tampered' WHERE attestation_id = $1",
      {id});
}

template <typename Store>
class GenesisBakeOnBackends : public DirectoryOnBackends<Store> {
 protected:
  void SetUp() override {
    DirectoryOnBackends<Store>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    seed_.emplace(docs().accord_holder_seed_json(), docs().canonical_seed_json());
    for (const HybridMember* holder : {&docs().a1, &docs().b1, &docs().c1}) {
      records::KeyRecord pinned = admissible(holder->key_id());
      pinned.pubkey_ed25519_base64 = holder->ed25519_public_base64();
      pinned.pubkey_ml_dsa_65_base64 = holder->mldsa65_public_base64();
      put(this->dir(), pinned);
    }
  }

  BakeReport bake(const records::GenesisBundle& b) const {
    base::log::Capture quiet;
    return bake_assembled_genesis(this->dir(), codecs::write_genesis_bundle(b));
  }

  std::optional<federation::accord::ScopedAccordSeed> seed_;
};

TYPED_TEST_SUITE(GenesisBakeOnBackends, AllBackends);

std::vector<std::pair<std::string, BakeOutcome>> all(const std::vector<std::string>& ids,
                                                     Kind kind) {
  std::vector<std::pair<std::string, BakeOutcome>> out;
  for (const std::string& id : ids) out.emplace_back(id, BakeOutcome{kind, {}});
  return out;
}

TYPED_TEST(GenesisBakeOnBackends, LandsWhatItCanOnceAndReportsEveryRecord) {
  // The seed's baked rows, and one ordinary row A1 signed.
  const records::GenesisBundle b =
      assembled({&docs().a1, &docs().b1}, [](records::GenesisBundle& b) {
        b.attestations.push_back({federation::genesis::test::baked_row(
            docs().a1, docs().b1, "row-1", "vouches_for", kServer, "{}")});
      });
  const std::string& server = kServer;
  const BakeReport first = this->bake(b);
  EXPECT_EQ(first.quorum_verified, 2u);
  EXPECT_EQ(first.serve_nodes, all({server}, Kind::Anchored));
  ASSERT_EQ(first.attestations.size(), 4u) << bake_report_json(first);
  // This node admits no baked delegation row (its rules are not here, and an accord dimension
  // needs an accord-holder attester, which no store here holds): each first write is refused
  // and reported with the refusal's kind token, and the bake goes on.
  const std::pair<std::string, std::string> refused[] = {
      {"genesis-charter", "federation_invalid_argument: "},
      {"genesis-grant:" + std::string(federation::genesis::test::kServerKeyId),
       "federation_invalid_argument: "},
      {"genesis-lifecycle", "federation_accord_dimension_requires_accord_holder: "},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& [id, outcome] = first.attestations[i];
    EXPECT_EQ(id, refused[i].first);
    EXPECT_EQ(outcome.kind, Kind::Skipped);
    EXPECT_EQ(outcome.reason.rfind(refused[i].second, 0), 0u) << outcome.reason;
    EXPECT_FALSE(this->dir().get_attestation(id)) << id;
  }
  EXPECT_EQ(first.attestations[3],
            (std::pair<std::string, BakeOutcome>{"row-1", {Kind::Anchored, {}}}));

  const BakeReport second = this->bake(b);
  EXPECT_EQ(second.serve_nodes, all({server}, Kind::AlreadyPresent));
  EXPECT_EQ(second.attestations[3],
            (std::pair<std::string, BakeOutcome>{"row-1", {Kind::AlreadyPresent, {}}}));
}

TYPED_TEST(GenesisBakeOnBackends, ARowWhoseStatementIsIntactIsRestored) {
  const records::GenesisBundle b =
      assembled({&docs().a1, &docs().b1}, [](records::GenesisBundle& b) {
        b.attestations = {{federation::genesis::test::baked_row(docs().a1, docs().b1, "row-1",
                                                                "vouches_for", kServer, "{}")}};
      });
  ASSERT_EQ(this->bake(b).attestations[0].second.kind, Kind::Anchored);
  damage(this->store_, "row-1");
  const BakeReport restored = this->bake(b);
  EXPECT_EQ(restored.attestations[0].second, (BakeOutcome{Kind::ReAnchored, {}}))
      << bake_report_json(restored);
  EXPECT_EQ(this->dir().get_attestation("row-1")->scrub_signature_classical,
            b.attestations[0].attestation.scrub_signature_classical);
  EXPECT_EQ(this->bake(b).attestations[0].second.kind, Kind::AlreadyPresent);
}

TYPED_TEST(GenesisBakeOnBackends, AQuorumRefusalWritesNothing) {
  const records::GenesisBundle b = assembled({&docs().a1});
  try {
    this->bake(b);
    ADD_FAILURE() << "baked";
  } catch (const records::FederationError& e) {
    EXPECT_EQ(std::string(e.what()),
              "genesis bundle refused: quorum not met: 1 distinct verified "
              "holder(s), 2 required");
  }
  EXPECT_FALSE(this->dir().lookup_public_key(kServer));
  EXPECT_FALSE(this->dir().get_attestation("genesis-charter"));
}

TYPED_TEST(GenesisBakeOnBackends, ServeNodesAreReAnchoredNeverRolledBackOrReplaced) {
  const std::string& server = kServer;
  const records::GenesisBundle empty_rows = assembled(
      {&docs().a1, &docs().b1}, [](records::GenesisBundle& b) { b.attestations.clear(); });
  // Listed twice: anchored, then found.
  const BakeReport twice =
      this->bake(assembled({&docs().a1, &docs().b1}, [](records::GenesisBundle& b) {
        b.attestations.clear();
        b.serve_nodes.push_back(b.serve_nodes[0]);
      }));
  EXPECT_EQ(twice.serve_nodes,
            (std::vector<std::pair<std::string, BakeOutcome>>{
                {server, {Kind::Anchored, {}}}, {server, {Kind::AlreadyPresent, {}}}}));
  EXPECT_EQ(bake_report_json(this->bake(empty_rows)),
            R"({"quorum_verified":2,"serve_nodes":[[")" + server +
                R"(","AlreadyPresent"]],"attestations":[]})");

  // Another statement of the node (its signature changed), then `edit`.
  auto changed = [&](std::function<void(records::KeyRecord&)> edit) {
    return assembled({&docs().a1, &docs().b1}, [&](records::GenesisBundle& b) {
      b.attestations.clear();
      b.serve_nodes[0].record.scrub_signature_classical = "another statement";
      edit(b.serve_nodes[0].record);
    });
  };
  // Other material around the same statement: already present.
  EXPECT_EQ(this->bake(assembled({&docs().a1, &docs().b1},
                                 [](records::GenesisBundle& b) {
                                   b.attestations.clear();
                                   b.serve_nodes[0].record.valid_from = at("2027-01-01T00:00:00Z");
                                   b.serve_nodes[0].record.identity_ref = "elsewhere";
                                 }))
                .serve_nodes,
            all({server}, Kind::AlreadyPresent));
  // Same valid_from, other statement: rollback refused.
  try {
    this->bake(changed([](records::KeyRecord&) {}));
    ADD_FAILURE() << "baked";
  } catch (const records::FederationError& e) {
    EXPECT_NE(std::string(e.what()).find("is not newer than the anchored"), std::string::npos)
        << e.what();
  }
  // Another Ed25519 key, even newer: identity change refused.
  try {
    this->bake(changed([](records::KeyRecord& r) {
      r.valid_from = at("2026-06-01T00:00:00Z");
      r.pubkey_ed25519_base64 = docs().c1.ed25519_public_base64();
    }));
    ADD_FAILURE() << "baked";
  } catch (const records::FederationError& e) {
    EXPECT_EQ(std::string(e.what()), "genesis bundle refused: serve node " + server +
                                         ": pubkey differs from the anchored row \u2014 a genesis "
                                         "bundle re-anchors a "
                                         "RECORD, never an identity");
  }
  // Newer, with another ML-DSA-65 key: re-anchored in place.
  const BakeReport newer = this->bake(changed([](records::KeyRecord& r) {
    r.valid_from = at("2026-06-01T00:00:00Z");
    r.pubkey_ml_dsa_65_base64 = docs().c1.mldsa65_public_base64();
  }));
  EXPECT_EQ(newer.serve_nodes, all({server}, Kind::ReAnchored));
  EXPECT_EQ(this->dir().lookup_public_key(server)->pubkey_ml_dsa_65_base64,
            docs().c1.mldsa65_public_base64());
}

}  // namespace
}  // namespace fenra::store::test
