// The retention sweep of this node's community key epochs on SQLite and PostgreSQL (the memory
// store keeps no blobs): past epochs disabled, the objects of epochs beyond the policy evicted
// only after this node's announcements of them are retracted, keys destroyed once nothing is
// bound to them, the current epoch and other minters' epochs never touched, and an eviction
// whose retraction is refused leaving its bytes and key in place.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/tests/test_signers.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/engine/attestation_assembly.hpp"
#include "fenra/engine/community_epoch_sweep.hpp"
#include "fenra/engine/emit.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/engine/envelope_reading.hpp"
#include "fenra/engine/self_registration.hpp"
#include "fenra/federation/blob/holds_bytes.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/blob/postgres_blob_storage.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"
#include "fenra/store/postgres/migrate.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/blob/sqlite_blob_storage.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "store/postgres/tests/scratch_database.hpp"

namespace fenra::engine {
namespace {

using federation::BlobBytes;
using federation::BlobError;
using federation::BlobHash;
using federation::CommunityDekKeyState;

enum class Backend { kSqlite, kPostgres };

class CommunityEpochSweep : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    base::log::Capture quiet;
    std::function<void(const std::string&)> set_node_key;
    if (GetParam() == Backend::kPostgres) {
      REQUIRE_SERVER();
      pg_.emplace("fenra_epoch_sweep");
      auto backend = store::postgres::PostgresBackend::open(pg_->url());
      store::postgres::run_migrations(*backend);
      directory_ = store::postgres::PostgresDirectory::create(backend);
      blobs_ = std::make_unique<store::postgres::PostgresBlobStorage>(backend);
      set_node_key = [backend](const std::string& k) { backend->set_node_key_id(k); };
    } else {
      auto backend = store::sqlite::open("sqlite::memory:", true);
      directory_ = store::sqlite::SqliteDirectory::create(backend);
      blobs_ = std::make_unique<store::sqlite::SqliteBlobStorage>(backend);
      set_node_key = [backend](const std::string& k) { backend->set_node_key_id(k); };
    }
    services_.directory = directory_;
    services_.local_signer = node_.local;
    services_.classical_signer = node_.classical;
    node_key_ = register_self_federation_key(services_, set_node_key,
                                             {.identity_type = "node", .identity_ref = "node-1"});
  }

  // Mints this node's epochs 0 to `current` of "c1" in turn, each holding the named objects
  // (stored with this node's holds_bytes claim and one at-rest grant) bound while current.
  void mint(std::uint64_t current, const std::map<std::uint64_t, std::vector<std::string>>& held) {
    for (std::uint64_t epoch = 0; epoch <= current; ++epoch) {
      blobs_->community_dek_put_self_retention("c1", node_key_, epoch, "wrap",
                                               base::Instant::now());
      if (const auto names = held.find(epoch); names != held.end()) {
        for (const std::string& name : names->second) hold(name, epoch);
      }
      if (epoch < current) blobs_->community_dek_bump_epoch("c1", node_key_);
    }
  }

  void hold(const std::string& name, std::uint64_t epoch) {
    const BlobBytes bytes(name.begin(), name.end());
    const BlobHash sha = crypto::sha256(bytes);
    by_name_[name] = sha;
    const auto claim = federation::blob::emit_holds_bytes_claim(
        *node_.local, federation::blob::random_claim_id(), node_key_, sha, bytes.size(),
        base::Instant::now());
    claim_ids_[name] = claim.attestation.attestation_id;
    // A community-tier object is held under a live binding to its epoch, then announced.
    ASSERT_TRUE(blobs_->community_dek_bind_blob_epoch(sha, "c1", node_key_, epoch));
    blobs_->store_blob_local(sha, federation::blob_body::Inline{bytes}, std::nullopt, "community",
                             federation::CryptoTier::CommunityDek, std::nullopt);
    blobs_->put_blob(sha, federation::blob_body::Inline{bytes}, std::nullopt, "community",
                     federation::CryptoTier::CommunityDek, std::nullopt,
                     federation::blob::holds_bytes_claim_of(claim));
    blobs_->put_at_rest_grant(sha, "amy-phone", "aes256_gcm_content_master", "wrapped",
                              "community");
  }

