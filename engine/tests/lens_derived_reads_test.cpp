// The engine's doors to the edge detection events and the calibration bundles, on an engine of
// each relational store: the same JSON in gives the same JSON out, and arguments that do not
// read are refused with the same texts.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fenra/base/log.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/lens/derived_reads.hpp"
#include "fenra/store/common/derived_error.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/migrate.hpp"
#include "fenra/store/postgres/pg.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/migrate.hpp"
#include "store/postgres/tests/scratch_database.hpp"

namespace fenra::engine::lens {
namespace {

namespace pg = store::postgres;
namespace lite = store::sqlite;

// n has to be a single digit: the UUID's last group already holds eleven of its twelve digits. It
// also forms persist_row_hash, so n = 2 gives an id ending in 0002 and the hash h2.
std::string event_json(int n, const std::string& tenant, const std::string& observed_at) {
  return R"({"detection_id":"00000000-0000-4000-8000-00000000000)" + std::to_string(n) +
         R"(","tenant_id":")" + tenant +
         R"(","detector_kind":"excessive_recursion","subject_key_id":"suspect",)"
         R"("observed_at":")" +
         observed_at +
         R"(","evidence":{"depth":4.0e1,"path":["a","b"]},"severity":"block",)"
         R"("signature":"sig","signing_key_id":"edge","signature_verified":true,)"
         R"("persist_row_hash":"h)" +
         std::to_string(n) + R"("})";
}

class LensDerivedReads : public ::testing::Test {
 protected:
  // Brings both stores to their migrated schema and gives each the federation key "suspect", which
  // the events name as their subject.
  void SetUp() override {
    REQUIRE_SERVER();
    base::log::Capture quiet;  // both runners log every migration they apply
    lite::Connection db = lite::Connection::open(":memory:", lite::kWriterOpenFlags);
    // SQLite does not enforce foreign keys by default, and the setting belongs to the connection,
    // so it is made on the one the backend will use.
    db.execute_batch("PRAGMA foreign_keys = ON;");
    lite::run_sqlite_migrations(db);
    db.execute_batch(
        "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, "
        "identity_ref, valid_from, registration_envelope, original_content_hash, "
        "scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash, "
        "admitted_at) VALUES ('suspect', 'AAAA', 'hybrid', 'agent', 'ref', "
        "'2026-01-01T00:00:00+00:00', '{}', x'00', 's', 'suspect', '2026-01-01T00:00:00+00:00', "
        "'h', '2026-01-01T00:00:00+00:00')");
    // The writer takes over the connection that was migrated and seeded above. Another connection
    // opened on ":memory:" would see a separate, empty database, so the read pool gets none.
    sqlite_.backend = std::make_shared<lite::SqliteBackend>(
        std::make_shared<lite::Writer>(std::move(db)),
        std::make_shared<lite::ReadPool>(std::vector<lite::Connection>{}));
    scratch_ = std::make_unique<pg::test::ScratchDatabase>("fenra_lens_derived");
    postgres_.backend = pg::PostgresBackend::open(scratch_->url());
    pg::run_migrations(*pg::backend_of(postgres_.backend));
    // The doubled backslash is C++ escaping: PostgreSQL receives '\x00', its hex form for a single
    // zero byte, where the SQLite insert writes x'00'.
    scratch_->connect().exec(
        "INSERT INTO fenralens.federation_keys (key_id, pubkey_ed25519_base64, algorithm, "
        "identity_type, identity_ref, valid_from, registration_envelope, original_content_hash, "
        "scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash, "
        "admitted_at) VALUES ('suspect', 'AAAA', 'hybrid', 'agent', 'ref', now(), '{}', '\\x00', "
        "'s', 'suspect', now(), 'h', now())");
  }
  // The backend goes before the scratch database it is connected to; PostgreSQL by default refuses
  // to drop a database that has open sessions.
  void TearDown() override {
    postgres_.backend.reset();
    scratch_.reset();
  }
  const EngineParts& on(bool postgres) const { return postgres ? postgres_ : sqlite_; }

