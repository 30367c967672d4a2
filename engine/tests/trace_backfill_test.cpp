// The attestation backfill over the trace-event projection: what one trace reassembles to, and
// the whole run on an in-memory SQLite store, a SQLite file and PostgreSQL (the server
// scripts/with-postgres starts): paging, ordering, the inline limit, refusals and re-runs.

#include "fenra/engine/trace/trace_backfill.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/engine/trace/trace_attestation.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/store/common/store_error.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"
#include "fenra/store/postgres/migrate.hpp"
#include "fenra/store/sqlite/trace_store.hpp"
#include "fenra/store/postgres/trace_store.hpp"
#include "store/postgres/tests/scratch_database.hpp"
#include "trace_test_support.hpp"

namespace fenra::engine::trace {
namespace {

namespace json = base::json;
namespace pg = store::postgres;
using records::ReasoningEventType;

// Runs the backfill against several stores through one parameterized fixture, and checks the
// envelope builder and the report writer on their own with no store. Each fixture test builds a
// new backend holding one known key, writes event rows made by a small row builder, runs the
// backfill and then looks up the minted attestations by the id derived from the trace id. A
// wrapper store sits between the backfill and the backend where a test needs to see the page
// cursors or serve pages of its own. The backend has to outlive that wrapper, which only refers to
// it.
constexpr std::string_view kSkippedEvent =
    "fenra-persist: trace attestation backfill skipped (#478)";

// One projection row of `trace_id`, signed under `key_id`.
records::TraceEventRow event(const std::string& trace_id, ReasoningEventType type,
                             std::uint32_t attempt, std::string_view ts,
                             std::string key_id = "agent-a", std::string_view payload = "{}") {
  // Fields not set here keep their defaults; the envelope test relies on an unset step_point being
  // written as null. The signature is the plain text "sig", and the tests still expect such rows
  // to be minted.
  records::TraceEventRow row;
  row.event_type = type;
  row.trace_level = records::TraceLevel::Detailed;
  row.attempt_index = attempt;
  // The payload has to be a JSON object, since its members are copied one by one. The parsed value
  // is kept in a named variable so that it lives as long as the loop over its members.
  const json::Value members = json::parse(payload);
  for (const auto& [k, v] : members.as_object()) row.payload[k] = v;
  row.ts = base::parse_rfc3339(ts);
  row.trace_id = trace_id;
  row.thought_id = "thought-" + trace_id;
  row.task_id = "task-1";
  row.agent_id_hash = "agent-hash-1";
  row.signature = "sig";
  row.signing_key_id = std::move(key_id);
  row.schema_version = "2.7.0";
  // Differs from the "self" scope expected on the minted attestations, so a scope copied from the
  // rows would show up in the tests.
  row.cohort_scope = "federation";
  return row;
}

// Compares the whole text, so member order counts too. The half second comes out as ".500Z" while
// the whole second has no fraction, and the payload given as b, a is written as a, b.
TEST(ReassembledTraceEnvelope, ComponentsCarryTheRowsAndTheTraceItsFirstEvent) {
  records::TraceEventRow first =
      event("t1", ReasoningEventType::ThoughtStart, 0, "2026-03-01T10:00:00.5Z");
  // The second event keeps "task-1", so the null task_id in the expected text can only come from
  // the first event.
  first.task_id.reset();
  records::TraceEventRow second = event("t1", ReasoningEventType::DmaResults, 2,
                                        "2026-03-01T10:00:01Z", "agent-a", R"({"b":1,"a":[true]})");
  second.step_point = "perform_dmas";
  second.agent_id_hash = "another-hash";  // only the first event names the trace's members
  const std::vector<records::TraceEventRow> events = {first, second};
  EXPECT_EQ(
      json::write_compact(reassembled_trace_envelope(events)),
      R"({"dimension":"trace:complete:v1","trace_id":"t1","agent_id_hash":"agent-hash-1",)"
      R"("reassembled_from_projection":true,"trace":{"trace_id":"t1","thought_id":"thought-t1",)"
      R"("task_id":null,"agent_id_hash":"agent-hash-1","trace_level":"detailed",)"
      R"("schema_version":"2.7.0","components":[)"
      R"({"event_type":"THOUGHT_START","step_point":null,"attempt_index":0,)"
      R"("ts":"2026-03-01T10:00:00.500Z","data":{}},)"
      R"({"event_type":"DMA_RESULTS","step_point":"perform_dmas","attempt_index":2,)"
      R"("ts":"2026-03-01T10:00:01Z","data":{"a":[true],"b":1}}]}})");
}

// The quote inside the trace id t"2 checks that ids are escaped as JSON strings and not pasted
// into the text.
TEST(TraceBackfillReportJson, MintedThenSkippedPairs) {
  EXPECT_EQ(trace_backfill_report_json({}), R"({"minted":0,"skipped":[]})");
  EXPECT_EQ(trace_backfill_report_json({3, {{"t\"2", "federation_invalid_argument"}}}),
            R"({"minted":3,"skipped":[["t\"2","federation_invalid_argument"]]})");
}

