// The trust-root reads and the charter rules on every backend: the held-direction set, the
// active halt, the local write's refusal of root charters, recovery declarations and charters of
// a held family short of its quorum, a verdict over a real store, and (PostgreSQL) a connection
// terminated in the middle of a verdict, which is an error and never a verdict.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "federation/tests/crossing/crossing_test_support.hpp"
#include "fenra/testing/null_accessors_directory.hpp"
#include "fenra/federation/trust_root/trust_root_verdict.hpp"
#include "fenra/federation/trust_root/trusted_roots.hpp"
#include "fenra/records/accord_store.hpp"
#include "fenra/records/local_attestation.hpp"
#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::store::test {
namespace {

using federation::crossing::testing::Signer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

void hold_direction(MemoryStore& store, const std::string& id) {
  store.backend->with_state([&](memory::MemoryState& state) { state.trust_directions.insert(id); });
}
void hold_direction(SqliteStore& store, const std::string& id) {
  store.backend->run_writer_task([&](sqlite::Connection& connection) {
    connection.prepare_uncached("INSERT INTO federation_trust_direction_held VALUES (?1)")
        .bind(1, id)
        .run();
  });
}
void hold_direction(PostgresStore& store, const std::string& id) {
  store.scratch->connect().exec(
      "INSERT INTO fenralens.federation_trust_direction_held VALUES ($1)", {id});
}

template <typename Store>
class TrustRootOnBackends : public DirectoryOnBackends<Store> {
 protected:
  TrustRootOnBackends() : root_("root-key", 2), successor_("succ-key", 3) {}
  void SetUp() override {
    DirectoryOnBackends<Store>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    for (const Signer* s : {&root_, &successor_}) {
      records::KeyRecord record = admissible(s->key_id());
      const records::KeyRecord pinned = s->record();
      record.pubkey_ed25519_base64 = pinned.pubkey_ed25519_base64;
      record.pubkey_ml_dsa_65_base64 = pinned.pubkey_ml_dsa_65_base64;
      put(this->dir(), record);
    }
  }
  // A local self-issued delegation of `by` naming an infra: duty, with `extra` members.
  records::LocalAttestationInput charter(const Signer& by, std::string id,
                                         std::optional<std::string> commitment) const {
    records::LocalAttestationInput in;
    in.attestation_id = std::move(id);
    in.attesting_key_id = by.key_id();
    in.attestation_type = "delegates_to";
    in.attestation_envelope.dimension = "trust:charter:v1";
    in.attestation_envelope.scope = std::vector<std::string>{"infra:serve", "infra:attest"};
    in.attestation_envelope.pre_rotation_commitment = std::move(commitment);
    return in;
  }
  Signer root_, successor_;
};
TYPED_TEST_SUITE(TrustRootOnBackends, AllBackends);

TYPED_TEST(TrustRootOnBackends, TheHeldDirectionSetAnswersOnlyWhatItHolds) {
  EXPECT_TRUE(this->dir().trust_direction_held_among({}).empty());
  hold_direction(this->store_, "b-row");
  hold_direction(this->store_, "a-row");
  EXPECT_THAT(this->dir().trust_direction_held_among({"c-row", "b-row", "a-row"}),
              ElementsAre("a-row", "b-row"));
}

TYPED_TEST(TrustRootOnBackends, AnActiveHaltIsSetReadAndClearedByItsId) {
  EXPECT_FALSE(this->dir().get_active_halt("fam"));
  this->dir().set_active_halt("fam", "halt-1");
  const std::optional<records::ActiveHalt> halt = this->dir().get_active_halt("fam");
  ASSERT_TRUE(halt);
  EXPECT_EQ(halt->active_halt_id, "halt-1");
  this->dir().clear_active_halt("fam", "halt-2");
  EXPECT_TRUE(this->dir().get_active_halt("fam"));
  this->dir().clear_active_halt("fam", "halt-1");
  EXPECT_FALSE(this->dir().get_active_halt("fam"));
}

TYPED_TEST(TrustRootOnBackends, TheLocalWriteHoldsRootChartersToTheirRules) {
  const records::FederationError malformed = refusal_of(
      [&] { this->dir().attestation_insert_local(this->charter(this->root_, "c-1", "ABC")); });
  EXPECT_EQ(malformed.kind_token(), "federation_charter_invalid");
  EXPECT_FALSE(this->dir().get_attestation("c-1"));

  records::LocalAttestationInput recovery =
      this->charter(this->successor_, "c-2", std::string(64, 'a'));
  recovery.attestation_envelope.recovers = "root-key";
  recovery.attestation_envelope.successor_keys = std::vector<std::string>{"succ-key"};
  const records::FederationError unbound =
      refusal_of([&] { this->dir().attestation_insert_local(recovery); });
  EXPECT_EQ(unbound.kind_token(), "federation_charter_invalid");
  EXPECT_THAT(unbound.what(), HasSubstr("recovery declaration does not bind: no live charter of "
                                        "root-key"));
  EXPECT_FALSE(this->dir().get_attestation("c-2"));

  this->dir().attestation_insert_local(this->charter(this->root_, "c-3", std::string(64, 'b')));
  EXPECT_TRUE(this->dir().get_attestation("c-3"));
}

// A charter of another key written locally is held to the trust-charter rule as well: a family
// held here needs its quorum, which a local row's one signature (none here) cannot carry; a key
// this store holds no family for passes.
TYPED_TEST(TrustRootOnBackends, TheLocalWriteHoldsThirdPartyChartersToTheirFamily) {
  this->dir().put_family_local(family("fam", {member("root-key"), member("succ-key")}));
  records::LocalAttestationInput held = this->charter(this->root_, "c-4", std::string(64, 'b'));
  held.attested_key_id = "fam";
  const records::FederationError short_of_quorum =
      refusal_of([&] { this->dir().attestation_insert_local(held); });
  EXPECT_EQ(short_of_quorum.kind_token(), "federation_charter_invalid");
  EXPECT_THAT(short_of_quorum.what(), HasSubstr("0 of 2 required distinct holders (roster of fam)"));
  EXPECT_FALSE(this->dir().get_attestation("c-4"));

  records::LocalAttestationInput other = this->charter(this->root_, "c-5", std::string(64, 'b'));
  other.attested_key_id = "succ-key";
  this->dir().attestation_insert_local(other);
  EXPECT_TRUE(this->dir().get_attestation("c-5"));
}

TYPED_TEST(TrustRootOnBackends, AStoreWithNothingRootedGivesAnInvalidVerdict) {
  const records::TrustRootVerdict verdict =
      federation::trust_root::trust_root_valid(this->dir(), "succ-key", "root-key");
  EXPECT_FALSE(verdict.valid);
  EXPECT_FALSE(verdict.edge_exists);
  EXPECT_EQ(verdict.halt_latched, false);
  EXPECT_TRUE(federation::trust_root::trusted_roots_of(this->dir(), "succ-key",
                                                       base::Instant::now())
                  .empty());
}

// A connection the server terminates between two reads of one verdict: the next read fails,
// and the verdict call throws that error instead of answering.
TEST(TrustRootOnPostgres, AConnectionTerminatedMidVerdictIsAnError) {
  if (postgres::test::server_url().empty()) {
    if (std::getenv("CI")) FAIL() << "FENRA_TEST_POSTGRES_URL is not set under CI";
    GTEST_SKIP() << "no test server (run under scripts/with-postgres)";
  }
  PostgresStore store;
  const std::shared_ptr<const federation::FederationDirectory> inner = store.open();

  // Forwards the reads a verdict makes; after the first listing it has the server terminate
  // every other connection to the database, the pool's included.
  class Terminating final : public fenra::testing::NullAccessorsDirectory {
   public:
    Terminating(const federation::FederationDirectory& inner, PostgresStore& store)
        : NullAccessorsDirectory(5), inner_(inner), store_(store) {}
    std::optional<records::Family> lookup_family(std::string_view key) const override {
      return inner_.lookup_family(key);
    }
    std::optional<records::Community> lookup_community(std::string_view key) const override {
      return inner_.lookup_community(key);
    }
    std::vector<records::Attestation> list_attestations_by(std::string_view key) const override {
      std::vector<records::Attestation> rows = inner_.list_attestations_by(key);
      if (!terminated_) {
        terminated_ = true;
        store_.scratch->connect().exec(
            "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = "
            "current_database() AND pid <> pg_backend_pid()");
      }
      return rows;
    }
    std::vector<records::Attestation> list_attestations_for(std::string_view key) const override {
      return inner_.list_attestations_for(key);
    }
    std::optional<records::ActiveHalt> get_active_halt(std::string_view key) const override {
      return inner_.get_active_halt(key);
    }
    std::optional<records::KeyRecord> lookup_public_key(std::string_view key) const override {
      return inner_.lookup_public_key(key);
    }
   private:
    const federation::FederationDirectory& inner_;
    PostgresStore& store_;
    mutable bool terminated_ = false;
  };

  // Untouched, the store answers the same verdict.
  EXPECT_FALSE(federation::trust_root::trust_root_valid(*inner, "user-key", "root-key").valid);
  const Terminating directory(*inner, store);
  base::log::Capture quiet;
  const records::FederationError error = refusal_of(
      [&] { (void)federation::trust_root::trust_root_valid(directory, "user-key", "root-key"); });
  EXPECT_EQ(error.kind_token(), "federation_backend") << error.what();
  // The failing read is the next listing, on the terminated connection.
  EXPECT_THAT(error.what(), HasSubstr("list_attestations_")) << error.what();
}

}  // namespace
}  // namespace fenra::store::test
