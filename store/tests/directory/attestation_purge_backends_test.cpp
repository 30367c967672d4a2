// Attestation expiry and purges on every backend: the expiry listing (strictly before now,
// structural composers never, oldest expiry first with ties by id, paged), the general purge
// that refuses every protected row and deletes nothing then, the purge of what was derived from
// an attestation, and the interface's sweep over them end to end.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fenra/records/attestation.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/store/common/stored_instant.hpp"
#include "store/tests/directory_backends_fixture.hpp"
#include "store/tests/laid_attestation_rows.hpp"

namespace fenra::store::test {
namespace {

using records::FederationError;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const base::Instant kNow = at("2026-03-10T00:00:00Z");

// The rows are laid without an expiry (the laying helpers write none), then expired in place.
void expire(MemoryStore& store, const std::string& id, base::Instant when) {
  store.backend->with_state([&](memory::MemoryState& state) {
    for (records::Attestation& row : state.attestations) {
      if (row.attestation_id == id) row.expires_at = when;
    }
  });
}
void expire(SqliteStore& store, const std::string& id, base::Instant when) {
  store.backend->run_writer_task([&](sqlite::Connection& writer) {
    sqlite::Statement update = writer.prepare_uncached(
        "UPDATE federation_attestations SET expires_at = ?2 WHERE attestation_id = ?1");
    update.bind_all(id, stored_instant_text(when));
    update.run();
  });
}
void expire(PostgresStore& store, const std::string& id, base::Instant when) {
  store.scratch->connect().exec(
      "UPDATE fenralens.federation_attestations SET expires_at = $2 WHERE attestation_id = $1",
      {id, when});
}

template <typename Store>
class PurgesOnBackends : public DirectoryOnBackends<Store> {
 protected:
  void SetUp() override {
    DirectoryOnBackends<Store>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    put(this->dir(), admissible("author-a"));
  }