// A store under test, with the key "agent-a" in its directory.
class Backend {
 public:
  // Tests hold backends through a pointer to this base, so the destructor must be virtual for the
  // file and database cleanup of the derived classes to run.
  virtual ~Backend() = default;
  virtual const TraceStore& store() const = 0;
};

// A SQLite store in memory when no path is given, otherwise in a file that is deleted both before
// opening and after closing, so that rows left by an earlier test or an aborted run are not seen.
class SqliteBackend final : public Backend {
 public:
  explicit SqliteBackend(std::optional<std::filesystem::path> path) : path_(std::move(path)) {
    remove();
    fx_ = path_ ? std::make_unique<test::SqliteFixture>(path_->string())
                : std::make_unique<test::SqliteFixture>();
    // Makes "agent-a" known to the directory. Traces signed under a key missing here, such as
    // "agent-unknown", are the ones the backfill skips.
    fx_->seed_key("agent-a", "AAAA");
    store_ = store::sqlite::make_trace_store(fx_->backend, fx_->directory);
  }
  ~SqliteBackend() override {
    // The store and then the fixture go first, so the database is closed before its files are
    // deleted.
    store_.reset();
    fx_.reset();
    remove();
  }
  const TraceStore& store() const override { return *store_; }

 private:
  // Deletes the database with the "-wal" and "-shm" files SQLite may leave beside it, since a
  // leftover log could otherwise be met by a new database of the same name. Errors are ignored
  // because the files are often not there. Without a path there is nothing to do.
  void remove() const {
    if (!path_) return;
    std::error_code ignored;
    for (const char* suffix : {"", "-wal", "-shm"})
      std::filesystem::remove(path_->string() + suffix, ignored);
  }
  std::optional<std::filesystem::path> path_;
  std::unique_ptr<test::SqliteFixture> fx_;
  std::unique_ptr<TraceStore> store_;
};

// A PostgreSQL store in a scratch database of its own. The member scratch_ is declared first, so
// it is made before anything connects and destroyed after the store and the backend are gone.
class PostgresBackend final : public Backend {
 public:
  PostgresBackend() : scratch_("fenra_trace_backfill") {
    // Holds the log events of opening and migrating for the length of the constructor.
    base::log::Capture quiet;
    backend_ = pg::PostgresBackend::open(scratch_.url(), 4);
    pg::run_migrations(*backend_);
    // The key row is written as plain SQL over a separate connection. It must follow the
    // migrations, which create the table.
    pg::PgConnection::connect(scratch_.url())
        .exec(
            "INSERT INTO fenralens.federation_keys (key_id, pubkey_ed25519_base64, algorithm, "
            "identity_type, identity_ref, valid_from, registration_envelope, "
            "original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, "
            "persist_row_hash, admitted_at) VALUES ('agent-a', 'AAAA', 'hybrid', 'agent', "
            "'agent-a', '2026-01-01T00:00:00Z', '{}', '\\x00'::bytea, 'sig', 'agent-a', "
            "'2026-01-01T00:00:00Z', 'h', now())");
    store_ = store::postgres::make_trace_store(backend_, pg::PostgresDirectory::create(backend_));
  }
  ~PostgresBackend() override {
    // The store was built on backend_, so it is released before this object's own share of the
    // backend.
    store_.reset();
    backend_.reset();
  }
  const TraceStore& store() const override { return *store_; }

 private:
  pg::test::ScratchDatabase scratch_;
  std::shared_ptr<pg::PostgresBackend> backend_;
  std::unique_ptr<TraceStore> store_;
};

