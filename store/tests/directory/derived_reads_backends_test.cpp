// The edge's detection events and the calibration bundles on both relational stores: the same
// events put through each store's insert, and the same bundle rows, must read back as the same
// JSON bytes from SQLite and from PostgreSQL (the server scripts/with-postgres starts, on a
// database whose default collation is a linguistic one, so byte order is not the default), and
// both stores must refuse the same events with the same texts.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/store/common/derived_error.hpp"
#include "fenra/store/common/stored_json.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/derived_reads.hpp"
#include "fenra/store/postgres/detection_events.hpp"
#include "fenra/store/postgres/migrate.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/derived_reads.hpp"
#include "fenra/store/sqlite/detection_reads.hpp"
#include "fenra/store/sqlite/migrate.hpp"
#include "store/postgres/tests/scratch_database.hpp"
#include "store/tests/detection_row.hpp"

namespace fenra::store {
namespace {

namespace json = base::json;
using Ids = std::vector<std::string>;

// `nanos` is the part of the second beyond `second`, not an offset of its own: at(10, 500'000'000)
// is ten and a half seconds past the base, written 2026-05-01T00:00:10.500Z.
base::Instant at(int second, std::uint32_t nanos = 0) {
  return base::Instant{1'777'593'600 + second, nanos};  // 2026-05-01T00:00:00Z onward
}

// Pads `n` with zeros to the twelve digits of the last group, so uuid(12) ends in 000000000012.
// The fixed width makes the texts sort as their numbers do, which the expected orders rely on when
// ids break a tie. `n` must not be negative, since a minus sign would leave no valid UUID.
std::string uuid(int n) {
  std::string tail = std::to_string(n);
  return "00000000-0000-4000-8000-" + std::string(12 - tail.size(), '0') + tail;
}

// The id, signature and row hash all come from `n`, so two events with the same `n` count as one
// event put twice, while different numbers never collide. The subject is a key that SetUp lays
// down; a test that wants another one must name "suspect-b" or expect a refusal.
EdgeDetectionEvent edge_event(int n, std::string tenant, base::Instant observed,
                              std::string evidence = "{}") {
  EdgeDetectionEvent event;
  event.detection_id = uuid(n);
  event.tenant_id = std::move(tenant);
  event.detector_kind = "unconsented_external_probe";
  event.subject_key_id = "suspect-a";
  event.observed_at = observed;
  event.evidence = json::parse(evidence);
  event.severity = "warn";
  event.signature = "sig-" + std::to_string(n);
  event.signing_key_id = "detector-1";
  // Even numbers are verified and odd ones not, so a set of events carries both values through the
  // byte comparison.
  event.signature_verified = n % 2 == 0;
  event.persist_row_hash = "hash-" + std::to_string(n);
  return event;
}

// Both stores, migrated, each holding the suspect keys "suspect-a" and "suspect-b".
class DerivedReadsBothStores : public ::testing::Test {
 protected:
  // Builds the SQLite side first, then the PostgreSQL side, and lays the keys last because both
  // tables exist only after the migrations.
  void SetUp() override {
    REQUIRE_SERVER();
    base::log::Capture quiet;  // both runners log every migration they apply
    sqlite::Connection db = sqlite::Connection::open(":memory:", sqlite::kWriterOpenFlags);
    db.execute_batch("PRAGMA foreign_keys = ON;");
    sqlite::run_sqlite_migrations(db);
    // The read pool is empty on purpose: each connection to ":memory:" opens a database of its
    // own, so a pooled reader would see none of the migrated tables. The one connection that was
    // migrated moves into the writer.
    sqlite_ = std::make_shared<sqlite::SqliteBackend>(
        std::make_shared<sqlite::Writer>(std::move(db)),
        std::make_shared<sqlite::ReadPool>(std::vector<sqlite::Connection>{}));
    // PostgreSQL lets a new database differ in locale from its template only when that is
    // template0. Under en-US "a" sorts before "B", while by bytes "B" comes first, so a query that
    // leans on the default collation gives another order than SQLite and fails the comparison.
    scratch_.emplace("fenra_derived_icu",
                     "TEMPLATE template0 ENCODING 'UTF8' LOCALE 'C' LOCALE_PROVIDER icu "
                     "ICU_LOCALE 'en-US'");
    postgres_ = postgres::PostgresBackend::open(scratch_->url(), 2);
    postgres::run_migrations(*postgres_);
    // A plain connection beside the pool, for seeding and changing rows without going through the
    // store's own calls.
    pg_.emplace(scratch_->connect());
    // The same two keys go into both stores. Each names itself as its scrub key, so neither row
    // needs the other to be there first.
    for (const char* key : {"suspect-a", "suspect-b"}) {
      sql("INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, "
          "identity_ref, valid_from, registration_envelope, original_content_hash, "
          "scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash, "
          "admitted_at) VALUES ('" +
          std::string(key) +
          "', 'AAAA', 'hybrid', 'agent', 'ref', '2026-01-01T00:00:00+00:00', '{}', x'00', 's', '" +
          key + "', '2026-01-01T00:00:00+00:00', 'h', '2026-01-01T00:00:00+00:00')");
      pg_->exec(
          "INSERT INTO fenralens.federation_keys (key_id, pubkey_ed25519_base64, algorithm, "
          "identity_type, identity_ref, valid_from, registration_envelope, "
          "original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, "
          "persist_row_hash, admitted_at) VALUES ($1, 'AAAA', 'hybrid', 'agent', 'ref', now(), "
          "'{}', '\\x00', 's', $1, now(), 'h', now())",
          {postgres::PgParam(key)});
    }
  }
  // PostgreSQL does not ordinarily drop a database that still has sessions, so the direct
  // connection and the pool go before the scratch database. Resetting a member that was never set
  // does nothing, so this also holds after a SetUp that stopped early.
  void TearDown() override {
    pg_.reset();
    postgres_.reset();  // its connections close before the database goes
    scratch_.reset();
  }

  // Runs the text as it stands on the writer connection, with nothing bound. Values spliced into
  // it must therefore hold no single quote.
  void sql(const std::string& text) {
    sqlite_->run_writer_task([&](sqlite::Connection& db) { db.execute_batch(text); });
  }
  // SQLite goes first, and if it throws PostgreSQL never sees the event. Use this only for events
  // both stores should take; refusals are put to each store separately.
  void put_both(const EdgeDetectionEvent& event) {
    sqlite::put_edge_detection_event(*sqlite_, event);
    postgres::put_edge_detection_event(postgres_->pool(), event);
  }
  // The read's JSON from each store, after checking that the two are the same bytes.
  std::string read_both(const EdgeEventFilter& filter) {
    const std::string lite =
        write_edge_detection_events(sqlite::get_edge_detection_events(*sqlite_, filter));
    const std::string pg = write_edge_detection_events(
        postgres::list_edge_detection_events(postgres_->pool(), filter));
    // A mismatch is recorded but does not end the test; the caller then goes on with SQLite's
    // text.
    EXPECT_EQ(lite, pg);
    return lite;
  }
  // Keeps the order of the array, so comparing the result with a list checks the sorting as well
  // as the selection. Each element must carry a `detection_id`, because the lookup is dereferenced
  // unchecked.
  static Ids ids_of(const std::string& array) {
    Ids out;
    const json::Value events = json::parse(array);
    for (const json::Value& event : events.as_array()) {
      out.push_back(event.find("detection_id")->as_string());
    }
    return out;
  }

  std::shared_ptr<sqlite::SqliteBackend> sqlite_;
  // Declared before the two members that connect to it: members are destroyed in reverse order, so
  // even without TearDown the connections would go first.
  std::optional<postgres::test::ScratchDatabase> scratch_;
  std::shared_ptr<postgres::PostgresBackend> postgres_;
  std::optional<postgres::PgConnection> pg_;
};

TEST_F(DerivedReadsBothStores, EdgeEventReadsGiveTheSameBytesFromBothStores) {
  // Tenants whose byte order ("B" < "a") is not the linguistic one; instants with fractions of
  // every length, two of them equal; evidence with unsorted and repeated members, exponents and
  // negative zero, which jsonb rewrites.
  put_both(edge_event(1, "a", at(10, 500'000'000),
                      R"({"z":1,"a":{"y":1.5e3,"b":-0},"n":[1.50e1,1e-7,-0.0],"s":"é\"q"})"));
  put_both(edge_event(2, "a", at(10)));
  put_both(edge_event(3, "a", at(10, 123'456'000), R"({"k":"v","k":"w"})"));
  // Number 5 is put before number 4 with the same tenant and instant, so only a tie broken by id,
  // not by order of insertion, gives 4 and then 5.
  put_both(edge_event(5, "B", at(20)));
  put_both(edge_event(4, "B", at(20)));
  // The tenant is a piece of SQL with a quote in it: it must be stored and matched as plain data.
  // This event also differs in subject and kind, which makes it the single match for the peer key
  // filter.
  EdgeDetectionEvent other = edge_event(6, "a'; DROP TABLE x; --", at(30));
  other.subject_key_id = "suspect-b";
  other.detector_kind = "consent_gate_leak";
  put_both(other);

  const std::string all = read_both({});
  // Tenants come in byte order, then the earlier instant, then the lower id: "B" gives 4 and 5;
  // "a" gives 2 at 10 s, 3 at 10.123456 s and 1 at 10.5 s; the longer tenant starting with "a"
  // comes last.
  EXPECT_EQ(ids_of(all), (Ids{uuid(4), uuid(5), uuid(2), uuid(3), uuid(1), uuid(6)}));
  // Position 4 in that order is event 1, the one with the awkward evidence.
  const json::Value first = json::parse(all).as_array()[4];
  // Members come back sorted and numbers without exponent, keeping the decimals that were written:
  // 1.5e3 becomes 1500, 1.50e1 becomes 15.0 because one of its two decimals is left, and both
  // negative zeros lose their sign. SQLite has to produce this form too.
  EXPECT_EQ(json::write_compact(*first.find("evidence")),
            R"({"a":{"b":0,"y":1500},"n":[15.0,0.0000001,0.0],"s":"é\"q","z":1})");
  EXPECT_EQ(first.find("observed_at")->as_string(), "2026-05-01T00:00:10.500Z");
  // Event 3 held the member "k" twice; the last value wins.
  EXPECT_EQ(json::write_compact(*json::parse(all).as_array()[3].find("evidence")), R"({"k":"w"})");

  struct Case {
    const char* name;
    EdgeEventFilter filter;
    Ids expected;
  };
  // The filters combine with "and", and the limit cuts after sorting: five events share the probe
  // kind, and a limit of 2 leaves 4 and 5. `recorded_after` is strict, so the bound of 10.123456 s
  // drops event 3, which lies exactly on it, along with event 2 before it.
  const std::vector<Case> cases = {
      {"tenant", {.tenant_id = "a"}, {uuid(2), uuid(3), uuid(1)}},
      {"quoted tenant matches only itself", {.tenant_id = "a'; DROP TABLE x; --"}, {uuid(6)}},
      {"peer key", {.peer_key_id = "suspect-b"}, {uuid(6)}},
      {"event type", {.event_type = "unconsented_external_probe", .limit = 2}, {uuid(4), uuid(5)}},
      {"recorded after excludes an equal instant",
       {.recorded_after = at(10, 123'456'000)},
       {uuid(4), uuid(5), uuid(1), uuid(6)}},
      {"tenant and time", {.tenant_id = "B", .recorded_after = at(19)}, {uuid(4), uuid(5)}},
      {"limit 0", {.limit = 0}, {}},
      {"no such tenant", {.tenant_id = "c"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids_of(read_both(c.filter)), c.expected);
  }
}

TEST_F(DerivedReadsBothStores, EdgeEventPutsAreIdempotentAndRefuseAlikeOnBothStores) {
  EdgeDetectionEvent event = edge_event(1, "t", at(5), R"({"probe":1})");
  event.detection_id = "ABCDEF00-0000-4000-8000-00000000000A";  // kept in lower case
  put_both(event);
  EdgeDetectionEvent replay = event;
  // The same id in lower case with the same row hash is a replay: the put must succeed and change
  // nothing.
  replay.detection_id = "abcdef00-0000-4000-8000-00000000000a";
  replay.signature = "another signature";  // not the idempotence key: the row stays
  put_both(replay);
  const std::string held = read_both({});
  EXPECT_EQ(ids_of(held), (Ids{"abcdef00-0000-4000-8000-00000000000a"}));
  // The first signature is still there, so the replay did not overwrite the row.
  EXPECT_NE(held.find("\"signature\":\"sig-1\""), std::string::npos) << held;

  struct Refusal {
    const char* name;
    EdgeDetectionEvent event;
    DerivedError::Kind kind;
    std::string text;  // the whole text, or its start when it ends in "*"
  };
  // Starts each case from an event that would be accepted and changes one thing, so the refusal
  // can only come from that change. The conflict case instead replaces the whole event with the
  // held one, since it needs the held id under another hash.
  auto with = [&](auto change) {
    EdgeDetectionEvent e = edge_event(2, "t", at(6));
    change(e);
    return e;
  };
  // PostgreSQL has no room for the last three: its timestamps stop at microseconds, jsonb refuses
  // U+0000, and a numeric cannot carry 20000 decimals. SQLite could keep them as text, so it has
  // to refuse them by rule for the stores to stay alike.
  const std::vector<Refusal> refusals = {
      {"another hash under a held id", with([&](EdgeDetectionEvent& e) {
         e = event;
         e.persist_row_hash = "other";
       }),
       DerivedError::Kind::kConflict,
       "detection_id abcdef00-0000-4000-8000-00000000000a already exists with different "
       "persist_row_hash"},
      {"an unknown subject key", with([](EdgeDetectionEvent& e) { e.subject_key_id = "nobody"; }),
       DerivedError::Kind::kBackend, "insert edge_detection_events: *"},
      {"no UUID", with([](EdgeDetectionEvent& e) { e.detection_id = "det-2"; }),
       DerivedError::Kind::kInvalidArgument, "detection_id not a UUID: det-2"},
      {"a detector kind outside the vocabulary",
       with([](EdgeDetectionEvent& e) { e.detector_kind = "rumour"; }),
       DerivedError::Kind::kInvalidArgument, "unknown detector_kind: rumour"},
      {"a severity outside the vocabulary",
       with([](EdgeDetectionEvent& e) { e.severity = "warning"; }),
       DerivedError::Kind::kInvalidArgument, "unknown severity: warning"},
      {"nanoseconds", with([](EdgeDetectionEvent& e) { e.observed_at = at(6, 1); }),
       DerivedError::Kind::kInvalidArgument,
       "observed_at 2026-05-01T00:00:06.000000001Z is finer than a microsecond"},
      {"a NUL in the evidence",
       with([](EdgeDetectionEvent& e) { e.evidence = json::parse(R"({"a":"x\u0000"})"); }),
       DerivedError::Kind::kInvalidArgument, "evidence: a string holds U+0000"},
      {"a number beyond a numeric",
       with([](EdgeDetectionEvent& e) { e.evidence = json::parse(R"([1e-20000])"); }),
       DerivedError::Kind::kInvalidArgument, "evidence: number 1e-20000 is out of range"},
  };
  // Only a DerivedError is caught; an exception of another type escapes and fails the test. A put
  // that returns is recorded as a failure too.
  auto expect_refused = [](const Refusal& r, auto put) {
    try {
      put();
      ADD_FAILURE() << "accepted";
    } catch (const DerivedError& error) {
      EXPECT_EQ(error.kind(), r.kind);
      const std::string text = r.text;
      // After the star comes the database's own wording, which differs between the two stores, so
      // only the common start is compared.
      if (text.ends_with('*')) {
        EXPECT_TRUE(std::string(error.what()).starts_with(text.substr(0, text.size() - 1)))
            << error.what();
      } else {
        EXPECT_EQ(error.what(), text);
      }
    }
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    // Each store is tried by itself, so a refusal by the first cannot hide an acceptance by the
    // second.
    expect_refused(r, [&] { sqlite::put_edge_detection_event(*sqlite_, r.event); });
    expect_refused(r, [&] { postgres::put_edge_detection_event(postgres_->pool(), r.event); });
  }
  // Comparing the full text covers every field of the held row, and `read_both` checks that the
  // stores still agree.
  EXPECT_EQ(read_both({}), held);  // nothing refused was stored, the held row is unchanged
}

// A stored number reads back from jsonb as stored_number_text says, for every form a number
// text takes.
TEST_F(DerivedReadsBothStores, StoredNumberTextIsWhatJsonbGivesBack) {
  for (const char* number : {"0",   "-0",     "7",     "-12",    "1.50", "-0.0",     "0.001",
                             "1e3", "1E+3",   "1.5e3", "1.50e1", "1e-7", "-2.5E-3",  "123.456e-2",
                             "0e5", "0.0e-3", "9e0",   "100e-2", "5e-1", "-1.2345e2"}) {
    SCOPED_TRACE(number);
    // The number travels as text and is cast on the server, so PostgreSQL's own parser sees the
    // exact spelling. For example 100e-2 comes back as 1.00, with the two decimals its exponent
    // implies.
    const std::string jsonb =
        pg_->exec("SELECT ($1::text)::jsonb::text", {postgres::PgParam(number)}).text(0, 0);
    EXPECT_EQ(stored_number_text(number), std::optional<std::string>(jsonb));
  }
  // A numeric holds at most 131072 digits before the point, so the first has no stored form; the
  // second is not a JSON number at all. Both give an empty result.
  EXPECT_EQ(stored_number_text("1e200000"), std::nullopt);
  EXPECT_EQ(stored_number_text("1."), std::nullopt);
}

// Bundle rows as put_calibration_bundle writes them, on both stores.
class CalibrationBundlesBothStores : public DerivedReadsBothStores {
 protected:
  // `version` must be a single digit from 1 to 9, because it is also spliced in as the day after
  // "2026-04-0". `metadata` must hold no single quote, as SQLite gets it inside a literal. Both
  // inserts name no columns, so their values have to follow the order of the table.
  void bundle(int version, bool current, const std::string& metadata) {
    // Two hex digits make a byte: these blobs are 4, 64 and 3309 bytes long, the same bytes the
    // PostgreSQL insert builds below with its literal and `repeat`.
    const std::string canonical = "x'" + std::string(8, 'a') + "'";
    const std::string ed = "x'" + std::string(128, '1') + "'";
    const std::string ml = "x'" + std::string(6618, '2') + "'";
    sql("INSERT INTO fenralens_derived_calibration_bundles VALUES (" + std::to_string(version) +
        ", 'p" + std::to_string(version) + "', '2026-04-0" + std::to_string(version) +
        "T12:00:00.250+00:00', 'sha', 10, 5, 0.30000001192092896, '" + metadata +
        "', '[{\"c\":1}]', " +
        (current ? "1" : "0") + ", " + canonical + ", " + ed + ", " + ml +
        ", 'signer', '2026-04-10T00:00:00+00:00')");
    const std::string n = std::to_string(version);
    pg_->exec(
        "INSERT INTO fenralens_derived.calibration_bundles VALUES ($1::int, $2, $3::timestamptz, "
        "'sha', 10, 5, 0.3, $4::jsonb, '[{\"c\":1}]', $5::boolean, '\\xaaaaaaaa', "
        "decode(repeat('11', 64), 'hex'), decode(repeat('22', 3309), 'hex'), 'signer', "
        "'2026-04-10T00:00:00+00:00')",
        {postgres::PgParam(n), postgres::PgParam("p" + n),
         postgres::PgParam("2026-04-0" + n + "T12:00:00.250+00:00"), postgres::PgParam(metadata),
         postgres::PgParam(current)});
  }
  // Compares the written JSON of both stores, or the absence of a bundle in both: one store
  // finding a row where the other finds none is a mismatch as well.
  std::optional<std::string> current_both() {
    auto write = [](const std::optional<CalibrationBundle>& b) -> std::optional<std::string> {
      return b ? std::optional(write_calibration_bundle(*b)) : std::nullopt;
    };
    const auto lite = write(sqlite::get_current_calibration_bundle(*sqlite_));
    const auto pg = write(postgres::get_current_calibration_bundle(postgres_->pool()));
    EXPECT_EQ(lite, pg);
    return lite;
  }
  std::optional<std::string> version_both(std::int32_t version) {
    auto write = [](const std::optional<CalibrationBundle>& b) -> std::optional<std::string> {
      return b ? std::optional(write_calibration_bundle(*b)) : std::nullopt;
    };
    const auto lite = write(sqlite::get_calibration_bundle_by_version(*sqlite_, version));
    const auto pg = write(postgres::get_calibration_bundle_by_version(postgres_->pool(), version));
    EXPECT_EQ(lite, pg);
    return lite;
  }
};

TEST_F(CalibrationBundlesBothStores, BundleReadsGiveTheSameBytesFromBothStores) {
  // With no bundle stored, both reads answer empty and do not throw.
  EXPECT_EQ(current_both(), std::nullopt);
  EXPECT_EQ(version_both(1), std::nullopt);

  bundle(1, false, R"({"fields":["a","b"],"scale":2.50e1})");
  bundle(2, true, R"({"z":0,"a":1e2})");
  const std::optional<std::string> current = current_both();
  ASSERT_TRUE(current);
  // Version 2 is the one marked current, so the fields below are those of the second row.
  const json::Value read = json::parse(*current);
  EXPECT_EQ(read.find("dozizoz_calibration_version")->as_number().text, "2");
  // The metadata passes through the same rewriting as evidence: 1e2 becomes 100 and "a" moves
  // before "z".
  EXPECT_EQ(json::write_compact(*read.find("projection_metadata")), R"({"a":100,"z":0})");
  EXPECT_EQ(read.find("calibrated_at")->as_string(), "2026-04-02T12:00:00.250Z");
  EXPECT_EQ(read.find("manifold_threshold_global")->as_number().text, "0.3");
  // SQLite keeps the admitted 0.3f widened, PostgreSQL the float itself: both records hold the
  // float as the double of its own digits.
  EXPECT_EQ(sqlite::get_current_calibration_bundle(*sqlite_)->manifold_threshold_global, 0.3);
  EXPECT_EQ(postgres::get_current_calibration_bundle(postgres_->pool())->manifold_threshold_global,
            0.3);
  // The signatures are written as JSON arrays with one element for each byte.
  EXPECT_EQ(read.find("ed25519_sig")->as_array().size(), 64u);
  EXPECT_EQ(read.find("ml_dsa_65_sig")->as_array().size(), 3309u);
  EXPECT_TRUE(read.find("is_current")->as_bool());

  const std::optional<std::string> first = version_both(1);
  ASSERT_TRUE(first);
  EXPECT_FALSE(json::parse(*first).find("is_current")->as_bool());
  EXPECT_EQ(json::write_compact(*json::parse(*first).find("projection_metadata")),
            R"({"fields":["a","b"],"scale":25.0})");
  // A version never stored, even a negative one, is simply not found.
  EXPECT_EQ(version_both(3), std::nullopt);
  EXPECT_EQ(version_both(-1), std::nullopt);
}

TEST_F(CalibrationBundlesBothStores, SqliteStoredTextsThatDoNotReadAreHandledAsTheReadsSay) {
  bundle(1, true, "{}");
  // A `calibrated_at` that does not parse does not fail the read: the bundle gets the time of
  // reading in its place, hence the two clock readings around the call.
  sql("UPDATE fenralens_derived_calibration_bundles SET calibrated_at = 'yesterday'");
  const base::Instant before = base::Instant::now();
  const std::optional<CalibrationBundle> read = sqlite::get_current_calibration_bundle(*sqlite_);
  const base::Instant after = base::Instant::now();
  ASSERT_TRUE(read);
  EXPECT_GE(read->calibrated_at.unix_nanos(), before.unix_nanos());
  EXPECT_LE(read->calibrated_at.unix_nanos(), after.unix_nanos());

  sql("UPDATE fenralens_derived_calibration_bundles SET projection_metadata = '{no'");
  // The unary plus turns each lambda into a plain function pointer. Without it the two would have
  // different types and could not share one braced list.
  for (auto read_it :
       {+[](sqlite::SqliteBackend& b) { sqlite::get_current_calibration_bundle(b); },
        +[](sqlite::SqliteBackend& b) { sqlite::get_calibration_bundle_by_version(b, 1); }}) {
    try {
      read_it(*sqlite_);
      ADD_FAILURE() << "read";
    } catch (const DerivedError& error) {
      EXPECT_EQ(error.kind(), DerivedError::Kind::kBackend);
      EXPECT_TRUE(std::string(error.what()).starts_with("projection_metadata decode: "))
          << error.what();
    }
  }
}

// The lens's detection events: the database filters, orders and limits, on both stores alike.
class DetectionEventsBothStores : public DerivedReadsBothStores {
 protected:
  // The id and the instant identify a row; the seed byte only varies its content. `n % 251` always
  // fits a byte, so rows 0 and 251 share a seed but not an id.
  static DetectionEventRow event(int n, base::Instant ts, std::string trace = "trace-1",
                                 std::string detector = "drift") {
    DetectionEventRow row = test::detection_row({static_cast<std::uint8_t>(n % 251)});
    row.detection_id = uuid(n);
    row.ts = ts;
    row.trace_id = std::move(trace);
    row.detector = std::move(detector);
    return row;
  }
  // An ASSERT ends only this helper, not the test that called it. If SQLite gives another answer,
  // the row is not put to PostgreSQL.
  void insert_both(const DetectionEventRow& row) {
    ASSERT_EQ(sqlite::insert_detection_event(*sqlite_, row), DetectionInsert::kInserted);
    ASSERT_EQ(postgres::insert_detection_event(postgres_->pool(), row),
              DetectionInsert::kInserted);
  }
  static Ids ids(const std::vector<DetectionEventRow>& rows) {
    Ids out;
    for (const DetectionEventRow& row : rows) out.push_back(row.detection_id);
    return out;
  }
  // The ids each store answers, after checking that the two answers are the same.
  Ids read_both(const DetectionEventFilter& filter) {
    // Only ids and their order are compared here, not the other columns. This overload hides the
    // edge event `read_both` of the base class.
    const Ids lite = ids(sqlite::get_detection_events(*sqlite_, filter));
    const Ids pg = ids(postgres::get_detection_events(postgres_->pool(), filter));
    EXPECT_EQ(lite, pg);
    return lite;
  }
};

TEST_F(DetectionEventsBothStores, FiltersOrderAndLimitAreTheDatabases) {
  // Fractions of every stored length: their texts do not order as their instants do.
  insert_both(event(1, at(10, 500'000'000)));
  insert_both(event(2, at(10)));
  insert_both(event(3, at(10, 123'456'789)));
  insert_both(event(4, at(9, 999'000'000), "trace-2"));
  insert_both(event(5, at(11), "", "drift"));
  insert_both(event(6, at(12), "trace-1", "consent"));
  insert_both(event(7, at(13)));
  // Event 7 is the newest, so a read that ignored erasure would list it first. The two stores get
  // different erasure times, since only the fact that one is set matters to these cases.
  sql("UPDATE fenralens_derived_detection_events SET erased_at = '2026-06-01T00:00:00Z' "
      "WHERE detection_id = '" + uuid(7) + "'");
  pg_->exec("UPDATE fenralens_derived.detection_events SET erased_at = now() "
            "WHERE detection_id = $1",
            {postgres::PgParam(uuid(7))});

  struct Case {
    const char* name;
    DetectionEventFilter filter;
    Ids expected;
  };
  // The newest comes first here, the reverse of the edge events, and `since` includes an event
  // exactly on the bound where `recorded_after` leaves it out. A bound of 10.001 s drops event 2
  // at 10 s but keeps event 3 at 10.123456789 s. An empty trace id selects event 5 and is not
  // taken as "no filter".
  const std::vector<Case> cases = {
      {"no filter, erased left out", {}, {uuid(6), uuid(5), uuid(1), uuid(3), uuid(2), uuid(4)}},
      {"since includes an equal instant",
       {.since = at(10, 123'456'789)},
       {uuid(6), uuid(5), uuid(1), uuid(3)}},
      {"since between fractions", {.since = at(10, 200'000'000)}, {uuid(6), uuid(5), uuid(1)}},
      {"trace", {.trace_id = "trace-2"}, {uuid(4)}},
      {"an empty trace is a condition", {.trace_id = ""}, {uuid(5)}},
      {"detector and since",
       {.detector = "drift", .since = at(10, 1'000'000)},
       {uuid(5), uuid(1), uuid(3)}},
      {"all three", {.trace_id = "trace-1", .detector = "consent", .since = at(12)}, {uuid(6)}},
      {"no such detector", {.detector = "x"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_both(c.filter), c.expected);
  }
}

TEST_F(DetectionEventsBothStores, TheOldestBeyondTheLimitIsLeftOut) {
  // The loop includes its upper bound, so it stores one row more than the limit, a second apart.
  for (int n = 0; n <= static_cast<int>(kDetectionEventsLimit); ++n) insert_both(event(n, at(n)));
  const Ids newest = read_both({});
  // Asserted, not expected, because `front` and `back` need a list that is not empty.
  ASSERT_EQ(newest.size(), kDetectionEventsLimit);
  EXPECT_EQ(newest.front(), uuid(static_cast<int>(kDetectionEventsLimit)));
  // Event 0, the oldest, is the one missing: the limit is applied after sorting newest first.
  EXPECT_EQ(newest.back(), uuid(1));
}

TEST_F(DetectionEventsBothStores, AStoredTsThatIsNoInstantFailsTheRead) {
  insert_both(event(1, at(10)));
  insert_both(event(2, at(11)));
  // Both tables accept this text as a `ts`, so the damage shows only on reading. Event 2 is left
  // intact to show that one bad row fails the whole read and is not skipped.
  sql("UPDATE fenralens_derived_detection_events SET ts = 'not a time' WHERE detection_id = '" +
      uuid(1) + "'");
  pg_->exec("UPDATE fenralens_derived.detection_events SET ts = 'not a time' "
            "WHERE detection_id = $1",
            {postgres::PgParam(uuid(1))});
  // Turns the outcome into text; a read that succeeds gives "no failure", which then fails the
  // checks on the message.
  const auto failure = [](auto&& read) -> std::string {
    try {
      read();
    } catch (const base::Error& error) {
      return error.what();
    }
    return "no failure";
  };
  const std::string lite = failure([&] {
    // The inner handler checks the kind, which the text alone would lose, and rethrows so that
    // `failure` still gets the message.
    try {
      sqlite::get_detection_events(*sqlite_, {});
    } catch (const DerivedError& error) {
      EXPECT_EQ(error.kind(), DerivedError::Kind::kBackend);
      throw;
    }
  });
  // `rfind` from position 0 is a test for a prefix; what follows is left open.
  EXPECT_EQ(lite.rfind("get_detection_events row: error retrieving column 14: ", 0), 0u) << lite;
  const std::string pg =
      failure([&] { postgres::get_detection_events(postgres_->pool(), {}); });
  EXPECT_NE(pg.find("select detection_events: "), std::string::npos) << pg;
  EXPECT_NE(pg.find("not a time"), std::string::npos) << pg;
}

// On SQLite a column read as its type is the row step too, and the binding is the query step.
TEST_F(DetectionEventsBothStores, OnSqliteAColumnOfAnotherTypeFailsTheRowStep) {
  insert_both(event(1, at(10)));
  // SQLite column types are only a preference, so a text that is no number stays TEXT in the
  // column and the update succeeds.
  sql("UPDATE fenralens_derived_detection_events SET dozizoz_calibration_version = 'x' "
      "WHERE detection_id = '" + uuid(1) + "'");
  try {
    // The detector filter matches the damaged row, so the failure comes from reading its column
    // and not from binding the filter's value.
    sqlite::get_detection_events(*sqlite_, {.detector = "drift"});
    ADD_FAILURE() << "read";
  } catch (const DerivedError& error) {
    EXPECT_EQ(error.kind(), DerivedError::Kind::kBackend);
    EXPECT_EQ(std::string(error.what()),
              "get_detection_events row: column 9 holds TEXT, not INTEGER");
  }
}

}  // namespace
}  // namespace fenra::store
