// What trace ingest reads and writes below the directory, on SQLite and on PostgreSQL (the
// server scripts/with-postgres starts): the live signer-key reads and the LLM-call write.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/log.hpp"
#include "fenra/records/llm_call_row.hpp"
#include "fenra/store/common/store_error.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/migrate.hpp"
#include "fenra/store/postgres/trace_insert.hpp"
#include "fenra/store/postgres/trace_keys.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/migrate.hpp"
#include "fenra/store/sqlite/trace_insert.hpp"
#include "fenra/store/sqlite/trace_keys.hpp"
#include "store/postgres/tests/scratch_database.hpp"
#include "store/tests/trace_test_events.hpp"

namespace fenra::store {
namespace {

// Runs the same signer-key reads and trace writes through one small interface against an in-memory
// SQLite store and, where a test server is configured, a scratch PostgreSQL database, so both have
// to give the same answers. A test asks the factory for fresh, migrated stores, seeds keys or
// sends batches through the store functions, then counts rows with its own SQL instead of relying
// on what the insert reported. Since the stores are new for each test, the expected totals start
// from zero. The integer-range test drives the PostgreSQL store alone.
struct LiveKeys {
  std::uint64_t count = 0;
  std::vector<std::string> key_ids;
};

// One backend's reads and writes, and a way to seed key rows.
class Backend {
 public:
  virtual ~Backend() = default;
  // Adds a key row whose public key is "pk-" plus the id, so a test can tell which row answered.
  // With no valid_until the column is NULL and the key has no end date.
  virtual void seed_key(const std::string& id, std::optional<std::string> valid_until) = 0;
  virtual std::optional<std::string> lookup(const std::string& id) = 0;
  virtual LiveKeys sample(std::size_t limit) = 0;
  virtual std::uint64_t insert_calls(const std::vector<records::LlmCallRow>& rows) = 0;
  virtual std::int64_t calls_stored() = 0;
  virtual std::uint64_t insert_events(const std::vector<records::TraceEventRow>& rows) = 0;
  virtual std::int64_t events_stored() = 0;
};

class SqliteBackendUnderTest final : public Backend {
 public:
  // The in-memory database lives as long as this one connection, so the seeding, the inserts and
  // the counts below all have to go through db_.
  SqliteBackendUnderTest() : db_(sqlite::Connection::open(":memory:", sqlite::kWriterOpenFlags)) {
    base::log::Capture quiet;
    sqlite::run_sqlite_migrations(db_);
  }
  void seed_key(const std::string& id, std::optional<std::string> valid_until) override {
    sqlite::Statement insert = db_.prepare_uncached(
        "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, "
        "identity_ref, valid_from, valid_until, registration_envelope, original_content_hash, "
        "scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash, admitted_at) "
        "VALUES (?1, 'pk-' || ?1, 'hybrid', 'agent', ?1, '2026-01-01T00:00:00+00:00', ?2, '{}', "
        "x'00', 'sig', ?1, '2026-01-01T00:00:00+00:00', 'h', '2026-01-01T00:00:00+00:00')");
    // Two binds fill the whole row: ?1 is reused for the id, the identity, the scrub key and the
    // tail of the public key. An empty valid_until is bound as NULL.
    insert.bind(1, id).bind(2, valid_until);
    insert.run();
  }
  std::optional<std::string> lookup(const std::string& id) override {
    return sqlite::lookup_live_public_key(db_, id);
  }
  LiveKeys sample(std::size_t limit) override {
    sqlite::LiveFederationKeys keys = sqlite::sample_live_public_keys(db_, limit);
    return {keys.count, keys.key_ids};
  }
  std::uint64_t insert_calls(const std::vector<records::LlmCallRow>& rows) override {
    return sqlite::insert_trace_llm_calls(db_, rows);
  }
  std::int64_t calls_stored() override {
    sqlite::Statement s = db_.prepare_uncached("SELECT COUNT(*) FROM trace_llm_calls");
    // COUNT(*) yields one row even for an empty table, but the statement has to be stepped onto it
    // before the column can be read.
    s.step();
    return s.column_int64(0);
  }
  std::uint64_t insert_events(const std::vector<records::TraceEventRow>& rows) override {
    return sqlite::insert_trace_events(db_, rows).inserted;
  }
  std::int64_t events_stored() override {
    sqlite::Statement s = db_.prepare_uncached("SELECT COUNT(*) FROM trace_events");
    s.step();
    return s.column_int64(0);
  }

