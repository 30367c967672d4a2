// The key-grant emitter over the engine's emission, on each blob store that carries the
// emission ledger (SQLite and PostgreSQL): an owed epoch is emitted as a signed KeyGrant set
// and marked, a failed emission stays owed for the next pass, and the replication runtime runs
// the emitter at its start and on its wake and stops it with itself.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fenra/testing/eventually.hpp"
#include "engine/tests/test_signers.hpp"
#include "fenra/testing/directory_doubles.hpp"
#include "fenra/edge/error.hpp"
#include "fenra/edge/replication/key_grant_emitter.hpp"
#include "fenra/edge/replication/runtime.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/federation/key_grants/assembly.hpp"
#include "fenra/federation/key_grants/key_grant_set.hpp"
#include "fenra/records/federation_error.hpp"
#include "store/tests/blob_storage_backends_fixture.hpp"

namespace fenra::edge::replication {
namespace {

namespace kg = federation::key_grants;
using namespace std::chrono_literals;

constexpr const char* kV2 = "x25519_mlkem768_aes256_gcm_hkdf_sha256";

using fenra::test_support::eventually;

// Keeps the rows the node authors, or fails every write once told to; knows no community, so
// the member-device walk finds no roster to wrap for.
class AuthoredRows final : public fenra::testing::UnscriptedDirectory {
 public:
  std::atomic<bool> fail{false};
  records::AttestationOutcome put_attestation_authored(
      const records::SignedAttestation& signed_row) const override {
    if (fail) throw records::FederationError::backend("put_attestation: disk gone");
    std::lock_guard lock(mutex_);
    rows_.push_back(signed_row.attestation);
    return records::AttestationOutcome::Inserted;
  }
  std::optional<records::Community> lookup_community(std::string_view) const override {
    return std::nullopt;
  }
  std::vector<records::Attestation> rows() const {
    std::lock_guard lock(mutex_);
    return rows_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<records::Attestation> rows_;  // guarded by mutex_
};

// Refuses every send: the runtime under test drives no plane.
class NoRoutes final : public EdgeTransport {
 public:
  std::string transport_id() const override { return "none"; }
  void listen(InboundSender, std::stop_token) override {}
  SendOutcome send(std::string_view destination, std::span<const std::uint8_t>) override {
    throw TransportError::no_route_to_peer(std::string(destination), "-", false, {});
  }
};

template <typename Store>
class EngineKeyGrantEmitter : public store::test::BlobStorageOnBackends<Store> {
 protected:
  using Base = store::test::BlobStorageOnBackends<Store>;

  void SetUp() override {
    Base::SetUp();
    if (this->IsSkipped()) return;
    services_.directory = authored_;
    services_.local_signer = node_.local;
    services_.classical_signer = node_.classical;
    emission_ = engine_key_grant_emission(
        services_,
        // The fixture owns the storage and outlives every emission made here.
        std::shared_ptr<const federation::BlobStorage>(std::shared_ptr<void>(),
                                                       this->store_.storage.get()),
        [this] { ++sentinel_resolutions_; });
    ASSERT_TRUE(emission_);
    node_key_ = emission_->federation_key_id_of();
  }

  // A grant-table instant: SQLite's text form; PostgreSQL's TIMESTAMPTZ at UTC.
  static std::string at(const std::string& utc) {
    return Store::kName == "sqlite" ? "'" + utc + "'" : "'" + utc + "+00'";
  }
  // This node mints `epoch` of community c1 and grants it to `member`.
  void mint(int epoch) {
    this->store_.exec("INSERT INTO " + this->t("federation_community_dek") +
                      " (community_key_id, minter_key_id, epoch, wrap_algorithm, wrapped_dek) "
                      "VALUES ('c1', '" +
                      node_key_ + "', " + std::to_string(epoch) +
                      ", 'aes256_gcm_content_master', 'w')");
  }
  void grant(int epoch, const std::string& member, const std::string& created) {
    this->store_.exec("INSERT INTO " + this->t("federation_community_dek_member_grants") +
                      " (community_key_id, minter_key_id, epoch, member_key_id, wrap_algorithm, "
                      "wrapped_dek, created_at) VALUES ('c1', '" +
                      node_key_ + "', " + std::to_string(epoch) + ", '" + member + "', '" + kV2 +
                      "', 'dek-" + member + "', " + at(created) + ")");
  }
  kg::KeyGrantAxis axis(int epoch) const {
    return kg::key_grant_axis::Epoch{"c1", node_key_, static_cast<std::uint64_t>(epoch)};
  }
  std::vector<kg::KeyGrantAxis> owed() const { return emission_->list_key_grant_dirty(node_key_); }

  engine::test::Identity node_ = engine::test::make_identity("node", 5);
  std::shared_ptr<AuthoredRows> authored_ = std::make_shared<AuthoredRows>();
  engine::EngineServices services_;
  std::shared_ptr<const KeyGrantEmission> emission_;
  std::string node_key_;
  std::atomic<int> sentinel_resolutions_{0};
};

TYPED_TEST_SUITE(EngineKeyGrantEmitter, store::test::BlobBackends);

TYPED_TEST(EngineKeyGrantEmitter, AnOwedEpochIsEmittedAsASignedSetAndMarked) {
  this->mint(2);
  this->grant(2, "member-a", "2026-01-01 00:00:00.000");
  this->grant(2, "member-b", "2026-01-01 00:00:01.000");
  ASSERT_EQ(this->owed(), std::vector<kg::KeyGrantAxis>{this->axis(2)});

  EXPECT_EQ(run_emission_pass(*this->emission_, SweepMode::Sweep), EmissionPassResult(1u));
  EXPECT_GE(this->sentinel_resolutions_.load(), 1);
  std::vector<records::Attestation> rows = this->authored_->rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].attestation_type, "key_grant:epoch:v1");
  EXPECT_EQ(rows[0].attesting_key_id, this->node_key_);
  EXPECT_TRUE(rows[0].scrub_signature_pqc.has_value());
  const kg::KeyGrant carried = kg::parse_key_grant_envelope(rows[0]);
  EXPECT_EQ(carried.axis, this->axis(2));
  EXPECT_EQ(carried.wraps.size(), 2u);
  EXPECT_TRUE(this->owed().empty());