// The store under test with its page reads counted, and optionally replaced by `pages`.
class PageCountingStore final : public TraceStore {
 public:
  // Keeps a reference only, so the inner store must outlive this one.
  explicit PageCountingStore(const TraceStore& inner) : inner_(inner) {}
  // Mutable because the read that records into it is const in the TraceStore interface.
  mutable std::vector<std::int64_t> cursors;  // after_event_id of each read
  std::function<std::vector<std::pair<std::int64_t, records::TraceEventRow>>(std::int64_t)> pages;

  // Apart from the page read, calls go straight to the inner store, so attestations minted through
  // the wrapper land in the real backend, where held() finds them.
  const federation::FederationDirectory& directory() const override { return inner_.directory(); }
  std::optional<std::string> lookup_public_key(std::string_view key_id) const override {
    return inner_.lookup_public_key(key_id);
  }
  LiveKeySample sample_public_keys(std::size_t limit) const override {
    return inner_.sample_public_keys(limit);
  }
  std::vector<store::LocalWriteOutcome> insert_local_attestations(
      std::span<const records::LocalAttestationInput> inputs) const override {
    return inner_.insert_local_attestations(inputs);
  }
  TraceEventCounts insert_trace_events(
      std::span<const records::TraceEventRow> rows) const override {
    return inner_.insert_trace_events(rows);
  }
  std::uint64_t insert_trace_llm_calls(std::span<const records::LlmCallRow> rows) const override {
    return inner_.insert_trace_llm_calls(rows);
  }
  void update_features_batch(std::span<const FeatureEntry> entries) const override {
    inner_.update_features_batch(entries);
  }
  std::vector<std::pair<std::int64_t, records::TraceEventRow>> fetch_trace_events_page(
      std::int64_t after_event_id, std::int64_t limit,
      const std::optional<std::string>& agent_id_hash) const override {
    // Pins how the backfill pages: 512 rows at a time, over all agents. The 512 and 513 event
    // counts in the paging test depend on this size.
    EXPECT_EQ(limit, 512);
    EXPECT_EQ(agent_id_hash, std::nullopt);
    // Recorded before the read, so a read that throws is listed too.
    cursors.push_back(after_event_id);
    // An unset function tests false, and the read then goes to the inner store.
    if (pages) return pages(after_event_id);
    return inner_.fetch_trace_events_page(after_event_id, limit, agent_id_hash);
  }

 private:
  const TraceStore& inner_;
};

using BackendFactory = std::function<std::unique_ptr<Backend>()>;

// The parameter pairs a backend's name with the factory that builds it, and each test below runs
// once per pair.
class TraceBackfill : public ::testing::TestWithParam<std::pair<const char*, BackendFactory>> {
 protected:
  void SetUp() override {
    // The factory is called for each test, so no rows or attestations carry over from one test to
    // the next.
    backend_ = GetParam().second();
    counted_ = std::make_unique<PageCountingStore>(backend_->store());
  }
  void store_events(const std::vector<records::TraceEventRow>& rows) const {
    // Tests that depend on reading order rely on the order of these rows, since pages are read by
    // ascending event id.
    backend_->store().insert_trace_events(rows);
  }
  std::optional<records::Attestation> held(const std::string& trace_id) const {
    // Gives an empty optional when nothing was minted for the trace, which is how the tests check
    // that one was skipped or never reached.
    return backend_->store().directory().get_attestation(trace_attestation_id(trace_id));
  }
  // The event types of the held envelope's components, in order.
  std::vector<std::string> component_types(const std::string& trace_id) const {
    std::vector<std::string> out;
    const std::optional<records::Attestation> a = held(trace_id);
    // A missing attestation gives an empty list, so the caller's comparison fails instead of
    // reading through nothing. The loop below expects the inline form, with a text "n" in the data
    // of each component.
    if (!a) return out;
    for (const json::Value& c :
         a->attestation_envelope.find("trace")->find("components")->as_array())
      out.push_back(c.find("event_type")->as_string() + "/" +
                    c.find("data")->find("n")->as_string());
    return out;
  }

  // Declared before counted_, so it is destroyed after the wrapper that refers to its store.
  std::unique_ptr<Backend> backend_;
  std::unique_ptr<PageCountingStore> counted_;
};

