// A thought's features and classifications on an engine store of each relational kind: a write
// reaches every row of the pair and creates none, a read gives back the decoded value, and what
// the column holds that no longer decodes, or a statement that fails, is named on each store.


#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fenra/base/log.hpp"
#include "fenra/codecs/trace_features.hpp"
#include "fenra/store/common/store_error.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/migrate.hpp"
#include "fenra/store/postgres/pg.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/trace_store.hpp"
#include "fenra/store/postgres/trace_store.hpp"
#include "store/postgres/tests/scratch_database.hpp"

namespace fenra::store::trace {
namespace {

namespace pg = store::postgres;
namespace lite = store::sqlite;

// Thought th1 of trace t1 has three events, th2 one.
const std::string kEvents =
    "INSERT INTO {schema}trace_events (event_id, trace_id, thought_id, event_type, ts, "
    "agent_id_hash, schema_version, trace_level, payload, signature, signing_key_id) VALUES "
    "(1, 't1', 'th1', 'THOUGHT_START', '2026-03-01T10:00:00+00:00', 'a1', '2.7.0', 'detailed', "
    "'{}', 's', 'k'), "
    "(2, 't1', 'th1', 'DMA_RESULTS', '2026-03-01T10:00:01+00:00', 'a1', '2.7.0', 'detailed', "
    "'{}', 's', 'k'), "
    "(3, 't1', 'th1', 'IDMA_RESULT', '2026-03-01T10:00:02+00:00', 'a1', '2.7.0', 'detailed', "
    "'{}', 's', 'k'), "
    "(4, 't1', 'th2', 'THOUGHT_START', '2026-03-01T10:00:03+00:00', 'a1', '2.7.0', 'detailed', "
    "'{}', 's', 'k')";

// Deliberately not in the codec's own form: an unknown member, a fraction of ".5", and "b" ahead
// of "a". Written out again, the unknown member is gone, the fraction is ".500" and the keys are
// sorted, while the number 2.50 keeps its trailing zero.
const char* kFeatures =
    R"({"declared":{"agent_role":"assistant"},"step_timestamps":{"thought_start":)"
    R"("2026-03-01T10:00:00.5Z"},"observation_weights":{"memory_count":3},"models_used":)"
    R"(["m1","m2"],"component_blobs":{"b":{"y":[1,2.50]},"a":null},"cost_estimate":0.125,)"
    R"("total_tokens":900,"model_class":{"kind":"Named","value":"m1"},"unknown":1})";

// Two lists, the second one empty: the round trip must keep an empty inner list and not drop it.
const char* kClassifications =
    R"([[{"class":{"kind":"Custom","value":"Recipe"},"method":"semantic","sensitivity":)"
    R"("medium","action":"pseudonymize","matcher_id":"m","address":{"kind":"batch_component",)"
    R"("index":2,"json_path":"$.x"},"span":[3,9],"confidence":0.75}],[]])";

// Runs each test once per store; the parameter is true for PostgreSQL and false for SQLite. The
// helpers below hide the choice, so that test bodies differ only where the SQL or the error text
// does.
class ThoughtAnnotationStores : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // Comes first because the scratch database below cannot be made without a server.
    if (postgres()) REQUIRE_SERVER();
    base::log::Capture quiet;
    if (postgres()) {
      scratch_ = std::make_unique<pg::test::ScratchDatabase>("fenra_thought_annotations");
      backend_ = pg::PostgresBackend::open(scratch_->url());
      // The migrations must be done before the events are inserted at the end of SetUp, since they
      // create the table.
      pg::run_migrations(*backend_);
      // A connection of the test's own beside the backend's pool, for SQL that goes round the
      // store's functions.
      sql_ = std::make_unique<pg::PgConnection>(scratch_->connect());
    } else {
      // No migration is run on this branch, yet the insert below needs the table: it exists once
      // open returns.
      sqlite_ = lite::open("sqlite::memory:", true);
    }
    exec(kEvents);
  }
  void TearDown() override {
    // Both users of the scratch database, this connection and the pool, are let go before the
    // database itself. On SQLite all three pointers are null and the resets do nothing.
    sql_.reset();
    backend_.reset();
    scratch_.reset();
  }

  bool postgres() const { return GetParam(); }