 private:
  sqlite::Connection db_;
};

class PostgresBackendUnderTest final : public Backend {
 public:
  PostgresBackendUnderTest()
      : scratch_("fenra_tis"), backend_(postgres::PostgresBackend::open(scratch_.url(), 2)) {
    base::log::Capture quiet;
    postgres::run_migrations(*backend_);
  }
  // Lets go of the backend while the scratch database still exists. scratch_ is declared first
  // because backend_ is opened with its URL, and for the same reason it is destroyed last.
  ~PostgresBackendUnderTest() override { backend_.reset(); }
  void seed_key(const std::string& id, std::optional<std::string> valid_until) override {
    // Seeds over a connection of its own, outside the backend's pool; the single statement commits
    // by itself, so the pool's connections can see the row. The cast on $2 turns the text, or
    // NULL, into a timestamp, and the doubled backslash reaches the server as \x00, one zero byte
    // in bytea hex form.
    scratch_.connect().exec(
        "INSERT INTO fenralens.federation_keys (key_id, pubkey_ed25519_base64, algorithm, "
        "identity_type, identity_ref, valid_from, valid_until, registration_envelope, "
        "original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, "
        "persist_row_hash, admitted_at) VALUES ($1, 'pk-' || $1, 'hybrid', 'agent', $1, "
        "'2026-01-01T00:00:00Z', $2::timestamptz, '{}', '\\x00'::bytea, 'sig', $1, "
        "'2026-01-01T00:00:00Z', 'h', now())",
        {postgres::PgParam(id), postgres::PgParam(valid_until)});
  }
  std::optional<std::string> lookup(const std::string& id) override {
    return postgres::lookup_live_public_key(backend_->pool(), id);
  }
  LiveKeys sample(std::size_t limit) override {
    postgres::LiveFederationKeys keys = postgres::sample_live_public_keys(backend_->pool(), limit);
    return {keys.count, keys.key_ids};
  }
  std::uint64_t insert_calls(const std::vector<records::LlmCallRow>& rows) override {
    return postgres::insert_trace_llm_calls(backend_->pool(), rows);
  }
  std::int64_t calls_stored() override {
    return scratch_.connect().exec("SELECT COUNT(*) FROM fenralens.trace_llm_calls").int64(0, 0);
  }
  std::uint64_t insert_events(const std::vector<records::TraceEventRow>& rows) override {
    return postgres::insert_trace_events(backend_->pool(), rows).inserted;
  }
  std::int64_t events_stored() override {
    return scratch_.connect().exec("SELECT COUNT(*) FROM fenralens.trace_events").int64(0, 0);
  }

