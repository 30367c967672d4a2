// The eviction sweep on SQLite and PostgreSQL (the memory store keeps no blobs): which blobs go
// and in what order (cache before pinned, ascending decayed score, the query's order on equal
// scores), the watermark edges, the pins an installed budget keeps, and the withdraws of this
// node's claims, emitted through the real directory, counted when they fail, never stopping a
// deletion; and the eviction of one blob, whose bytes never go before its claims are retracted.
// Blobs are written through the blob storage with this node's signed claims; access stamps and
// installed budgets, whose writers live elsewhere, are set with SQL.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/tests/test_signers.hpp"
#include "eviction/store_of.hpp"
#include "eviction/eviction_sweep.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/engine/attestation_assembly.hpp"
#include "fenra/engine/emit.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/engine/envelope_reading.hpp"
#include "fenra/engine/eviction_sweeper.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/engine/self_registration.hpp"
#include "fenra/federation/blob/holds_bytes.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/store/postgres/area_stores.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/blob/postgres_blob_storage.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"
#include "fenra/store/postgres/migrate.hpp"
#include "fenra/store/sqlite/area_stores.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/blob/sqlite_blob_storage.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "store/postgres/tests/scratch_database.hpp"

namespace fenra::engine::eviction {
namespace {

using federation::BlobBytes;
using federation::BlobError;
using federation::BlobHash;

enum class Backend { kSqlite, kPostgres };

// One store with what a sweep needs of it, and SQL for the rows written elsewhere.
struct Store {
  std::shared_ptr<const EvictionStore> eviction;
  std::shared_ptr<const federation::FederationDirectory> directory;
  std::unique_ptr<federation::BlobStorage> blobs;
  std::function<void(const std::string&)> exec;
  std::function<void(const std::string&)> set_node_key;
  std::string prefix;  // the table qualifier
  std::string access_table;
  std::function<std::string(const BlobHash&)> address_literal;
  std::function<std::string(long long seconds_ago)> instant_literal;
  std::function<std::string(const std::string& json)> json_literal;
};

struct Blob {
  std::string name;
  std::uint64_t size = 100;
  std::uint64_t access_count = 0;
  long long age_seconds = 0;  // negative: in the future
  std::optional<std::string> media_type = std::nullopt;
  bool claimed = true;
};

struct Pins {
  std::vector<std::string> pinned_class;
  std::uint64_t pin_reserve = 0;
};

class EvictionSweepBackends : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    base::log::Capture quiet;
    by_name_.clear();
    claim_ids_.clear();
    if (GetParam() == Backend::kPostgres) {
      REQUIRE_SERVER();
      pg_.emplace("fenra_eviction");
      auto backend = store::postgres::PostgresBackend::open(pg_->url());
      store::postgres::run_migrations(*backend);
      store_.eviction = store::postgres::make_eviction_store(backend);
      store_.directory = store::postgres::PostgresDirectory::create(backend);
      store_.blobs = std::make_unique<store::postgres::PostgresBlobStorage>(backend);
      store_.exec = [this](const std::string& sql) { pg_->connect().exec_script(sql); };
      store_.set_node_key = [backend](const std::string& k) { backend->set_node_key_id(k); };
      store_.prefix = "fenralens.";
      store_.access_table = "fenralens.federation_blobs";
      store_.address_literal = [](const BlobHash& sha) {
        return "'\\x" + base::hex_encode(sha) + "'::bytea";
      };
      store_.instant_literal = [](long long seconds_ago) {
        return "now() - interval '" + std::to_string(seconds_ago) + " seconds'";
      };
      store_.json_literal = [](const std::string& json) { return "'" + json + "'::jsonb"; };
    } else {
      auto backend = store::sqlite::open("sqlite::memory:", true);
      store_.eviction = store::sqlite::make_eviction_store(backend);
      store_.directory = store::sqlite::SqliteDirectory::create(backend);
      store_.blobs = std::make_unique<store::sqlite::SqliteBlobStorage>(backend);
      store_.exec = [backend](const std::string& sql) {
        backend->run_writer_task([&](store::sqlite::Connection& db) { db.execute_batch(sql); });
      };
      store_.set_node_key = [backend](const std::string& k) { backend->set_node_key_id(k); };
      store_.access_table = "federation_blob_access";
      store_.address_literal = [](const BlobHash& sha) {
        return "X'" + base::hex_encode(sha) + "'";
      };
      store_.instant_literal = [](long long seconds_ago) {
        const std::string shift = seconds_ago >= 0 ? "-" + std::to_string(seconds_ago)
                                                   : "+" + std::to_string(-seconds_ago);
        return "strftime('%Y-%m-%dT%H:%M:%f+00:00', 'now', '" + shift + " seconds')";
      };
      store_.json_literal = [](const std::string& json) { return "'" + json + "'"; };
    }
    services_.directory = store_.directory;
    services_.local_signer = node_.local;
    services_.classical_signer = node_.classical;
    now_ = base::Instant::now();
    services_.clock = [this] { return now_; };
    node_key_ = register_self_federation_key(services_, store_.set_node_key,
                                             {.identity_type = "node", .identity_ref = "node-1"});
  }

  // A second self-registered node key that signs through services of its own.
  struct Actor {
    test::Identity identity;
    EngineServices services;
    std::string key;
  };
  Actor register_actor() const {
    Actor actor{test::make_identity("actor", 50), services_, {}};
    actor.services.local_signer = actor.identity.local;
    actor.services.classical_signer = actor.identity.classical;
    actor.key = register_self_federation_key(actor.services, [](const std::string&) {},
                                             {.identity_type = "node", .identity_ref = "a-1"});
    return actor;
  }

  // Stores each blob (with this node's claim when `claimed`) and stamps its access.
  void hold(const std::vector<Blob>& blobs) {
    for (const Blob& b : blobs) {
      const BlobBytes bytes = body_of(b);
      const BlobHash sha = crypto::sha256(bytes);
      by_name_[b.name] = sha;
      const auto signed_claim = federation::blob::emit_holds_bytes_claim(
          *node_.local, federation::blob::random_claim_id(), node_key_, sha, bytes.size(),
          base::Instant::now());
      if (b.claimed) claim_ids_[b.name] = signed_claim.attestation.attestation_id;
      if (b.claimed) {
        store_.blobs->put_blob(sha, federation::blob_body::Inline{bytes}, b.media_type,
                               "federation", federation::CryptoTier::Plaintext, std::nullopt,
                               federation::blob::holds_bytes_claim_of(signed_claim));
      } else {
        store_.blobs->store_blob_local(sha, federation::blob_body::Inline{bytes}, b.media_type,
                                       "federation", federation::CryptoTier::Plaintext,
                                       std::nullopt);
      }
      store_.exec("UPDATE " + store_.access_table +
                  " SET last_accessed_at = " + store_.instant_literal(b.age_seconds) +
                  ", access_count = " + std::to_string(b.access_count) +
                  " WHERE sha256 = " + store_.address_literal(sha));
    }
  }