  // Takes the text by value because it fills the hole in place. Only the first {schema} is
  // replaced, so a statement may hold one at most; a statement without it runs as it stands.
  void exec(std::string sql) {
    const std::string hole = "{schema}";
    if (const auto at = sql.find(hole); at != std::string::npos) {
      sql.replace(at, hole.size(), postgres() ? "fenralens." : "");
    }
    if (postgres()) {
      sql_->exec(sql);
    } else {
      sqlite_->run_writer_task([&](lite::Connection& db) { db.execute_batch(sql); });
    }
  }
  // Counts the thought's rows whose column is not NULL, which the store's read functions cannot
  // tell. The arguments are pasted into the SQL unquoted or unescaped, so pass only plain
  // literals.
  std::int64_t rows_holding(const std::string& column, const std::string& thought) {
    const std::string sql = "SELECT COUNT(*) FROM " + std::string(postgres() ? "fenralens." : "") +
                            "trace_events WHERE " + column + " IS NOT NULL AND thought_id = '" +
                            thought + "'";
    if (postgres()) return sql_->exec(sql).int64(0, 0);
    return sqlite_->run_reader_task([&](lite::Connection& db) {
      lite::Statement select = db.prepare_uncached(sql);
      select.step();
      return select.column_int64(0);
    });
  }

  // Answers nullopt both when the pair has no rows and when its rows hold no features.
  std::optional<records::Features> read_features(const std::string& trace,
                                                 const std::string& thought) {
    return postgres() ? store::postgres::read_features(backend_->pool(), trace, thought)
                      : store::sqlite::read_features(*sqlite_, trace, thought);
  }
  void write_features(const std::string& trace, const std::string& thought,
                      const records::Features& features) {
    postgres() ? store::postgres::write_features(backend_->pool(), trace, thought, features)
               : store::sqlite::write_features(*sqlite_, trace, thought, features);
  }
  Classifications read_classifications(const std::string& trace, const std::string& thought) {
    return postgres() ? store::postgres::read_classifications(backend_->pool(), trace, thought)
                      : store::sqlite::read_classifications(*sqlite_, trace, thought);
  }
  void write_classifications(const std::string& trace, const std::string& thought,
                             const Classifications& lists) {
    postgres() ? store::postgres::write_classifications(backend_->pool(), trace, thought, lists)
               : store::sqlite::write_classifications(*sqlite_, trace, thought, lists);
  }

  // Answers the message of the StoreError that the call throws. Other exceptions pass through and
  // fail the test, and a call that succeeds gives "no failure", which none of the expected
  // prefixes match.
  template <typename Call>
  std::string failure(Call&& call) {
    try {
      call();
    } catch (const store::StoreError& error) {
      // EXPECT rather than ASSERT, since a fatal assertion returns without a value and does not
      // compile in a function that returns a string.
      EXPECT_EQ(error.kind(), store::StoreError::Kind::kBackend);
      return error.what();
    }
    return "no failure";
  }

  std::shared_ptr<lite::SqliteBackend> sqlite_;
  std::unique_ptr<pg::test::ScratchDatabase> scratch_;
  std::shared_ptr<pg::PostgresBackend> backend_;
  std::unique_ptr<pg::PgConnection> sql_;
};