 private:
  postgres::test::ScratchDatabase scratch_;
  std::shared_ptr<postgres::PostgresBackend> backend_;
};

// SQLite is there on every run; PostgreSQL joins when a server URL is set. Without one a local run
// goes on with SQLite alone, but under CI the gap is recorded as a failure, which does not stop
// the SQLite checks.
std::vector<std::unique_ptr<Backend>> backends() {
  std::vector<std::unique_ptr<Backend>> out;
  out.push_back(std::make_unique<SqliteBackendUnderTest>());
  if (!postgres::test::server_url().empty()) {
    out.push_back(std::make_unique<PostgresBackendUnderTest>());
  } else if (std::getenv("CI")) {
    ADD_FAILURE() << "FENRA_TEST_POSTGRES_URL is not set under CI";
  }
  return out;
}

// Calls built with the same thought are identical in every field, which the duplicate test relies
// on. The token count of -1 and the half-second timestamp must be accepted by both stores.
records::LlmCallRow call(std::string thought) {
  records::LlmCallRow row;
  row.trace_id = "trace-1";
  row.thought_id = std::move(thought);
  row.parent_event_type = records::ReasoningEventType::DmaResults;
  row.ts = base::parse_rfc3339("2026-03-01T10:00:00.5Z");
  row.duration_ms = 12.5;
  row.handler_name = "h";
  row.service_name = "s";
  row.prompt_tokens = -1;
  row.status = records::LlmCallStatus::RateLimited;
  return row;
}

TEST(TraceIngestStore, OnlyLiveKeysAnswer) {
  // Taken from the running clock so that the key has expired earlier on the current day. A check
  // that compared dates alone would still call it live, except just after midnight UTC.
  const std::string a_minute_ago = [] {
    base::Instant t = base::Instant::now();
    t.seconds -= 60;
    return base::format_rfc3339(t);
  }();
  for (const std::unique_ptr<Backend>& b : backends()) {
    // Seeded out of alphabetical order, so a sorted sample has to come from the query and not from
    // the order of insertion.
    for (const char* id : {"k-e", "k-a", "k-d", "k-b", "k-c", "k-f", "k-g"}) b->seed_key(id, {});
    b->seed_key("k-0-past", "2025-01-01T00:00:00+00:00");
    b->seed_key("k-0-today", a_minute_ago);
    b->seed_key("k-0-future", "2999-01-01T00:00:00+00:00");

    EXPECT_EQ(b->lookup("k-a"), "pk-k-a");
    EXPECT_EQ(b->lookup("k-0-future"), "pk-k-0-future");
    EXPECT_EQ(b->lookup("k-0-past"), std::nullopt);
    EXPECT_EQ(b->lookup("k-0-today"), std::nullopt);
    EXPECT_EQ(b->lookup("k-a "), std::nullopt);  // as sent: no trimming
    const LiveKeys sample = b->sample(5);
    // Seven keys without an end date plus k-0-future. The count covers all live keys and is not
    // cut to the limit of 5.
    EXPECT_EQ(sample.count, 8u);
    // The two expired ids sort between k-0-future and k-a, so they would take places in this list
    // if the limit were applied before the expiry filter.
    EXPECT_EQ(sample.key_ids, (std::vector<std::string>{"k-0-future", "k-a", "k-b", "k-c", "k-d"}));
  }
}

TEST(TraceIngestStore, LlmCallsAreStoredEveryTimeTheyAreSent) {
  for (const std::unique_ptr<Backend>& b : backends()) {
    // t-1 appears twice in the batch and the batch is sent twice: 3 + 3 = 6 rows. Calls have no
    // duplicate check, unlike trace events.
    const std::vector<records::LlmCallRow> rows = {call("t-1"), call("t-2"), call("t-1")};
    EXPECT_EQ(b->insert_calls(rows), 3u);
    EXPECT_EQ(b->insert_calls(rows), 3u);
    EXPECT_EQ(b->calls_stored(), 6);
    EXPECT_EQ(b->insert_calls({}), 0u);
  }
}

TEST(TraceIngestStore, PostgresRefusesIndexesItsIntegerColumnsCannotHold) {
  if (postgres::test::server_url().empty()) GTEST_SKIP() << "no test server";
  PostgresBackendUnderTest b;
  // 2147483648 is one more than a signed 32-bit integer holds, and 4294967295 is the largest value
  // the row's unsigned field can carry. When both indexes are too large, the message names the
  // parent, so that one is checked first.
  const struct {
    std::uint32_t parent_attempt;
    std::uint32_t attempt;
    const char* text;
  } cases[] = {
      {2147483648u, 0, "backend: parent_attempt_index 2147483648 exceeds i32::MAX"},
      {0, 2147483648u, "backend: attempt_index 2147483648 exceeds i32::MAX"},
      {4294967295u, 4294967295u, "backend: parent_attempt_index 4294967295 exceeds i32::MAX"},
  };
  for (const auto& c : cases) {
    records::LlmCallRow big = call("t-big");
    big.parent_attempt_index = c.parent_attempt;
    big.attempt_index = c.attempt;
    try {
      // The valid row goes first, so the zero count after the loop shows that a refused batch does
      // not leave its earlier rows behind.
      b.insert_calls({call("t-ok"), big});
      ADD_FAILURE() << "accepted";
    } catch (const StoreError& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
  EXPECT_EQ(b.calls_stored(), 0);
  EXPECT_EQ(b.insert_calls({call("t-ok")}), 1u);  // the pool's connection is still usable
}

// Past the 65,535 parameters one PostgreSQL statement can carry (and SQLite's own 32,766), a
// batch still lands whole, in one transaction: a failure in its last rows keeps none of it.
TEST(TraceIngestStore, BatchesBeyondOneStatementsParametersLandWholeOrNotAtAll) {
  // 2520 rows of 26 parameters make 65,520, and one more row would pass 65,535. The 5,047 calls
  // therefore split into 2520, 2520 and 7.
  constexpr std::size_t kCalls = 2 * 2520 + 7;   // 26 parameters each: three statements
  // 1560 rows of 42 parameters also make 65,520, so the 3,125 events split into 1560, 1560 and 5.
  constexpr std::size_t kEvents = 2 * 1560 + 5;  // 42 parameters each: three statements
  std::vector<records::LlmCallRow> calls;
  for (std::size_t i = 0; i < kCalls; ++i) calls.push_back(call("t-" + std::to_string(i)));
  std::vector<records::TraceEventRow> events;
  for (std::size_t i = 0; i < kEvents; ++i) {
    // The events share type and timestamp; the numbered thought is what keeps them from counting
    // as duplicates of one another.
    events.push_back(test::trace_test_event("thought-" + std::to_string(i),
                                            records::ReasoningEventType::DmaResults,
                                            "2026-03-01T10:00:00Z"));
  }
  for (const std::unique_ptr<Backend>& b : backends()) {
    if (dynamic_cast<PostgresBackendUnderTest*>(b.get()) != nullptr) {
      // Text the server refuses (not UTF-8) in the very last row, sent in the last statement.
      std::vector<records::LlmCallRow> bad_calls = calls;
      // The byte 0xFF cannot occur in UTF-8. The two full statements before this row have already
      // succeeded when it is refused, so the zero counts below depend on all three sharing a
      // transaction.
      bad_calls.back().handler_name = "\xff\xfe";
      std::vector<records::TraceEventRow> bad_events = events;
      bad_events.back().agent_name = "\xff\xfe";
      EXPECT_THROW(b->insert_calls(bad_calls), StoreError);
      EXPECT_THROW(b->insert_events(bad_events), StoreError);
      EXPECT_EQ(b->calls_stored(), 0);
      EXPECT_EQ(b->events_stored(), 0);
    }
    // Runs on the same store as the refused batches, so it also shows that the pool still works
    // after them.
    EXPECT_EQ(b->insert_calls(calls), kCalls);
    EXPECT_EQ(b->calls_stored(), static_cast<std::int64_t>(kCalls));
    EXPECT_EQ(b->insert_events(events), kEvents);
    EXPECT_EQ(b->events_stored(), static_cast<std::int64_t>(kEvents));
    EXPECT_EQ(b->insert_events(events), 0u);  // all already present
  }
}

}  // namespace
}  // namespace fenra::store