  // Another claim of this node of `type` whose evidence refs name `refs` (object names).
  void claim(const std::string& name, const std::string& type,
             const std::vector<std::string>& refs) {
    base::json::Array evidence;
    for (const std::string& ref : refs) evidence.push_back(base::hex_encode(by_name_.at(ref)));
    base::json::Object envelope;
    envelope.push_back("kind", "holds_bytes");
    envelope.push_back("evidence_refs", base::json::Value(std::move(evidence)));
    envelope.push_back("size", std::uint64_t{3});
    claim_ids_[name] = emit_attestation(
        services_, *node_.local,
        emit_input(type, parse_envelope_core(base::json::Value(std::move(envelope))), "federation"),
        ConsentSweep{});
  }

  EpochSweepReport sweep(const EngineServices& services) {
    base::log::Capture quiet;
    return sweep_community_epochs(services, *blobs_, *services.local_signer, "c1", now_);
  }
  EpochSweepReport sweep() { return sweep(services_); }

  std::set<std::string> held() const {
    std::set<std::string> out;
    for (const auto& [name, sha] : by_name_) {
      if (blobs_->blob_head(sha)) out.insert(name);
    }
    return out;
  }
  // The claims withdrawn, by name, each checked to carry the sweep's instant.
  std::set<std::string> withdrawn() const {
    std::set<std::string> out;
    for (const records::Attestation& a : directory_->list_attestations_by(node_key_)) {
      if (a.attestation_type != "withdraws") continue;
      EXPECT_EQ(a.asserted_at, now_);
      const auto* ref = a.attestation_envelope.find("references_attestation_id");
      for (const auto& [name, id] : claim_ids_) {
        if (ref != nullptr && ref->is_string() && ref->as_string() == id) out.insert(name);
      }
    }
    return out;
  }
  std::optional<CommunityDekKeyState> state(std::uint64_t epoch) const {
    return blobs_->community_dek_key_state("c1", node_key_, epoch);
  }

  std::optional<store::postgres::test::ScratchDatabase> pg_;
  std::shared_ptr<const federation::FederationDirectory> directory_;
  std::unique_ptr<federation::BlobStorage> blobs_;
  test::Identity node_ = test::make_identity("node", 23);
  EngineServices services_;
  std::string node_key_;
  base::Instant now_ = base::Instant::from_unix_nanos(1'780'000'000'123'000'000);
  std::map<std::string, BlobHash> by_name_;
  std::map<std::string, std::string> claim_ids_;
};

TEST_P(CommunityEpochSweep, WithoutAPolicyPastEpochsAreDisabledAndTheEmptyOnesDestroyed) {
  mint(3, {{1, {"one", "two"}}, {3, {"now"}}});
  const EpochSweepReport first = sweep();
  EXPECT_EQ(first, (EpochSweepReport{{0, 1, 2}, {0, 2}, 0, {{1, 2}}, {}}));
  EXPECT_EQ(epoch_sweep_report_json(first),
            R"({"blocked":[[1,2]],"destroyed":[0,2],"disabled":[0,1,2],"evicted_objects":0,)"
            R"("failed":[]})");
  EXPECT_EQ(state(1), CommunityDekKeyState::Disabled);
  EXPECT_EQ(state(2), CommunityDekKeyState::Destroyed);
  EXPECT_EQ(state(3), CommunityDekKeyState::Enabled);  // the current epoch is never touched
  // A disabled epoch is not disabled again; its live objects keep blocking it.
  EXPECT_EQ(sweep(), (EpochSweepReport{{}, {}, 0, {{1, 2}}, {}}));
  EXPECT_EQ(held(), (std::set<std::string>{"now", "one", "two"}));
  EXPECT_TRUE(withdrawn().empty());
  // No epoch record of this node (another minter's community, or none): nothing is past.
  EXPECT_EQ(sweep_community_epochs(services_, *blobs_, *node_.local, "elsewhere", now_),
            EpochSweepReport{});
}