TEST_P(TraceBackfill, EmptyProjectionReadsOnePage) {
  EXPECT_EQ(backfill_trace_attestations(*counted_), TraceBackfillReport{});
  // Reading starts after id 0, and an empty first page ends the run without a second read.
  EXPECT_EQ(counted_->cursors, std::vector<std::int64_t>{0});
}

TEST_P(TraceBackfill, PagesUntilAnEmptyOneAfterTheLargestEventId) {
  // 512 events fill the first page exactly and the second read finds nothing; with one more
  // event a short page comes before the empty one.
  std::vector<records::TraceEventRow> rows;
  // The rows are spread over seven traces, p0 to p6. Of the first 512, p0 gets 74 (512 = 7 * 73 +
  // 1) and the others 73 each.
  for (std::uint32_t i = 0; i < 513; ++i) {
    rows.push_back(event("p" + std::to_string(i % 7), ReasoningEventType::DmaResults, i,
                         "2026-03-01T10:00:00Z"));
  }
  store_events(std::vector<records::TraceEventRow>(rows.begin(), rows.begin() + 512));
  // Read from the backend and not from counted_, so this look at the ids leaves no cursor behind.
  const auto first = backend_->store().fetch_trace_events_page(0, 512, std::nullopt);
  ASSERT_EQ(first.size(), 512u);
  EXPECT_EQ(backfill_trace_attestations(*counted_).minted, 7u);
  EXPECT_EQ(counted_->cursors, (std::vector<std::int64_t>{0, first.back().first}));

  // The last row has i = 512, and 512 % 7 is 1, so it joins p1, which held 73 rows (1, 8, up to
  // 505). A new envelope for p1 would have 74 components.
  store_events({rows.back()});
  counted_->cursors.clear();
  const TraceBackfillReport report = backfill_trace_attestations(*counted_);
  // All seven count as minted again although none is new.
  EXPECT_EQ(report, (TraceBackfillReport{7, {}}));
  // The reads are a full page from 0, a page with the one new event, and an empty page after that
  // event's id. A short page alone does not end the paging.
  ASSERT_EQ(counted_->cursors.size(), 3u);
  EXPECT_EQ(counted_->cursors[1], first.back().first);
  EXPECT_GT(counted_->cursors[2], first.back().first);
  // The attestation held for the trace the last event joined stays as the first run wrote it.
  EXPECT_EQ(held("p1")->attestation_envelope.find("trace")->find("components")->as_array().size(),
            73u);
}

TEST_P(TraceBackfill, MintsEveryTraceOnceSkipsAnUnknownKeyAndConvergesOnARerun) {
  store_events({
      event("t1", ReasoningEventType::ThoughtStart, 0, "2026-03-01T10:00:00Z"),
      event("t1", ReasoningEventType::DmaResults, 0, "2026-03-01T10:00:01Z"),
      event("t2", ReasoningEventType::ThoughtStart, 0, "2026-03-01T10:00:00Z", "agent-unknown"),
      event("t3", ReasoningEventType::ThoughtStart, 0, "2026-03-01T10:00:00Z"),
  });
  std::optional<records::Attestation> first_t1;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    // A new capture for each run, so that exactly one skip event is expected from each and not a
    // running total.
    base::log::Capture log;
    const TraceBackfillReport report = backfill_trace_attestations(backend_->store());
    // An attestation already held under the trace's id leaves the insert a success.
    EXPECT_EQ(report.minted, 2u);
    ASSERT_EQ(report.skipped.size(), 1u);
    EXPECT_EQ(report.skipped[0].first, "t2");
    EXPECT_EQ(report.skipped[0].second, "federation_invalid_argument");
    std::vector<base::log::Event> skipped;
    for (const base::log::Event& e : log.events())
      if (e.message == kSkippedEvent) skipped.push_back(e);
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].level, base::log::Level::kWarn);
    ASSERT_EQ(skipped[0].fields.size(), 2u);
    EXPECT_EQ(skipped[0].fields[0], (base::log::EventField{"trace_id", "t2"}));
    // Only the field's name is checked, since the error text is not fixed here.
    EXPECT_EQ(skipped[0].fields[1].name, "error");

    const std::optional<records::Attestation> t1 = held("t1");
    ASSERT_TRUE(t1.has_value());
    EXPECT_EQ(t1->attesting_key_id, "agent-a");
    EXPECT_EQ(t1->subject_key_ids, std::vector<std::string>{"agent-a"});
    EXPECT_EQ(t1->attestation_type, "scores");
    EXPECT_EQ(t1->cohort_scope, "self");
    EXPECT_EQ(t1->attestation_envelope.find("reassembled_from_projection")->as_bool(), true);
    if (run == 0) first_t1 = t1;
    // In the first run this compares the row with itself; it has force in the second.
    EXPECT_EQ(*t1, *first_t1);  // the second run leaves the row as the first wrote it
    EXPECT_TRUE(held("t3").has_value());
    EXPECT_FALSE(held("t2").has_value());
  }
}