  EngineParts sqlite_;
  EngineParts postgres_;
  std::unique_ptr<pg::test::ScratchDatabase> scratch_;
};

TEST_F(LensDerivedReads, EventsAndBundlesAnswerTheSameJsonOnBothStores) {
  // Indexed by the loop's bool: 0 holds the SQLite answers and 1 the PostgreSQL ones.
  std::vector<std::string> answers[2];
  for (bool postgres : {false, true}) {
    const EngineParts& parts = on(postgres);
    // Midnight and two seconds at +02:00 is 22:00:02 UTC on 30 April, almost two hours before
    // event 1, although its local date and time look later.
    put_edge_detection_event(parts, event_json(2, "t", "2026-05-01T00:00:02+02:00"));
    put_edge_detection_event(parts, event_json(1, "t", "2026-05-01T00:00:01.25Z"));
    // Putting an identical event a second time must not throw on either store.
    put_edge_detection_event(parts, event_json(1, "t", "2026-05-01T00:00:01.25Z"));  // replay
    for (const char* filter :
         {"{}", R"({"tenant_id":"t","limit":1})", R"({"recorded_after":"2026-04-30T22:00:01Z"})",
          R"({"peer_key_id":"nobody"})"}) {
      answers[postgres].push_back(get_edge_detection_events(parts, filter));
    }
    // No bundle was stored, so both lookups must answer with nullopt and not with an error.
    EXPECT_EQ(get_current_calibration_bundle(parts), std::nullopt);
    EXPECT_EQ(get_calibration_bundle_by_version(parts, 7), std::nullopt);
  }
  // Once the two lists are equal, the checks on answers[0] below hold for PostgreSQL too. The
  // position 18 used there is the length of [{"detection_id":" and so places that id in the first
  // element.
  EXPECT_EQ(answers[0], answers[1]);
  // Observation time orders the events, whatever offset they were written with (the second put
  // was observed first); the evidence reads back in its stored form.
  EXPECT_EQ(answers[0][0].find("00000000-0000-4000-8000-000000000002"), 18u) << answers[0][0];
  EXPECT_NE(answers[0][0].find(R"("observed_at":"2026-04-30T22:00:02Z")"), std::string::npos);
  // The depth was sent as 4.0e1 and comes back as 40, so the number is normalised and the original
  // text is not kept.
  EXPECT_NE(answers[0][0].find(R"("evidence":{"depth":40,"path":["a","b"]})"), std::string::npos);
  EXPECT_EQ(answers[0][3], "[]");
}

TEST_F(LensDerivedReads, ArgumentsThatDoNotReadAreRefusedAlike) {
  // text_start is matched as a prefix, which leaves the parser's own wording after it free.
  struct Case {
    const char* name;
    std::function<void(const EngineParts&)> call;
    const char* text_start;
  };
  // The first event's detection_id is not a UUID either, but the missing tenant_id is what must be
  // reported.
  const std::vector<Case> cases = {
      {"event without a member",
       [](const EngineParts& p) { put_edge_detection_event(p, R"({"detection_id":"x"})"); },
       "EdgeDetectionEvent JSON decode: missing field `tenant_id`"},
      {"event that is no JSON", [](const EngineParts& p) { put_edge_detection_event(p, "{"); },
       "EdgeDetectionEvent JSON decode: "},
      {"filter with a limit of the wrong type",
       [](const EngineParts& p) { get_edge_detection_events(p, R"({"limit":"ten"})"); },
       "EdgeEventFilter JSON decode: "},
  };
  for (const Case& c : cases) {
    for (bool postgres : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (postgres ? " on PostgreSQL" : " on SQLite"));
      try {
        c.call(on(postgres));
        ADD_FAILURE() << "accepted";
      } catch (const store::DerivedError& error) {
        // Both stores must refuse with this same kind; an exception of another type would leave
        // the loop and fail the test.
        EXPECT_EQ(error.kind(), store::DerivedError::Kind::kInvalidArgument);
        EXPECT_TRUE(std::string(error.what()).starts_with(c.text_start)) << error.what();
      }
    }
  }
}

}  // namespace
}  // namespace fenra::engine::lens