TEST_P(CommunityEpochSweep, APolicyEvictsOnlyTheEpochsBeyondItAfterRetractingTheirClaims) {
  mint(3, {{1, {"one", "two"}}, {2, {"kept"}}});
  // Claims the eviction must leave alone: not a holds_bytes tag, or naming another object first.
  claim("bare type", "holds_bytes", {"one"});
  claim("kept first", federation::blob::holds_bytes_tag(by_name_["kept"]), {"kept", "one"});
  blobs_->community_dek_set_retain_past_epochs("c1", node_key_, 1);
  EXPECT_EQ(blobs_->community_dek_retain_past_epochs("c1", node_key_), 1u);

  // Current 3, policy 1: epochs 0 and 1 are beyond it, epoch 2 keeps its object.
  EXPECT_EQ(sweep(), (EpochSweepReport{{0, 1, 2}, {0, 1}, 2, {{2, 1}}, {}}));
  EXPECT_EQ(held(), (std::set<std::string>{"kept"}));
  EXPECT_EQ(withdrawn(), (std::set<std::string>{"one", "two"}));
  for (const char* name : {"one", "two"}) {
    SCOPED_TRACE(name);
    const auto binding = blobs_->community_dek_blob_binding(by_name_[name]);
    ASSERT_TRUE(binding);
    EXPECT_EQ(binding->binding.epoch, 1u);
    EXPECT_EQ(binding->evicted_at, base::format_rfc3339(now_));  // stamped, never deleted
    EXPECT_FALSE(blobs_->get_at_rest_grant(by_name_[name], "amy-phone"));
  }
  EXPECT_TRUE(blobs_->get_at_rest_grant(by_name_["kept"], "amy-phone"));
  EXPECT_EQ(state(1), CommunityDekKeyState::Destroyed);
  EXPECT_EQ(state(2), CommunityDekKeyState::Disabled);

  // Policy 0: every past epoch is beyond it.
  blobs_->community_dek_set_retain_past_epochs("c1", node_key_, 0);
  EXPECT_EQ(sweep(), (EpochSweepReport{{}, {2}, 1, {}, {}}));
  EXPECT_TRUE(held().empty());
  EXPECT_EQ(withdrawn(), (std::set<std::string>{"kept", "kept first", "one", "two"}));
}

TEST_P(CommunityEpochSweep, AnEvictionWhoseRetractionIsRefusedKeepsItsBytesAndKey) {
  mint(2, {{1, {"one"}}});
  blobs_->community_dek_set_retain_past_epochs("c1", node_key_, 0);
  // The same node key without its ML-DSA-65 half: no withdraws can be signed.
  EngineServices classical_only = services_;
  classical_only.local_signer = test::make_identity("node", 23, false).local;
  const EpochSweepReport report = sweep(classical_only);
  ASSERT_EQ(report.failed.size(), 1u);
  EXPECT_EQ(report.failed[0].first, 1u);
  EXPECT_EQ(report.failed[0].second,
            "attestation emission failed: evict epoch 1 of \"c1\": withdraws for "
            "announcement " +
                claim_ids_["one"] +
                " could not be admitted; bytes left in place for retry: backend: withdraws "
                "hybrid-sign: PQC local not configured (set pqc_key_id + pqc_key_path) \u2014 "
                "cannot emit a conformant federation-tier withdraws without a hybrid (Ed25519 "
                "+ ML-DSA-65) signer (VR 5.3.2.4.3.1)");
  // The empty epoch 0 is destroyed all the same; epoch 1 is neither counted nor destroyed.
  EXPECT_EQ(report.disabled, (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(report.destroyed, (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(report.evicted_objects, 0u);
  EXPECT_TRUE(report.blocked.empty());
  EXPECT_EQ(held(), (std::set<std::string>{"one"}));
  EXPECT_FALSE(blobs_->community_dek_blob_binding(by_name_["one"])->evicted_at);
  EXPECT_EQ(state(1), CommunityDekKeyState::Disabled);
  // The next sweep with a full signer finishes the job.
  EXPECT_EQ(sweep(), (EpochSweepReport{{}, {1}, 1, {}, {}}));
  EXPECT_EQ(withdrawn(), (std::set<std::string>{"one"}));
}

TEST_P(CommunityEpochSweep, APolicyIsReadOnlyWhenSet) {
  EXPECT_EQ(blobs_->community_dek_retain_past_epochs("c1", node_key_), std::nullopt);  // no row
  blobs_->community_dek_set_retain_past_epochs("c1", node_key_, 2);
  EXPECT_EQ(blobs_->community_dek_retain_past_epochs("c1", node_key_), 2u);
  EXPECT_EQ(blobs_->community_dek_current_epoch("c1", node_key_), 0u);  // epoch unchanged
  blobs_->community_dek_set_retain_past_epochs("c1", node_key_, std::nullopt);
  EXPECT_EQ(blobs_->community_dek_retain_past_epochs("c1", node_key_), std::nullopt);
  // Nothing live: the eviction writes nothing and reads no claim.
  EXPECT_EQ(community_dek_evict_epoch(services_, *blobs_, *node_.local, "c1", node_key_, 0, now_),
            0u);
}

INSTANTIATE_TEST_SUITE_P(Backends, CommunityEpochSweep,
                         ::testing::Values(Backend::kSqlite, Backend::kPostgres),
                         [](const auto& info) {
                           return info.param == Backend::kSqlite ? "Sqlite" : "Postgres";
                         });

}  // namespace
}  // namespace fenra::engine