TEST_P(TraceBackfill, OrdersByTimeThenAttemptKeepingReadingOrderForTies) {
  // The latest event is stored first, so following the event ids alone would put it at the head.
  // The three events at 10:00:01 come before it, attempt 0 ahead of attempt 1, and the two that
  // share attempt 0 stay as read. The "n" texts tell them apart in the result.
  store_events({
      event("o", ReasoningEventType::ActionResult, 0, "2026-03-01T10:00:02Z", "agent-a",
            R"({"n":"late"})"),
      event("o", ReasoningEventType::DmaResults, 1, "2026-03-01T10:00:01Z", "agent-a",
            R"({"n":"attempt1"})"),
      event("o", ReasoningEventType::ConscienceResult, 0, "2026-03-01T10:00:01Z", "agent-a",
            R"({"n":"tie-read-first"})"),
      event("o", ReasoningEventType::IdmaResult, 0, "2026-03-01T10:00:01Z", "agent-a",
            R"({"n":"tie-read-second"})"),
  });
  ASSERT_EQ(backfill_trace_attestations(backend_->store()).minted, 1u);
  EXPECT_EQ(
      component_types("o"),
      (std::vector<std::string>{"CONSCIENCE_RESULT/tie-read-first", "IDMA_RESULT/tie-read-second",
                                "DMA_RESULTS/attempt1", "ACTION_RESULT/late"}));
}

TEST_P(TraceBackfill, InlineUpToOneMebibyteThenAManifest) {
  // One event whose envelope canonicalizes to exactly `bytes` bytes, by padding one text.
  const auto padded = [](const std::string& id, std::size_t bytes) {
    records::TraceEventRow row =
        event(id, ReasoningEventType::ThoughtStart, 0, "2026-03-01T10:00:00Z");
    row.payload["pad"] = json::Value(std::string());
    const std::vector<records::TraceEventRow> one = {row};
    // Measured with an empty pad already in place, so its name and quotes are counted. Each 'x'
    // then adds exactly one byte, and bytes - base of them reach the wanted size. The ids differ
    // in length, so each row is measured for itself.
    const std::size_t base = json::jcs_canonicalize(reassembled_trace_envelope(one)).size();
    row.payload["pad"] = json::Value(std::string(bytes - base, 'x'));
    return row;
  };
  // One mebibyte is 1024 * 1024 = 1048576 bytes. The limit itself is still inline, and one byte
  // more is not.
  const records::TraceEventRow at_limit = padded("at", 1048576);
  const records::TraceEventRow over = padded("over", 1048577);
  store_events({at_limit, over});
  ASSERT_EQ(backfill_trace_attestations(backend_->store()).minted, 2u);

  const std::optional<records::Attestation> at = held("at");
  const std::optional<records::Attestation> beyond = held("over");
  ASSERT_TRUE(at && beyond);
  const json::Value& inline_form = at->attestation_envelope;
  EXPECT_NE(inline_form.find("trace"), nullptr);
  EXPECT_EQ(inline_form.find("manifest"), nullptr);

  const json::Value& manifest_form = beyond->attestation_envelope;
  EXPECT_EQ(manifest_form.find("trace"), nullptr);
  const std::vector<records::TraceEventRow> one = {over};
  // Built from the row in memory and not from the stored one, so the length and hash below also
  // require that the row came back from the store unchanged.
  const std::string full = json::jcs_canonicalize(reassembled_trace_envelope(one));
  ASSERT_EQ(full.size(), 1048577u);
  const json::Value* manifest = manifest_form.find("manifest");
  ASSERT_NE(manifest, nullptr);
  // Written with sorted members, so the comparison does not depend on the order in which a store
  // returns them.
  EXPECT_EQ(json::write_compact_sorted(*manifest),
            R"({"byte_len":1048577,"component_count":1,"content_hash":"sha256:)" +
                base::hex_encode(crypto::sha256(test::bytes_of(full))) +
                R"(","schema":"trace_manifest:v1"})");
  // The mark of a reassembled trace stays outside the manifest, so it can be read in both forms.
  EXPECT_EQ(manifest_form.find("reassembled_from_projection")->as_bool(), true);
}