  void install(const std::string& node_id, const Pins& pins) {
    std::string classes = "[";
    for (const std::string& c : pins.pinned_class) {
      classes += (classes.size() > 1 ? ",\"" : "\"") + c + "\"";
    }
    classes += "]";
    const std::string scopes =
        "[{\"cohort_scope\":\"community\",\"budget_bytes\":1000000,"
        "\"pin_reserve_bytes\":" +
        std::to_string(pins.pin_reserve) + "}]";
    store_.exec("INSERT INTO " + store_.prefix +
                "storage_budget_installed (node_id, revision, epoch_id, scopes, pinned_class, "
                "wire, installed_at) VALUES ('" +
                node_id + "', 1, 'e1', " + store_.json_literal(scopes) + ", " +
                store_.json_literal(classes) + ", " +
                store_.json_literal("{\"node_id\":\"" + node_id + "\"}") + ", " +
                store_.instant_literal(0) + ")");
  }

  // A claim of this node of `type` whose "evidence_refs" names `refs` (blob names, in order),
  // remembered under `name`: the forms a held blob's own claim does not take.
  void claim(const std::string& name, const std::string& type,
             const std::vector<std::string>& refs) {
    base::json::Array evidence;
    for (const std::string& ref : refs) evidence.push_back(base::hex_encode(by_name_.at(ref)));
    claim_as(services_, *node_.local, name, type, std::move(evidence));
  }
  // A claim signed by `signer` (through `services`) whose "evidence_refs" is `evidence` as given.
  void claim_as(const EngineServices& services, const records::LocalSigner& signer,
                const std::string& name, const std::string& type, base::json::Array evidence) {
    base::json::Object envelope;
    envelope.push_back("kind", "holds_bytes");
    envelope.push_back("evidence_refs", base::json::Value(std::move(evidence)));
    envelope.push_back("size", std::uint64_t{100});
    claim_ids_[name] = emit_attestation(
        services, signer,
        emit_input(type, parse_envelope_core(base::json::Value(std::move(envelope))), "federation"),
        ConsentSweep{});
  }
  static std::string tag_of(const BlobHash& sha) { return federation::blob::holds_bytes_tag(sha); }

  // The names still held, in name order.
  std::set<std::string> survivors() const {
    std::set<std::string> out;
    for (const auto& [name, sha] : by_name_) {
      if (store_.blobs->blob_head(sha)) out.insert(name);
    }
    return out;
  }

  // The claims this node withdrew, by blob name.
  std::set<std::string> withdrawn() const {
    std::set<std::string> out;
    for (const records::Attestation& a : store_.directory->list_attestations_by(node_key_)) {
      if (a.attestation_type != "withdraws") continue;
      const auto* ref = a.attestation_envelope.find("references_attestation_id");
      for (const auto& [name, id] : claim_ids_) {
        if (ref != nullptr && ref->is_string() && ref->as_string() == id) out.insert(name);
      }
    }
    return out;
  }

  SweepReport sweep(std::uint64_t budget, double utilization, double half_life_days = 30.0) {
    EvictionSweeperConfig config;
    config.budget_bytes = budget;
    config.steady_state_utilization = utilization;
    config.half_life_days = half_life_days;
    return run_eviction_sweep(config, SweepParts{store_.eviction, services_});
  }

  static BlobBytes body_of(const Blob& b) {
    BlobBytes bytes(b.size, static_cast<std::uint8_t>('a'));
    std::copy(b.name.begin(), b.name.end(), bytes.begin());
    return bytes;
  }

  std::optional<store::postgres::test::ScratchDatabase> pg_;
  Store store_;
  test::Identity node_ = test::make_identity("node", 21);
  EngineServices services_;
  base::Instant now_;
  std::string node_key_;
  std::map<std::string, BlobHash> by_name_;
  std::map<std::string, std::string> claim_ids_;
};

constexpr long long kDay = 86400;