TEST_P(ThoughtAnnotationStores, AWriteReachesEveryRowOfThePairAndCreatesNone) {
  // The three rows of th1 exist already but hold NULL in both columns, which reads as nothing
  // stored and not as an error.
  EXPECT_EQ(read_features("t1", "th1"), std::nullopt);
  EXPECT_TRUE(read_classifications("t1", "th1").empty());

  // Both texts are decoded first, so the comparisons after the write are between decoded values
  // and do not depend on how a store formats its column.
  const records::Features features = codecs::read_features_text(kFeatures);
  const Classifications lists = decode_classifications_text(kClassifications);
  write_features("t1", "th1", features);
  write_classifications("t1", "th1", lists);
  // All three events of th1 carry the value, not just the first. The zero for th2, which is in the
  // same trace, shows that the write matches the thought as well as the trace.
  EXPECT_EQ(rows_holding("extracted_features", "th1"), 3);
  EXPECT_EQ(rows_holding("classifications", "th1"), 3);
  EXPECT_EQ(rows_holding("extracted_features", "th2"), 0);
  EXPECT_EQ(read_features("t1", "th1"), features);
  EXPECT_EQ(read_classifications("t1", "th1"), lists);
  // The text handed out is the codec's: unknown members gone, absent ones null.
  EXPECT_EQ(codecs::write_features(*read_features("t1", "th1")),
            R"({"declared":{"agent_role":"assistant","agent_template":null,)"
            R"("deployment_domain":null,"deployment_type":null,"deployment_region":null,)"
            R"("deployment_trust_mode":null},"step_timestamps":{"thought_start":)"
            R"("2026-03-01T10:00:00.500Z","snapshot":null,"dma_results":null,"aspdma":null,)"
            R"("idma":null,"tsaspdma":null,"conscience":null,"action_result":null},)"
            R"("observation_weights":{"memory_count":3,"context_tokens":null,)"
            R"("conversation_turns":null,"alternatives_considered":null,)"
            R"("conscience_checks_count":null},"models_used":["m1","m2"],"component_blobs":)"
            R"({"a":null,"b":{"y":[1,2.50]}},"cost_estimate":0.125,"total_tokens":900,)"
            R"("model_class":{"kind":"Named","value":"m1"}})");

  // A pair without rows: nothing written, nothing to read.
  write_features("t1", "th9", features);
  // Here the thought exists but under another trace. Reading the pair back must find nothing,
  // although th1 has lists under t1, so the read has to match the trace too.
  write_classifications("t9", "th1", lists);
  EXPECT_EQ(read_features("t1", "th9"), std::nullopt);
  EXPECT_TRUE(read_classifications("t9", "th1").empty());

  // An empty list is stored (not NULL) and reads back empty.
  write_classifications("t1", "th2", {});
  // The read alone could not show this, because NULL and a stored empty list both read back as
  // empty; the count of non-NULL rows tells them apart.
  EXPECT_EQ(rows_holding("classifications", "th2"), 1);
  EXPECT_TRUE(read_classifications("t1", "th2").empty());
}

TEST_P(ThoughtAnnotationStores, AStoredValueThatNoLongerDecodesFailsEveryRead) {
  const std::string cast = postgres() ? "::jsonb" : "";
  // The quoted 'null' is a JSON null, a value in the column and not an SQL NULL, so the read has
  // to decode it and fail instead of answering nullopt. The '{}' is an object where the
  // classifications need a list.
  exec("UPDATE {schema}trace_events SET extracted_features = 'null'" + cast +
       ", classifications = '{}'" + cast + " WHERE thought_id = 'th2'");
  const std::string features = failure([&] { read_features("t1", "th2"); });
  const std::string lists = failure([&] { read_classifications("t1", "th2"); });
  // The message names the column's type on each store, JSONB or TEXT.
  const std::string form = postgres() ? " JSONB decode: " : " TEXT decode: ";
  // Only the start is compared, since a decoder may add details after the reason; the whole text
  // is printed on a mismatch.
  EXPECT_EQ(features.rfind("backend: extracted_features" + form + "invalid type: null", 0), 0u)
      << features;
  EXPECT_EQ(lists.rfind("backend: classifications" + form + "invalid type: map", 0), 0u) << lists;
  // Set again, the column reads.
  write_features("t1", "th2", codecs::read_features_text(kFeatures));
  // The write did not stumble over the bad value it replaced, so writing again is a way to repair
  // such a row.
  EXPECT_TRUE(read_features("t1", "th2").has_value());
}

TEST_P(ThoughtAnnotationStores, AFailingStatementIsNamedByItsOperation) {
  // CASCADE also drops what depends on the table in PostgreSQL; SQLite has no such clause.
  exec(postgres() ? "DROP TABLE fenralens.trace_events CASCADE" : "DROP TABLE trace_events");
  const records::Features features = codecs::read_features_text(kFeatures);
  // All four calls run while this table is being built, so each text is already captured when the
  // loop compares them.
  const struct {
    const char* operation;
    std::string text;
  } cases[] = {
      {"read_features", failure([&] { read_features("t1", "th1"); })},
      {"write_features", failure([&] { write_features("t1", "th1", features); })},
      {"read_classifications", failure([&] { read_classifications("t1", "th1"); })},
      {"write_classifications", failure([&] { write_classifications("t1", "th1", {}); })},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.text.rfind("backend: " + std::string(c.operation) + ": ", 0), 0u) << c.text;
    // The prefix proves which operation failed, this check that it failed for the dropped table.
    // Each database has its own words for that.
    EXPECT_NE(c.text.find(postgres() ? "does not exist" : "no such table"), std::string::npos)
        << c.text;
  }
}

// The last argument names the instances, so a test's name ends in Sqlite or Postgres instead of an
// index, and one store can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Stores, ThoughtAnnotationStores, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Postgres" : "Sqlite"; });

}  // namespace
}  // namespace fenra::store::trace