  // A row laid by author-a, expired at `expires` when given.
  void lay_row(std::string id, std::optional<base::Instant> expires,
               std::string envelope = R"({"dimension":"trust:x:v1"})",
               std::string type = "scores") {
    records::Attestation a;
    a.attestation_id = id;
    a.attesting_key_id = "author-a";
    a.attested_key_id = "subj";
    a.attestation_type = std::move(type);
    a.asserted_at = at("2026-03-01T00:00:00Z");
    a.attestation_envelope = base::json::parse(envelope);
    a.original_content_hash = "00ff";
    a.scrub_signature_classical = "sig";
    a.scrub_key_id = "author-a";
    a.scrub_timestamp = a.asserted_at;
    a.persist_row_hash = "h-" + id;
    lay(this->store_, a);
    if (expires) expire(this->store_, id, *expires);
  }
  bool held(const std::string& id) const { return this->dir().get_attestation(id).has_value(); }
};
TYPED_TEST_SUITE(PurgesOnBackends, AllBackends);

#ifdef FENRA_STORE_CASES_OVER_CAPSULE
// The capsule carries no request for the expiry listing, the single-row read or the deletes, so
// the sweep, which runs over the proxy as over a store, stops at its first listing with the
// proxy's refusal and deletes nothing; a limit of 0 still answers without a call.
TYPED_TEST(PurgesOnBackends, OverTheCapsuleTheSweepStopsAtItsFirstListing) {
  const auto& dir = this->dir();
  this->lay_row("x-0", at("2026-03-02T00:00:00Z"));
  EXPECT_EQ(dir.purge_expired_attestations(kNow, 0), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  const FederationError error = refusal_of([&] { (void)dir.purge_expired_attestations(kNow, 5); });
  EXPECT_EQ(error.kind_token(), "federation_ops_proxy_unsupported");
  EXPECT_THAT(error.what(), HasSubstr("method list_expired_attestation_ids has no DirectoryOp"));
  EXPECT_TRUE(this->store_.directory->get_attestation("x-0").has_value());
}
#else

TYPED_TEST(PurgesOnBackends, TheExpiryListingPagesTheExpiredNonStructuralRows) {
  const auto& dir = this->dir();
  this->lay_row("e-2", at("2026-03-02T00:00:00Z"));
  this->lay_row("e-1", at("2026-03-02T00:00:00Z"));
  this->lay_row("e-0", at("2026-03-01T12:00:00Z"));
  this->lay_row("a-micro", at("2026-03-09T23:59:59.999999Z"));
  this->lay_row("at-now", kNow);
  this->lay_row("never", std::nullopt);
  this->lay_row("composer", at("2026-03-02T00:00:00Z"), R"({"dimension":"trust:x:v1"})",
                "withdraws");
  EXPECT_THAT(dir.list_expired_attestation_ids(kNow, 10, 0),
              ElementsAre("e-0", "e-1", "e-2", "a-micro"));
  EXPECT_THAT(dir.list_expired_attestation_ids(kNow, 1, 1), ElementsAre("e-1"));
  EXPECT_THAT(dir.list_expired_attestation_ids(kNow, 1, 2), ElementsAre("e-2"));
  EXPECT_THAT(dir.list_expired_attestation_ids(kNow, 0, 0), IsEmpty());
  EXPECT_THAT(dir.list_expired_attestation_ids(kNow, 10, 4), IsEmpty());
}

TYPED_TEST(PurgesOnBackends, AProtectedRowIsRefusedAndStays) {
  const auto& dir = this->dir();
  struct Case {
    const char* id;
    const char* envelope;
    const char* type;
    const char* reason;
  };
  const std::vector<Case> refused = {
      {"p-recants", R"({"dimension":"trust:x:v1"})", "recants", "a structural composer is a TOMBSTONE"},
      {"p-delegation", R"({"dimension":"trust:x:v1"})", "delegates_to", "the delegation plane AUTHORIZES"},
      {"p-revocation", R"({"dimension":"revocation:k-1"})", "scores", "a revocation row"},
      {"p-quarantine", R"({"dimension":"quarantine:k-1"})", "scores", "a quarantine marker"},
      {"p-moderation", R"({"dimension":"moderation:r-1"})", "scores",
       "a \u00a711.10 moderation report"},
      {"p-reconsideration", R"({"dimension":"reconsideration:r-1"})", "scores",
       "a \u00a711.10 reconsideration / review report"},
      {"p-slashing", R"({"dimension":"slashing:o-1"})", "scores", "a slashing outcome"},
      {"p-objection", R"({"dimension":"objection:x"})", "scores", "a reverse-quorum objection"},
      {"p-none", R"({"score":1})", "scores", "the row's `dimension` is absent or not a string"},
      {"p-number", R"({"dimension":7})", "scores", "the row's `dimension` is absent or not a string"},
      {"p-array", R"(["dimension"])", "scores", "the row's `dimension` is absent or not a string"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.id);
    this->lay_row(c.id, std::nullopt, c.envelope, c.type);
    const FederationError error = refusal_of([&] { dir.purge_attestation_v31(c.id); });
    EXPECT_EQ(error.kind(), FederationError::Kind::InvalidArgument);
    EXPECT_THAT(error.what(), HasSubstr(std::string("refusing to purge attestation ") + c.id +
                                        ": " + c.reason));
    EXPECT_THAT(error.what(), HasSubstr("(FENRAPersist#650). Deleting it would re-admit"));
    EXPECT_TRUE(this->held(c.id));
  }
  // Prefixes match byte for byte, colon included.
  this->lay_row("ok-bare", std::nullopt, R"({"dimension":"moderation"})");
  EXPECT_TRUE(dir.purge_attestation_v31("ok-bare"));
  this->lay_row("ok-plural", std::nullopt, R"({"dimension":"revocations"})");
  this->lay_row("ok-capital", std::nullopt, R"({"dimension":"Slashing:x"})");
  EXPECT_TRUE(dir.purge_attestation_v31("ok-plural"));
  EXPECT_TRUE(dir.purge_attestation_v31("ok-capital"));
  EXPECT_FALSE(this->held("ok-plural"));
  EXPECT_FALSE(dir.purge_attestation_v31("ok-plural"));
  EXPECT_FALSE(dir.purge_attestation_v31("unknown"));
  // Nothing derived from an id is no failure.
  dir.purge_attestation_projections("unknown");
}

TYPED_TEST(PurgesOnBackends, TheSweepDeletesExpiredRowsAndCountsProtectedOnes) {
  const auto& dir = this->dir();
  for (int i = 0; i < 5; ++i) {
    this->lay_row("x-" + std::to_string(i), at("2026-03-02T00:00:00Z"));
  }
  this->lay_row("x-q", at("2026-03-01T00:00:00Z"), R"({"dimension":"quarantine:k-1"})");
  this->lay_row("x-m", at("2026-03-01T00:00:01Z"), R"({"dimension":"moderation:k-1"})");
  this->lay_row("at-now", kNow);
  EXPECT_EQ(dir.purge_expired_attestations(kNow, 0), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  // A page of 3 holds the two protected rows first: refused, so the next listing, of the two
  // still missing, skips them.
  EXPECT_EQ(dir.purge_expired_attestations(kNow, 3), (std::pair<std::uint64_t, std::uint64_t>{3, 2}));
  EXPECT_THAT(dir.list_expired_attestation_ids(kNow, 10, 0), ElementsAre("x-q", "x-m", "x-3", "x-4"));
  EXPECT_EQ(dir.purge_expired_attestations(kNow, 10), (std::pair<std::uint64_t, std::uint64_t>{2, 2}));
  EXPECT_THAT(dir.list_expired_attestation_ids(kNow, 10, 0), ElementsAre("x-q", "x-m"));
  EXPECT_TRUE(this->held("x-q"));
  EXPECT_TRUE(this->held("x-m"));
  EXPECT_TRUE(this->held("at-now"));
  EXPECT_FALSE(this->held("x-0"));
}

TYPED_TEST(PurgesOnBackends, TheSweepRefusesEveryGuardedClassAndDeletesTheRest) {
  const auto& dir = this->dir();
  struct Case {
    const char* id;
    const char* envelope;
    const char* type;
  };
  // Types the expiry listing leaves out reach the guard only when listed, so none is laid here.
  const std::vector<Case> guarded = {
      {"g-revocation", R"({"dimension":"revocation:k-1"})", "scores"},
      {"g-quarantine", R"({"dimension":"quarantine:k-1"})", "scores"},
      {"g-moderation", R"({"dimension":"moderation:r-1"})", "scores"},
      {"g-reconsideration", R"({"dimension":"reconsideration:r-1"})", "scores"},
      {"g-slashing", R"({"dimension":"slashing:o-1"})", "scores"},
      {"g-objection", R"({"dimension":"objection:b-1"})", "scores"},
      {"g-none", R"({"score":1})", "scores"},
      {"g-number", R"({"dimension":7})", "scores"},
      {"g-array", R"(["dimension"])", "scores"},
  };
  for (const Case& c : guarded) this->lay_row(c.id, at("2026-03-01T00:00:00Z"), c.envelope, c.type);
  this->lay_row("d-bare", at("2026-03-02T00:00:00Z"), R"({"dimension":"moderation"})");
  this->lay_row("d-trust", at("2026-03-02T00:00:00Z"));
  EXPECT_EQ(dir.purge_expired_attestations(kNow, 100),
            (std::pair<std::uint64_t, std::uint64_t>{2, guarded.size()}));
  for (const Case& c : guarded) EXPECT_TRUE(this->held(c.id)) << c.id;
  EXPECT_FALSE(this->held("d-bare"));
  EXPECT_FALSE(this->held("d-trust"));
}

TYPED_TEST(PurgesOnBackends, OneCallDeletesNoMoreThanItsLimitAndListsAtMostSixteenTimes) {
  const auto& dir = this->dir();
  // More expired rows than the limit, none guarded: exactly the limit goes, oldest first.
  for (int i = 0; i < 5; ++i) {
    this->lay_row("x-" + std::to_string(i), at("2026-03-02T00:00:0" + std::to_string(i) + "Z"));
  }
  EXPECT_EQ(dir.purge_expired_attestations(kNow, 3), (std::pair<std::uint64_t, std::uint64_t>{3, 0}));
  EXPECT_THAT(dir.list_expired_attestation_ids(kNow, 10, 0), ElementsAre("x-3", "x-4"));

  // Forty guarded rows expired before them: sixteen listings of two refuse thirty-two and the
  // call ends without reaching the deletable rows behind them.
  for (int i = 10; i < 50; ++i) {
    this->lay_row("q-" + std::to_string(i), at("2026-03-01T00:00:00Z"),
                  R"({"dimension":"quarantine:k-1"})");
  }
  EXPECT_EQ(dir.purge_expired_attestations(kNow, 2), (std::pair<std::uint64_t, std::uint64_t>{0, 32}));
  EXPECT_TRUE(this->held("x-3"));
  EXPECT_TRUE(this->held("x-4"));
  // A limit past the refusals reaches them within the sixteen listings.
  EXPECT_EQ(dir.purge_expired_attestations(kNow, 50), (std::pair<std::uint64_t, std::uint64_t>{2, 40}));
  EXPECT_FALSE(this->held("x-4"));
}

// The server ends the session while the sweep deletes its second row: the call fails with the
// delete's label and the server's text, the first deletion stays, and the next call, on a fresh
// pooled connection, deletes the rest.
class PostgresPurgeFaults : public PurgesOnBackends<PostgresStore> {};

TEST_F(PostgresPurgeFaults, ASessionEndedMidSweepFailsTheCallAndTheNextCallFinishes) {
  const auto& dir = this->dir();
  for (int i = 0; i < 3; ++i) {
    this->lay_row("x-" + std::to_string(i), at("2026-03-02T00:00:0" + std::to_string(i) + "Z"));
  }
  postgres::test::ScratchDatabase& db = *this->store_.scratch;
  db.connect().exec_script(
      "CREATE FUNCTION fenralens.end_session() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF "
      "OLD.attestation_id = 'x-1' THEN PERFORM pg_terminate_backend(pg_backend_pid()); END IF; "
      "RETURN OLD; END $$; CREATE TRIGGER end_session BEFORE DELETE ON "
      "fenralens.federation_attestations FOR EACH ROW EXECUTE FUNCTION fenralens.end_session();");
  const FederationError error = refusal_of([&] { (void)dir.purge_expired_attestations(kNow, 10); });
  EXPECT_EQ(error.kind_token(), "federation_backend");
  EXPECT_THAT(error.what(), ::testing::StartsWith("backend: purge_attestation_v31: "));
  EXPECT_THAT(error.what(), HasSubstr("terminat"));
  EXPECT_FALSE(this->held("x-0"));
  db.connect().exec_script("DROP TRIGGER end_session ON fenralens.federation_attestations");
  EXPECT_EQ(dir.purge_expired_attestations(kNow, 10), (std::pair<std::uint64_t, std::uint64_t>{2, 0}));
  EXPECT_THAT(dir.list_expired_attestation_ids(kNow, 10, 0), IsEmpty());
}
#endif

}  // namespace
}  // namespace fenra::store::test