TEST_P(EvictionSweepBackends, OrderAndWatermarkEdges) {
  struct Case {
    std::string name;
    std::vector<Blob> blobs;
    std::uint64_t budget;
    double utilization;
    std::optional<Pins> pins;
    std::set<std::string> survivors;
    SweepReport report;
  };
  const std::vector<Case> cases = {
      {"usage at the watermark: nothing goes",
       {{"a", 100, 0, 10 * kDay}, {"b", 100, 0, 5 * kDay}},
       400,
       0.5,
       {},
       {"a", "b"},
       {200, 200, 0, 0, 0}},
      {"utilization above 1: the target is the budget",
       {{"a", 100, 0, 10 * kDay}, {"b", 100, 0, 5 * kDay}, {"c", 100, 0, kDay}},
       200,
       1.5,
       {},
       {"b", "c"},
       {300, 200, 1, 1, 0}},
      {"a budget of 0: every blob goes",
       {{"a", 100, 3, 10 * kDay}, {"b", 100, 0, 0}, {"c", 50, 9, -kDay}},
       0,
       0.92,
       {},
       {},
       {250, 0, 3, 3, 0}},
      // The least recently read blob is read often: its score is higher than a fresher one
      // read once, though the query order (last access first) names it first.
      {"decayed score over recency",
       {{"often", 100, 10, 20 * kDay}, {"once", 100, 0, kDay}, {"fresh", 100, 4, 0}},
       200,
       1.0,
       {},
       {"often", "fresh"},
       {300, 200, 1, 1, 0}},
      {"two to free: the two lowest scores",
       {{"often", 100, 10, 20 * kDay}, {"once", 100, 0, kDay}, {"fresh", 100, 4, 0}},
       100,
       1.0,
       {},
       {"often"},
       {300, 100, 2, 2, 0}},
      // Under one second of age (or in the future) no decay: equal scores keep the query order,
      // the older access first.
      {"equal scores: the older access goes",
       {{"future", 100, 0, -2 * kDay}, {"now", 100, 0, 0}},
       100,
       1.0,
       {},
       {"future"},
       {200, 100, 1, 1, 0}},
      {"cache before pinned, however cold the pinned one",
       {{"pinned", 100, 0, 90 * kDay, "image/png"}, {"cache", 100, 50, 0, "text/plain"}},
       100,
       1.0,
       Pins{{"image/png"}, 0},
       {"pinned"},
       {200, 100, 1, 1, 0}},
      {"pinned bytes at the reserve: passed over, usage stays above the target",
       {{"p1", 100, 0, 9 * kDay, "image/png"}, {"p2", 100, 0, 8 * kDay, "image/png"}},
       0,
       1.0,
       Pins{{"image/png"}, 200},
       {"p1", "p2"},
       {200, 200, 0, 0, 0}},
      {"a pinned blob too large for the reserve is passed over, a smaller one after it goes",
       {{"big", 300, 0, 9 * kDay, "image/png"}, {"small", 100, 0, kDay, "image/png"}},
       300,
       1.0,
       Pins{{"image/png"}, 150},
       {"big"},
       {400, 300, 1, 1, 0}},
      {"a candidate without a claim: deleted, no withdraws",
       {{"bare", 100, 0, 9 * kDay, std::nullopt, false}, {"kept", 100, 0, 0}},
       100,
       1.0,
       {},
       {"kept"},
       {200, 100, 1, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();  // a fresh store per case
    if (::testing::Test::IsSkipped()) return;
    hold(c.blobs);
    if (c.pins) install("owner-1", *c.pins);
    base::log::Capture log;
    EXPECT_EQ(sweep(c.budget, c.utilization), c.report);
    EXPECT_EQ(survivors(), c.survivors);
    // Exactly the evicted blobs that carried a claim had it withdrawn.
    std::set<std::string> expected_withdrawn;
    for (const Blob& b : c.blobs) {
      if (b.claimed && !c.survivors.contains(b.name)) expected_withdrawn.insert(b.name);
    }
    EXPECT_EQ(withdrawn(), expected_withdrawn);
  }
}

TEST_P(EvictionSweepBackends, PinsAreTheUnionOfEveryInstalledBudgetAndTheirReservesAdd) {
  hold({{"png", 100, 0, 9 * kDay, "image/png"},
        {"pdf", 100, 0, 8 * kDay, "application/pdf"},
        {"txt", 100, 0, 0, "text/plain"}});
  install("owner-a", {{"image/png"}, 60});
  install("owner-b", {{"application/pdf"}, 60});
  // Both pinned types hold, and the reserve is 120: after the cache blob neither pinned one may
  // go (200 - 100 < 120), so the sweep ends above its target.
  EXPECT_EQ(sweep(100, 1.0), (SweepReport{300, 200, 1, 1, 0}));
  EXPECT_EQ(survivors(), (std::set<std::string>{"png", "pdf"}));
}

TEST_P(EvictionSweepBackends, WithoutALocalSignerEveryClaimedEvictionCountsAFailedWithdraws) {
  hold({{"a", 100, 0, 9 * kDay}, {"b", 100, 0, 8 * kDay}, {"c", 100, 0, 0, std::nullopt, false}});
  services_.local_signer = nullptr;
  base::log::Capture log;
  EXPECT_EQ(sweep(0, 1.0), (SweepReport{300, 0, 3, 0, 2}));
  EXPECT_TRUE(survivors().empty());
  EXPECT_TRUE(withdrawn().empty());
  std::vector<std::string> prefixes;
  for (const base::log::Event& e : log.events()) {
    if (e.message != "fenra-persist v3.4.0 sweeper: withdraws emission failed") continue;
    EXPECT_EQ(e.level, base::log::Level::kWarn);
    EXPECT_EQ(e.target, "fenra_persist::engine");
    ASSERT_EQ(e.fields.size(), 2u);
    EXPECT_EQ(e.fields[0].name, "error");
    EXPECT_EQ(e.fields[0].value,
              "withdraws emit: Engine has no LocalSigner \u2014 a conformant federation-tier "
              "withdraws requires a hybrid (Ed25519 + ML-DSA-65) signer (VR 5.3.2.4.3.1)");
    EXPECT_EQ(e.fields[1].name, "sha256_prefix");
    prefixes.push_back(*e.fields[1].value);
  }
  EXPECT_EQ(prefixes, (std::vector<std::string>{base::hex_encode(by_name_["a"]).substr(0, 16),
                                                base::hex_encode(by_name_["b"]).substr(0, 16)}));
}

// An engine whose classical signer is a key-store alias beside its local seed: the claims were
// signed by the LocalSigner, so theirs are the ones withdrawn, by that same key.
TEST_P(EvictionSweepBackends, ClaimsOfTheLocalSignerAreWithdrawnBesideAnotherClassicalKey) {
  hold({{"a", 100, 0, 9 * kDay}, {"b", 100, 0, 8 * kDay}, {"kept", 100, 0, 0}});
  const test::Identity store_key = test::make_identity("node-signer", 40);
  services_.classical_signer = store_key.classical;
  ASSERT_NE(federation_key_id_of(services_), node_key_);
  base::log::Capture log;
  EXPECT_EQ(sweep(100, 1.0), (SweepReport{300, 100, 2, 2, 0}));
  EXPECT_EQ(survivors(), (std::set<std::string>{"kept"}));
  EXPECT_EQ(withdrawn(), (std::set<std::string>{"a", "b"}));
  for (const records::Attestation& a : store_.directory->list_attestations_by(node_key_)) {
    if (a.attestation_type == "withdraws") EXPECT_EQ(a.scrub_key_id, node_key_);
  }
}

// A store whose third delete fails: the first two stay deleted, their withdraws stay emitted,
// and the sweep fails with the delete's own error.
class FailingThirdDelete final : public EvictionStore {
 public:
  explicit FailingThirdDelete(std::shared_ptr<const EvictionStore> inner)
      : inner_(std::move(inner)) {}
  std::uint64_t federation_blob_bytes() const override { return inner_->federation_blob_bytes(); }
  std::vector<SweepCandidate> sweep_candidates(std::int64_t limit, double h) const override {
    return inner_->sweep_candidates(limit, h);
  }
  std::uint64_t pinned_blob_bytes(const std::vector<std::string>& m) const override {
    return inner_->pinned_blob_bytes(m);
  }
  std::vector<InstalledBudget> list_installed_storage_budgets() const override {
    return inner_->list_installed_storage_budgets();
  }
  std::optional<InstalledBudget> get_installed_storage_budget(std::string_view n) const override {
    return inner_->get_installed_storage_budget(n);
  }
  std::vector<BlobAddress> blobs_authored_by(std::string_view author) const override {
    return inner_->blobs_authored_by(author);
  }
  bool delete_blob(const BlobAddress& sha) const override {
    if (++deletes_ == 3) throw BlobError::backend("delete_blob: disk I/O error");
    return inner_->delete_blob(sha);
  }
  std::string_view log_target() const override { return inner_->log_target(); }

 private:
  std::shared_ptr<const EvictionStore> inner_;
  mutable int deletes_ = 0;
};

TEST_P(EvictionSweepBackends, AFailedDeleteEndsTheSweepAndKeepsWhatWasDone) {
  hold({{"a", 100, 0, 9 * kDay},
        {"b", 100, 0, 8 * kDay},
        {"c", 100, 0, 7 * kDay},
        {"d", 100, 0, 6 * kDay}});
  store_.eviction = std::make_shared<FailingThirdDelete>(store_.eviction);
  try {
    sweep(0, 1.0);
    ADD_FAILURE() << "the sweep did not fail";
  } catch (const BlobError& e) {
    EXPECT_EQ(std::string(e.what()), "backend: delete_blob: disk I/O error");
  }
  EXPECT_EQ(survivors(), (std::set<std::string>{"c", "d"}));
  // The third candidate's withdraws came before its delete; the fourth was never reached.
  EXPECT_EQ(withdrawn(), (std::set<std::string>{"a", "b", "c"}));
}

// One blob given up on purpose: its claims retracted first, stamped with the caller's time,
// then its bytes; again, nothing is left to retract or delete; other blobs keep theirs.
TEST_P(EvictionSweepBackends, EvictingOneBlobRetractsItsClaimsThenDeletesIt) {
  hold({{"a"}, {"b"}, {"loose", 100, 0, 0, std::nullopt, false}});
  const base::Instant at = base::Instant::from_unix_nanos(1'780'000'000'123'000'000);
  base::log::Capture quiet;
  struct Step {
    std::string blob;
    BlobEviction eviction;
    std::set<std::string> survivors;
    std::set<std::string> withdrawn;
  };
  const std::vector<Step> steps = {
      {"a", {1, true}, {"b", "loose"}, {"a"}},
      {"a", {0, false}, {"b", "loose"}, {"a"}},  // its claim already stands withdrawn
      {"loose", {0, true}, {"b"}, {"a"}},        // no claim of this node
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.blob);
    EXPECT_EQ(evict_blob(*store_.eviction, services_, by_name_[step.blob], at), step.eviction);
    EXPECT_EQ(survivors(), step.survivors);
    EXPECT_EQ(withdrawn(), step.withdrawn);
  }
  for (const records::Attestation& a : store_.directory->list_attestations_by(node_key_)) {
    if (a.attestation_type == "withdraws") EXPECT_EQ(a.asserted_at, at);
  }
  // A blob never stored: nothing to retract, nothing deleted.
  EXPECT_EQ(evict_blob(*store_.eviction, services_, crypto::sha256(BlobBytes{1, 2, 3}), at),
            (BlobEviction{0, false}));
}

// The bytes never go while a claim of this node for them still stands: without a signer nothing
// is touched; a retraction that is not admitted (a signer without its ML-DSA-65 half) keeps them.
TEST_P(EvictionSweepBackends, EvictingOneBlobKeepsItsBytesWhileAClaimCannotBeRetracted) {
  hold({{"a"}});
  const base::Instant at = base::Instant::now();
  base::log::Capture quiet;
  const auto refused = [&](const EngineServices& services) {
    try {
      evict_blob(*store_.eviction, services, by_name_["a"], at);
    } catch (const BlobError& e) {
      EXPECT_EQ(e.kind(), BlobError::Kind::Backend);
      return std::string(e.what());
    }
    return std::string("no failure");
  };
  EngineServices no_signer = services_;
  no_signer.local_signer = nullptr;
  EXPECT_EQ(refused(no_signer),
            "backend: evict_blob requires a LocalSigner to hybrid-sign federation-tier withdraws "
            "(VR 5.3.2.4.3.1); this Engine has none (constructed via from_shared)");
  EngineServices classical_only = services_;
  classical_only.local_signer = test::make_identity("node", 21, false).local;
  EXPECT_EQ(refused(classical_only),
            "backend: evict_blob: the withdraws for " + claim_ids_["a"] +
                " was not admitted \u2014 eviction ABORTED, the bytes stay (I18): backend: "
                "withdraws hybrid-sign: PQC local not configured (set pqc_key_id + "
                "pqc_key_path) \u2014 cannot emit a conformant federation-tier withdraws without "
                "a hybrid (Ed25519 + ML-DSA-65) signer (VR 5.3.2.4.3.1)");
  EXPECT_EQ(survivors(), (std::set<std::string>{"a"}));
  EXPECT_TRUE(withdrawn().empty());
}

// One actor's corpus shed: the blobs it authored go, each after this node's claim on it is
// retracted; the actor's own custody claim is met by a withdraws of this node and the blob it
// names goes too, while a blob of another author that only this node claims stays. A second
// eviction finds nothing more to shed and meets no claim twice.
TEST_P(EvictionSweepBackends, EvictingAnActorShedsTheBlobsItAuthoredAndMeetsEachClaimOnce) {
  const Actor actor = register_actor();
  // name, author (none: the claimer), who claims it (none: nobody).
  const auto put = [&](const std::string& name, const std::optional<std::string>& author,
                       const test::Identity* claimer, const std::string& claimer_key) {
    const BlobBytes bytes = body_of(Blob{name});
    const BlobHash sha = crypto::sha256(bytes);
    by_name_[name] = sha;
    if (claimer == nullptr) {
      store_.blobs->store_blob_local(sha, federation::blob_body::Inline{bytes}, std::nullopt,
                                     "federation", federation::CryptoTier::Plaintext, author);
      return;
    }
    const auto claim = federation::blob::emit_holds_bytes_claim(
        *claimer->local, federation::blob::random_claim_id(), claimer_key, sha, bytes.size(),
        base::Instant::now());
    claim_ids_[name] = claim.attestation.attestation_id;
    store_.blobs->put_blob(sha, federation::blob_body::Inline{bytes}, std::nullopt, "federation",
                           federation::CryptoTier::Plaintext, author,
                           federation::blob::holds_bytes_claim_of(claim));
  };
  put("ours", actor.key, &node_, node_key_);      // the actor's, held and claimed here
  put("bare", actor.key, nullptr, "");            // the actor's, unclaimed
  put("other", "elsewhere", &node_, node_key_);   // another author's, claimed here
  put("theirs", "elsewhere", &actor.identity, actor.key);  // another author's, claimed by the actor
  const base::Instant at = base::Instant::from_unix_nanos(1'780'000'000'000'000'000);
  base::log::Capture quiet;
  EXPECT_EQ(evict_actor(*store_.eviction, services_, actor.key, at), (EvictActorReport{3, 2, 0}));
  EXPECT_EQ(survivors(), (std::set<std::string>{"other"}));
  EXPECT_EQ(withdrawn(), (std::set<std::string>{"ours", "theirs"}));
  for (const records::Attestation& a : store_.directory->list_attestations_by(node_key_)) {
    if (a.attestation_type == "withdraws") EXPECT_EQ(a.asserted_at, at);
  }
  EXPECT_EQ(evict_actor(*store_.eviction, services_, actor.key, at), EvictActorReport{});
  // A key that authored and claimed nothing: nothing to shed.
  EXPECT_EQ(evict_actor(*store_.eviction, services_, "nobody", at), EvictActorReport{});
  EXPECT_EQ(survivors(), (std::set<std::string>{"other"}));
}

// Without the hybrid signer nothing is read or deleted; a blob whose claim here cannot be
// retracted (a signer without its ML-DSA-65 half) keeps its bytes, and the refusal is counted.
TEST_P(EvictionSweepBackends, EvictingAnActorKeepsBytesWhoseClaimCannotBeRetracted) {
  hold({{"a"}, {"b", 100, 0, 0, std::nullopt, false}});
  store_.exec("UPDATE " + store_.prefix + "federation_blobs SET author_key_id = 'actor-k'");
  const base::Instant at = base::Instant::now();
  base::log::Capture quiet;
  EngineServices no_signer = services_;
  no_signer.local_signer = nullptr;
  try {
    evict_actor(*store_.eviction, no_signer, "actor-k", at);
    ADD_FAILURE() << "evicted without a signer";
  } catch (const BlobError& e) {
    EXPECT_EQ(std::string(e.what()),
              "backend: evict_actor requires a LocalSigner to hybrid-sign federation-tier "
              "withdraws (VR 5.3.2.4.3.1); this Engine has none (constructed via from_shared)");
  }
  EXPECT_EQ(survivors(), (std::set<std::string>{"a", "b"}));
  EngineServices classical_only = services_;
  classical_only.local_signer = test::make_identity("node", 21, false).local;
  EXPECT_EQ(evict_actor(*store_.eviction, classical_only, "actor-k", at),
            (EvictActorReport{1, 0, 1}));
  EXPECT_EQ(survivors(), (std::set<std::string>{"a"}));
  EXPECT_TRUE(withdrawn().empty());
}

// The actor's claims as the eviction reads them, in the directory's order: only a type
// "holds_bytes:sha256:..." whose first "evidence_refs" entry is 64 hex digits (either case)
// names a blob; that claim is withdrawn and its blob deleted whether held or not, and a blob
// named twice counts once. The blobs here carry no claim of this node unless a case says so.
TEST_P(EvictionSweepBackends, EvictingAnActorFollowsTheBlobEachOfItsClaimsNamesFirst) {
  // One evidence entry: a blob's digest in some form, or a value that is none.
  using Ref = std::function<base::json::Value(const std::map<std::string, BlobHash>&)>;
  const auto hex = [](std::string name) {
    return Ref([name](const auto& by) { return base::json::Value(base::hex_encode(by.at(name))); });
  };
  const auto upper = [](std::string name) {
    return Ref([name](const auto& by) {
      std::string text = base::hex_encode(by.at(name));
      for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return base::json::Value(text);
    });
  };
  const auto shortened = [](std::string name) {  // 63 digits
    return Ref([name](const auto& by) {
      return base::json::Value(base::hex_encode(by.at(name)).substr(1));
    });
  };
  const auto lengthened = [](std::string name) {  // 65 digits
    return Ref(
        [name](const auto& by) { return base::json::Value(base::hex_encode(by.at(name)) + "0"); });
  };
  const auto non_hex = [](std::string name) {  // 64 characters, the last not a digit
    return Ref([name](const auto& by) {
      return base::json::Value(base::hex_encode(by.at(name)).substr(0, 63) + "g");
    });
  };
  const Ref number = [](const auto&) { return base::json::Value(std::uint64_t{7}); };
  struct ActorClaim {
    std::string name;
    std::string type;  // empty: the holds_bytes tag of `blob`
    std::vector<Ref> refs;
    std::string blob = "a";
  };
  struct Case {
    std::string name;
    std::vector<Blob> blobs;  // held here
    std::vector<ActorClaim> claims;
    EvictActorReport report;
    std::set<std::string> survivors;
    std::set<std::string> withdrawn;
  };
  const Blob a{"a", 100, 0, 0, std::nullopt, false};
  const Blob b{"b", 100, 0, 0, std::nullopt, false};
  const Blob c{"c", 100, 0, 0, std::nullopt, false};
  const std::vector<Case> cases = {
      {"no attestations: three zeros", {a}, {}, {0, 0, 0}, {"a"}, {}},
      {"a bare holds_bytes type and another digest form are no claims here",
       {a},
       {{"bare", "holds_bytes", {hex("a")}}, {"other form", "holds_bytes:blake3:00", {hex("a")}}},
       {0, 0, 0},
       {"a"},
       {}},
      {"a first entry of 63 or 65 digits, non-hex, a number or none: skipped, a second unread",
       {a, b},
       {{"63", "", {shortened("a"), hex("b")}},
        {"65", "", {lengthened("a"), hex("b")}},
        {"non-hex", "", {non_hex("a"), hex("b")}},
        {"number", "", {number, hex("b")}},
        {"empty", "", {}}},
       {0, 0, 0},
       {"a", "b"},
       {}},
      {"upper-case hex names the blob like lower case",
       {a, b},
       {{"upper", "", {upper("a")}}},
       {1, 1, 0},
       {"b"},
       {"upper"}},
      {"two claims on one blob: two withdraws, one blob evicted",
       {a},
       {{"first", "", {hex("a")}}, {"second", "", {hex("a")}}},
       {1, 2, 0},
       {},
       {"first", "second"}},
      {"a blob not held here: its claim is still withdrawn",
       {b},
       {{"elsewhere", "", {hex("gone")}, "gone"}, {"here", "", {hex("b")}, "b"}},
       {1, 2, 0},
       {},
       {"elsewhere", "here"}},
      {"a blob this node claims too: its own claim is retracted before the bytes go",
       {{"a"}, c},
       {{"actor's", "", {hex("a")}}},
       {1, 2, 0},
       {"c"},
       {"a", "actor's"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    SetUp();  // a fresh store per case
    if (::testing::Test::IsSkipped()) return;
    const Actor actor = register_actor();
    hold(k.blobs);
    by_name_.emplace("gone", crypto::sha256(body_of(Blob{"gone"})));  // never stored
    for (const ActorClaim& claim : k.claims) {
      base::json::Array evidence;
      for (const Ref& ref : claim.refs) evidence.push_back(ref(by_name_));
      claim_as(actor.services, *actor.identity.local, claim.name,
               claim.type.empty() ? tag_of(by_name_.at(claim.blob)) : claim.type,
               std::move(evidence));
    }
    base::log::Capture log;
    const base::Instant at = base::Instant::from_unix_nanos(1'780'000'000'000'000'000);
    EXPECT_EQ(evict_actor(*store_.eviction, services_, actor.key, at), k.report);
    EXPECT_EQ(survivors(), k.survivors);
    EXPECT_EQ(withdrawn(), k.withdrawn);
    for (const base::log::Event& e : log.events()) EXPECT_NE(e.level, base::log::Level::kWarn);
  }
}

// A withdraws the store refuses is counted and logged, and the blob its claim names still goes;
// the warning names the actor and the first 16 hex digits of the blob, under the store's target.
TEST_P(EvictionSweepBackends, EvictingAnActorDeletesTheBlobOfAClaimWhoseWithdrawsFails) {
  const Actor actor = register_actor();
  hold({{"a", 100, 0, 0, std::nullopt, false}, {"b", 100, 0, 0, std::nullopt, false}});
  for (const std::string name : {"a", "b"}) {
    claim_as(actor.services, *actor.identity.local, "on " + name, tag_of(by_name_.at(name)),
             base::json::Array{base::json::Value(base::hex_encode(by_name_.at(name)))});
  }
  const std::string refused = claim_ids_.at("on a");
  if (GetParam() == Backend::kPostgres) {
    store_.exec(
        "CREATE FUNCTION fenralens.refuse_one_withdraws() RETURNS trigger LANGUAGE plpgsql AS $$ "
        "BEGIN IF NEW.attestation_type = 'withdraws' AND (NEW.attestation_envelope::jsonb) ->> "
        "'references_attestation_id' = '" +
        refused +
        "' THEN RAISE EXCEPTION 'refused by the test store'; END IF; RETURN NEW; END $$; "
        "CREATE TRIGGER refuse_one_withdraws BEFORE INSERT ON fenralens.federation_attestations "
        "FOR EACH ROW EXECUTE FUNCTION fenralens.refuse_one_withdraws();");
  } else {
    store_.exec(
        "CREATE TRIGGER refuse_one_withdraws BEFORE INSERT ON federation_attestations WHEN "
        "NEW.attestation_type = 'withdraws' AND json_extract(NEW.attestation_envelope, "
        "'$.references_attestation_id') = '" +
        refused + "' BEGIN SELECT RAISE(ABORT, 'refused by the test store'); END;");
  }
  base::log::Capture log;
  EXPECT_EQ(evict_actor(*store_.eviction, services_, actor.key, base::Instant::now()),
            (EvictActorReport{2, 1, 1}));
  EXPECT_TRUE(survivors().empty());
  EXPECT_EQ(withdrawn(), (std::set<std::string>{"on b"}));
  std::vector<base::log::Event> warnings;
  for (const base::log::Event& e : log.events()) {
    if (e.level == base::log::Level::kWarn) warnings.push_back(e);
  }
  ASSERT_EQ(warnings.size(), 1u);
  const base::log::Event& warning = warnings[0];
  EXPECT_EQ(warning.target, GetParam() == Backend::kPostgres ? "fenra_persist::store::postgres"
                                                             : "fenra_persist::store::sqlite");
  EXPECT_EQ(warning.message, "fenra-persist v3.5.0 evict_actor: withdraws emission failed");
  ASSERT_EQ(warning.fields.size(), 3u);
  EXPECT_EQ(warning.fields[0].name, "error");
  EXPECT_THAT(warning.fields[0].value.value_or(""),
              ::testing::AllOf(::testing::StartsWith("backend: withdraws put_attestation: "),
                               ::testing::HasSubstr("refused by the test store")));
  EXPECT_EQ(warning.fields[1], (base::log::EventField{"actor", actor.key}));
  EXPECT_EQ(
      warning.fields[2],
      (base::log::EventField{"sha256_prefix", base::hex_encode(by_name_["a"]).substr(0, 16)}));
}

// A deletion failing on the third claim ends the eviction with that error, unchanged: the first
// two claims (in the directory's order) stay withdrawn and their blobs deleted; the third was
// withdrawn before its delete, the fourth never reached.
TEST_P(EvictionSweepBackends, EvictingAnActorStopsAtAFailedDeleteAndKeepsWhatWasDone) {
  const Actor actor = register_actor();
  const std::vector<std::string> names = {"a", "b", "c", "d"};
  for (const std::string& name : names) {
    hold({{name, 100, 0, 0, std::nullopt, false}});
    claim_as(actor.services, *actor.identity.local, "on " + name, tag_of(by_name_.at(name)),
             base::json::Array{base::json::Value(base::hex_encode(by_name_.at(name)))});
  }
  std::vector<std::string> listed;  // blob names in the order the actor's claims are listed
  for (const records::Attestation& row : store_.directory->list_attestations_by(actor.key)) {
    for (const std::string& name : names) {
      if (row.attestation_id == claim_ids_.at("on " + name)) listed.push_back(name);
    }
  }
  ASSERT_EQ(listed.size(), 4u);
  store_.eviction = std::make_shared<FailingThirdDelete>(store_.eviction);
  base::log::Capture quiet;
  try {
    evict_actor(*store_.eviction, services_, actor.key, base::Instant::now());
    ADD_FAILURE() << "the eviction did not fail";
  } catch (const BlobError& e) {
    EXPECT_EQ(std::string(e.what()), "backend: delete_blob: disk I/O error");
  }
  EXPECT_EQ(survivors(), (std::set<std::string>{listed[2], listed[3]}));
  EXPECT_EQ(withdrawn(),
            (std::set<std::string>{"on " + listed[0], "on " + listed[1], "on " + listed[2]}));
}

// A claim tag names only the first eight digits of a digest: a claim is for the blob its
// "evidence_refs" names first, in full. Evicting "a" retracts its own claims (two here) and none
// that shares its tag while naming "b", or names "a" only second.
TEST_P(EvictionSweepBackends, EvictingOneBlobRetractsOnlyTheClaimsNamingItFirst) {
  hold({{"a"}, {"b"}});
  const std::string tag = tag_of(by_name_["a"]);
  claim("a again", tag, {"a"});
  claim("b under a's tag", tag, {"b"});
  claim("a second", tag, {"b", "a"});
  base::log::Capture quiet;
  EXPECT_EQ(evict_blob(*store_.eviction, services_, by_name_["a"], base::Instant::now()),
            (BlobEviction{2, true}));
  EXPECT_EQ(withdrawn(), (std::set<std::string>{"a", "a again"}));
  EXPECT_EQ(survivors(), (std::set<std::string>{"b"}));
}

// Retractions go one by one before the delete: when the second of three is not admitted (a
// store refusing that one row), the first stands, the bytes stay and the error names the second.
TEST_P(EvictionSweepBackends, EvictingOneBlobStopsAtTheFirstRetractionNotAdmitted) {
  hold({{"a"}});
  const std::string tag = tag_of(by_name_["a"]);
  claim("a 2", tag, {"a"});
  claim("a 3", tag, {"a"});
  std::vector<std::string> listed;  // the claims of "a" in the directory's order
  for (const records::Attestation& row : store_.directory->list_attestations_by(node_key_)) {
    if (row.attestation_type == tag) listed.push_back(row.attestation_id);
  }
  ASSERT_EQ(listed.size(), 3u);
  const std::string refused = listed[1];
  if (GetParam() == Backend::kPostgres) {
    store_.exec(
        "CREATE FUNCTION fenralens.refuse_one_withdraws() RETURNS trigger LANGUAGE plpgsql AS $$ "
        "BEGIN IF NEW.attestation_type = 'withdraws' AND (NEW.attestation_envelope::jsonb) ->> "
        "'references_attestation_id' = '" +
        refused +
        "' THEN RAISE EXCEPTION 'refused by the test store'; END IF; RETURN NEW; END $$; "
        "CREATE TRIGGER refuse_one_withdraws BEFORE INSERT ON fenralens.federation_attestations "
        "FOR EACH ROW EXECUTE FUNCTION fenralens.refuse_one_withdraws();");
  } else {
    store_.exec(
        "CREATE TRIGGER refuse_one_withdraws BEFORE INSERT ON federation_attestations WHEN "
        "NEW.attestation_type = 'withdraws' AND json_extract(NEW.attestation_envelope, "
        "'$.references_attestation_id') = '" +
        refused + "' BEGIN SELECT RAISE(ABORT, 'refused by the test store'); END;");
  }
  base::log::Capture quiet;
  std::string text = "no failure";
  try {
    evict_blob(*store_.eviction, services_, by_name_["a"], base::Instant::now());
  } catch (const BlobError& e) {
    text = e.what();
  }
  EXPECT_THAT(text, ::testing::StartsWith("backend: evict_blob: the withdraws for " + refused +
                                          " was not admitted \u2014 eviction ABORTED, the bytes "
                                          "stay (I18): "));
  EXPECT_EQ(survivors(), (std::set<std::string>{"a"}));
  std::set<std::string> first;
  for (const auto& [name, id] : claim_ids_) {
    if (id == listed[0]) first.insert(name);
  }
  EXPECT_EQ(withdrawn(), first);
  ASSERT_EQ(first.size(), 1u);
}

// The sweep keeps one claim per blob, the one its "evidence_refs" names first in full: the
// evicted blob's claim is withdrawn, not the claims sharing its tag for another blob.
TEST_P(EvictionSweepBackends, TheSweepWithdrawsTheClaimNamingTheEvictedBlob) {
  hold({{"a", 100, 0, 9 * kDay}, {"b", 100, 0, 0}});
  const std::string tag = tag_of(by_name_["a"]);
  now_ = base::Instant::now();  // asserted after a's own claim: an index by tag would keep them
  claim("b under a's tag", tag, {"b"});
  claim("a second", tag, {"b", "a"});
  base::log::Capture quiet;
  EXPECT_EQ(sweep(100, 1.0), (SweepReport{200, 100, 1, 1, 0}));
  EXPECT_EQ(survivors(), (std::set<std::string>{"b"}));
  EXPECT_EQ(withdrawn(), (std::set<std::string>{"a"}));
}

// A failed read ends the sweep (or the eviction) with the text of its step, nothing deleted.
TEST_P(EvictionSweepBackends, ReadFailuresNameTheirStep) {
  hold({{"a", 100, 0, kDay}});
  install("owner-1", {{"image/png"}, 0});
  const bool pg = GetParam() == Backend::kPostgres;
  base::log::Capture quiet;
  const auto failure = [](const std::function<void()>& op) {
    try {
      op();
    } catch (const BlobError& e) {
      EXPECT_EQ(e.kind(), BlobError::Kind::Backend);
      return std::string(e.what());
    }
    return std::string("no failure");
  };
  // Without the directory's attestations the claims cannot be listed: after usage and
  // candidates were read, before any delete.
  store_.exec("ALTER TABLE " + store_.prefix +
              "federation_attestations RENAME TO federation_attestations_gone");
  EXPECT_THAT(failure([&] { sweep(0, 1.0); }),
              ::testing::StartsWith("backend: sweeper: list_attestations_by failed: "));
  EXPECT_THAT(failure([&] {
                evict_blob(*store_.eviction, services_, by_name_["a"], base::Instant::now());
              }),
              ::testing::StartsWith("backend: evict_blob: list claims: "));
  EXPECT_EQ(survivors(), (std::set<std::string>{"a"}));

  // Without the blob table each blob read names its operation.
  store_.exec("ALTER TABLE " + store_.prefix + "federation_blobs RENAME TO federation_blobs_gone");
  const EvictionStore& store = *store_.eviction;
  const std::pair<std::function<void()>, std::string> reads[] = {
      {[&] { store.federation_blob_bytes(); }, "backend: federation_blob_bytes: "},
      {[&] { store.sweep_candidates(kSweepCandidateLimit, 86400.0); },
       pg ? "backend: sweep_candidates query: " : "backend: sweep_candidates: "},
      {[&] { store.pinned_blob_bytes({"image/png"}); },
       pg ? "backend: pinned_blob_bytes query: " : "backend: pinned_blob_bytes: "},
  };
  for (const auto& [read, prefix] : reads) {
    const std::string text = failure(read);
    EXPECT_THAT(text, ::testing::StartsWith(prefix));
    EXPECT_GT(text.size(), prefix.size()) << text;  // the cause follows
  }
}

TEST_P(EvictionSweepBackends, InactiveAndEmptyStoresReadNothingAndReportZeros) {
  EXPECT_EQ(store_.eviction->federation_blob_bytes(), 0u);
  EXPECT_EQ(sweep(0, 1.0), SweepReport{});
  hold({{"a", 100, 0, kDay}});
  EXPECT_EQ(run_eviction_sweep(std::nullopt, SweepParts{store_.eviction, services_}),
            SweepReport{});
  EXPECT_EQ(sweep(kUnboundedStorageBudget, 0.5), SweepReport{});
  EXPECT_EQ(survivors(), (std::set<std::string>{"a"}));
}

TEST_P(EvictionSweepBackends, InstalledBudgetsReadBackWithTheirTextsAndDecoderRefusals) {
  install("owner-b", {{"image/png", "video/mp4"}, 70});
  install("owner-a", {{}, 0});
  const std::vector<InstalledBudget> listed = store_.eviction->list_installed_storage_budgets();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].node_id, "owner-a");
  EXPECT_EQ(listed[1].pinned_class, (std::vector<std::string>{"image/png", "video/mp4"}));
  EXPECT_EQ(listed[1].scopes, (std::vector<ScopeBudget>{{"community", 1000000, 70}}));
  EXPECT_EQ(store_.eviction->get_installed_storage_budget("owner-b")->wire,
            "{\"node_id\":\"owner-b\"}");
  EXPECT_FALSE(store_.eviction->get_installed_storage_budget("owner-z"));

  // A row whose scopes the decoder refuses fails the listing and so the sweep, with its text.
  store_.exec("UPDATE " + store_.prefix + "storage_budget_installed SET scopes = " +
              store_.json_literal("[{\"cohort_scope\":\"community\",\"budget_bytes\":-1,"
                                  "\"pin_reserve_bytes\":0}]") +
              " WHERE node_id = 'owner-a'");
  hold({{"a", 100, 0, kDay}});
  try {
    sweep(0, 1.0);
    ADD_FAILURE() << "the sweep did not fail";
  } catch (const BlobError& e) {
    EXPECT_EQ(std::string(e.what()),
              "backend: sweeper: list_installed_storage_budgets failed: decode budget scopes: "
              "invalid value: integer `-1`, expected u64");
  }
  EXPECT_EQ(survivors(), (std::set<std::string>{"a"}));
}

INSTANTIATE_TEST_SUITE_P(Stores, EvictionSweepBackends,
                         ::testing::Values(Backend::kSqlite, Backend::kPostgres),
                         [](const auto& info) {
                           return info.param == Backend::kSqlite ? "Sqlite" : "Postgres";
                         });

// The decoder's checks in their order, on rows no store would hold.
TEST(InstalledBudgetDecoder, RefusesInTheDecoderOrder) {
  const base::json::Value good_scopes = base::json::parse(
      R"([{"cohort_scope":"community","budget_bytes":10,"pin_reserve_bytes":2}])");
  const base::json::Value good_pins = base::json::parse(R"(["image/png"])");
  const base::json::Value object = base::json::parse(R"({"a":1})");
  struct Case {
    std::string name;
    std::int64_t revision;
    const base::json::Value* scopes;
    const base::json::Value* pins;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"negative revision first", -1, nullptr, nullptr, "installed budget revision negative"},
      {"scopes not JSON", 1, nullptr, &good_pins, "decode budget scopes: not json"},
      {"scopes not a list", 1, &object, &good_pins,
       "decode budget scopes: invalid type: map, expected a sequence"},
      {"pinned_class not a list of text", 1, &good_scopes, &good_scopes,
       "decode budget pinned_class: expected a content class string, found an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstalledBudgetColumns columns;
    columns.revision = c.revision;
    columns.scopes = c.scopes;
    columns.pinned_class = c.pins;
    columns.installed_at = [] { return base::Instant::now(); };
    try {
      decode_installed_budget(columns, {"not json", "not json"});
      ADD_FAILURE() << "decoded";
    } catch (const store::StoreError& e) {
      EXPECT_EQ(e.detail(), c.text);
    }
  }
}

TEST(SweeperSettings, TargetIntervalAndModeProfiles) {
  EXPECT_EQ(sweep_target_bytes(1000, 0.5), 500u);
  EXPECT_EQ(sweep_target_bytes(1000, 1.5), 1000u);
  EXPECT_EQ(sweep_target_bytes(1000, -0.1), 0u);
  EXPECT_EQ(sweep_target_bytes(1000, std::nan("")), 0u);
  EXPECT_EQ(sweep_target_bytes(999, 0.92), 919u);  // 919.08 truncated
  using std::chrono::milliseconds;
  EXPECT_EQ(effective_sweep_interval(milliseconds(0)), std::chrono::seconds(1));
  EXPECT_EQ(effective_sweep_interval(milliseconds(250)), std::chrono::seconds(1));
  EXPECT_EQ(effective_sweep_interval(milliseconds(1500)), milliseconds(1500));

  ReplicationConfig proxy;
  proxy.storage_budget_bytes = 104857600;
  proxy.steady_state_utilization = 0.5;
  proxy.half_life_days = 0.5;
  proxy.sweep_interval_seconds = 30;
  EXPECT_EQ(eviction_sweeper_config(proxy),
            (EvictionSweeperConfig{104857600, 0.5, 0.5, std::chrono::seconds(30)}));
}

}  // namespace
}  // namespace fenra::engine::eviction