TEST_P(TraceBackfill, APageOrCanonicalizationFailureEndsTheRunWithNoReport) {
  store_events({event("a1", ReasoningEventType::ThoughtStart, 0, "2026-03-01T10:00:00Z")});
  // The second page fails: what the store says is kept behind the operation's own words.
  counted_->pages = [&](std::int64_t after) {
    // Asks the backend directly, since going through counted_ would call this function again.
    if (after == 0) return backend_->store().fetch_trace_events_page(0, 512, std::nullopt);
    throw store::StoreError::backend("query_map: disk I/O error");
  };
  try {
    backfill_trace_attestations(*counted_);
    // Reached only if the run returned normally, which would otherwise let the test pass without
    // checking anything.
    ADD_FAILURE() << "no page failure";
  } catch (const records::FederationError& e) {
    EXPECT_EQ(e.kind_token(), "federation_backend");
    // Taken from an equal error, so the test does not repeat how StoreError words its message.
    const std::string cause = store::StoreError::backend("query_map: disk I/O error").what();
    EXPECT_NE(std::string(e.what()).find("backfill page: " + cause), std::string::npos) << e.what();
  }
  // The page with a1 had been read before the failure, yet nothing was minted: all pages are read
  // before the first attestation is written.
  EXPECT_FALSE(held("a1").has_value());

  // A trace whose payload has no RFC 8785 form (a number beyond any double) stops the run after
  // the traces before it in id order were minted.
  records::TraceEventRow bad =
      event("b-bad", ReasoningEventType::ThoughtStart, 0, "2026-03-01T10:00:00Z");
  // The largest double is about 1.8e308. The parser accepts the number, so the failure comes only
  // when the envelope is canonicalized.
  bad.payload["n"] = json::parse("1e400");
  counted_->pages = [&](std::int64_t after) {
    std::vector<std::pair<std::int64_t, records::TraceEventRow>> page;
    if (after != 0) return page;
    page = backend_->store().fetch_trace_events_page(0, 512, std::nullopt);
    // The bad row is added to the page and never stored. The next id keeps the page ascending, and
    // the cursor after it gets the empty page that ends the reading.
    page.emplace_back(page.back().first + 1, bad);
    return page;
  };
  try {
    backfill_trace_attestations(*counted_);
    ADD_FAILURE() << "no canonicalization failure";
  } catch (const records::FederationError& e) {
    // The same kind as for an unknown key, but that only skips one trace, while this ends the
    // whole run.
    EXPECT_EQ(e.kind_token(), "federation_invalid_argument");
    EXPECT_NE(std::string(e.what()).find("backfill canonicalize: "), std::string::npos) << e.what();
  }
  // "a1" sorts before "b-bad", so it was minted before the exception and is kept.
  EXPECT_TRUE(held("a1").has_value());
}

// The factories are only stored here and run in SetUp, so listing PostgreSQL opens no connection
// until one of its tests runs. The last function gives each run its backend's name.
INSTANTIATE_TEST_SUITE_P(
    Backends, TraceBackfill,
    ::testing::Values(
        std::pair<const char*, BackendFactory>{
            "SqliteMemory", [] { return std::make_unique<SqliteBackend>(std::nullopt); }},
        std::pair<const char*, BackendFactory>{"SqliteFile",
                                               [] {
                                                 // The process id keeps test processes running at the
                                                 // same time off each other's file. Tests within one
                                                 // process share the name, which works because
                                                 // SqliteBackend deletes the file at both ends.
                                                 return std::make_unique<SqliteBackend>(
                                                     std::filesystem::temp_directory_path() /
                                                     ("fenra-trace-backfill-" +
                                                      std::to_string(::getpid()) + ".db"));
                                               }},
        std::pair<const char*, BackendFactory>{"Postgres",
                                               [] { return std::make_unique<PostgresBackend>(); }}),
    [](const auto& info) { return std::string(info.param.first); });

}  // namespace
}  // namespace fenra::engine::trace