  // Nothing owed: the backstop's pass emits nothing.
  EXPECT_EQ(run_emission_pass(*this->emission_, SweepMode::DirtyOnly), EmissionPassResult(0u));
  // A newer grant makes the epoch owed again, with the whole set.
  this->grant(2, "member-c", "2026-01-02 00:00:00.000");
  EXPECT_EQ(run_emission_pass(*this->emission_, SweepMode::DirtyOnly), EmissionPassResult(1u));
  rows = this->authored_->rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(kg::parse_key_grant_envelope(rows[1]).wraps.size(), 3u);
}

// One attempt answers what became of the set: written (a new row), or deferred when this node
// holds no wrap for the axis, with nothing written.
TYPED_TEST(EngineKeyGrantEmitter, EachAttemptAnswersWhetherItsSetWentOut) {
  namespace o = records::key_grant_emit_outcome;
  this->mint(2);
  this->grant(2, "member-a", "2026-01-01 00:00:00.000");
  EXPECT_EQ(this->emission_->emit_key_grant(this->axis(2)),
            records::KeyGrantEmitOutcome(o::Emitted{records::Inserted{}}));
  const records::KeyGrantEmitOutcome unwrapped = this->emission_->emit_key_grant(this->axis(9));
  EXPECT_TRUE(std::holds_alternative<o::Deferred>(unwrapped)) << records::debug_text(unwrapped);
  EXPECT_EQ(this->authored_->rows().size(), 1u);
  EXPECT_TRUE(this->owed().empty());
}

TYPED_TEST(EngineKeyGrantEmitter, AFailedEmissionStaysOwedForTheNextPass) {
  this->mint(0);
  this->mint(1);
  this->grant(0, "member-a", "2026-01-01 00:00:00.000");
  this->grant(1, "member-a", "2026-01-01 00:00:00.000");
  this->authored_->fail = true;
  const EmissionPassResult failed = run_emission_pass(*this->emission_, SweepMode::Sweep);
  ASSERT_TRUE(std::holds_alternative<std::string>(failed));
  EXPECT_NE(std::get<std::string>(failed).find("could not be emitted"), std::string::npos)
      << std::get<std::string>(failed);
  EXPECT_NE(std::get<std::string>(failed).find("put_attestation: disk gone"), std::string::npos);
  EXPECT_EQ(this->owed(), (std::vector<kg::KeyGrantAxis>{this->axis(0), this->axis(1)}));

  this->authored_->fail = false;
  EXPECT_EQ(run_emission_pass(*this->emission_, SweepMode::DirtyOnly), EmissionPassResult(2u));
  EXPECT_TRUE(this->owed().empty());
}

TYPED_TEST(EngineKeyGrantEmitter, TheRuntimeRunsTheEmitterAtStartAndOnItsWakeUntilItStops) {
  this->mint(3);
  this->grant(3, "member-a", "2026-01-01 00:00:00.000");
  ReplicationRuntimeConfig config;
  config.directory = this->store_.directory;
  config.transport = std::make_shared<NoRoutes>();
  config.local_key_id = this->node_key_;
  config.cadence = 1h;
  config.key_grant_emission = this->emission_;
  std::shared_ptr<ReplicationRuntime> runtime = ReplicationRuntime::start(std::move(config));
  ASSERT_TRUE(runtime->key_grant_wake());
  ASSERT_TRUE(eventually([&] { return this->authored_->rows().size() == 1; }, 45s));

  this->grant(3, "member-b", "2026-01-02 00:00:00.000");
  runtime->key_grant_wake()->notify();
  ASSERT_TRUE(eventually([&] { return this->authored_->rows().size() == 2; }, 45s));

  runtime->stop();  // waits for the emitter
  this->grant(3, "member-c", "2026-01-03 00:00:00.000");
  runtime->key_grant_wake()->notify();
  // The runtime shows nothing of its emitter once stopped: an emitter still running would take
  // this wake and pass within its 250 ms debounce and a pass, so the test gives it that long.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(this->authored_->rows().size(), 2u);
  EXPECT_EQ(this->owed(), std::vector<kg::KeyGrantAxis>{this->axis(3)});

  // Without an emission (no blob storage) there is no emitter to wake.
  ReplicationRuntimeConfig plain;
  plain.directory = this->store_.directory;
  plain.transport = std::make_shared<NoRoutes>();
  std::shared_ptr<ReplicationRuntime> bare = ReplicationRuntime::start(std::move(plain));
  EXPECT_EQ(bare->key_grant_wake(), nullptr);
  bare->stop();
}

TEST(EngineKeyGrantEmission, WithoutABlobStoreThereIsNoEmission) {
  EXPECT_EQ(engine_key_grant_emission(engine::EngineServices{}, nullptr, {}), nullptr);
}

}  // namespace
}  // namespace fenra::edge::replication
