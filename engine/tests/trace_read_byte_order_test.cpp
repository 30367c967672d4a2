// The PostgreSQL trace summary and LLM-call pages, and the scoring fold's trace read, on a
// database whose default collation is not byte order (an ICU one, which needs no system
// locale). Rows that share their instant are ordered by their trace ids' bytes, as the SQLite
// reads order them, and a consumer paging one row at a time, each page resuming from the cursor
// the previous one handed out, meets every row once and in that order.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/trace/trace_reads.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/migrate.hpp"
#include "fenra/store/postgres/pg.hpp"
#include "fenra/store/postgres/trace_store.hpp"
#include "fenra/store/postgres/trace_analytics.hpp"
#include "fenra/store/trace_analytics.hpp"
#include "store/postgres/tests/scratch_database.hpp"
#include "trace/analytics_backends.hpp"

namespace fenra::engine::trace {
namespace {

namespace pg = store::postgres;
namespace json = base::json;
using Strings = std::vector<std::string>;

// Newest first, every row at one instant: descending bytes, lower case after upper case. ICU
// would give K-1, k-0, B_3, a-2.
const Strings kBytesDescending = {"k-0", "a-2", "K-1", "B_3"};

class TraceReadByteOrder : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SERVER();
    db_ = std::make_unique<pg::test::ScratchDatabase>(
        "fenra_trace_read_icu",
        "TEMPLATE template0 ENCODING 'UTF8' LOCALE 'C' LOCALE_PROVIDER icu ICU_LOCALE 'en-US'");
    backend_ = pg::PostgresBackend::open(db_->url());
    {
      base::log::Capture quiet;
      pg::run_migrations(*backend_);
    }
    sql_ = std::make_unique<pg::PgConnection>(db_->connect());
    // The database really sorts otherwise.
    ASSERT_EQ(sql_->exec("SELECT string_agg(t, ',' ORDER BY t DESC) FROM (VALUES ('K-1'), "
                         "('k-0'), ('a-2'), ('B_3')) AS v(t)")
                  .text(0, 0),
              "K-1,k-0,B_3,a-2");
    for (const std::string& id : kBytesDescending) {
      sql_->exec(
          "INSERT INTO fenralens.trace_events (trace_id, thought_id, event_type, ts, "
          "agent_id_hash, schema_version, trace_level, payload) VALUES ($1, 'th-' || $1, "
          "'THOUGHT_START', '2026-03-01T00:00:00Z', 'agent', '2.7.0', 'detailed', '{}')",
          {id});
      sql_->exec(
          "INSERT INTO fenralens.trace_llm_calls (trace_id, thought_id, parent_event_type, "
          "parent_attempt_index, attempt_index, ts, duration_ms, handler_name, service_name, "
          "status) VALUES ($1, 'th-' || $1, 'DMA_RESULTS', 0, 0, '2026-03-01T00:00:00Z', 1, 'h', "
          "'s', 'ok')",
          {id});
    }
  }
  void TearDown() override {
    sql_.reset();
    backend_.reset();
    db_.reset();
  }

  // The trace ids of every page `page` answers, each resuming from the cursor the previous one
  // returned (its JSON read back as a client would send it).
  static Strings walk(const std::function<std::string(const std::optional<std::string>&)>& page) {
    Strings ids;
    std::optional<std::string> cursor;
    for (int n = 0; n < 8; ++n) {
      const json::Value body = json::parse(page(cursor));
      for (const json::Value& item : body.find("items")->as_array()) {
        ids.push_back(item.find("trace_id")->as_string());
      }
      const json::Value& next = *body.find("next_cursor");
      if (next.is_null()) break;
      cursor = json::write_compact(next);
    }
    return ids;
  }

  std::unique_ptr<pg::test::ScratchDatabase> db_;
  std::shared_ptr<pg::PostgresBackend> backend_;
  std::unique_ptr<pg::PgConnection> sql_;
};

TEST_F(TraceReadByteOrder, SummariesAndLlmCallsBreakTiesAndResumeInByteOrder) {
  using Page = std::function<std::string(const std::optional<std::string>&, std::int64_t)>;
  const struct {
    const char* name;
    Page page;
  } listings[] = {
      {"trace summaries",
       [&](const std::optional<std::string>& cursor, std::int64_t limit) {
         return store::postgres::list_trace_summaries(
             backend_->pool(), {},
             cursor ? std::optional(read_trace_cursor(*cursor)) : std::nullopt, limit,
             rq::CallerScope::unauthenticated());
       }},
      {"LLM calls",
       [&](const std::optional<std::string>& cursor, std::int64_t limit) {
         return store::postgres::list_llm_calls(
             backend_->pool(), {},
             cursor ? std::optional(read_llm_call_cursor(*cursor)) : std::nullopt, limit);
       }},
  };
  for (const auto& listing : listings) {
    for (const std::int64_t limit : {100, 1}) {
      SCOPED_TRACE(std::string(listing.name) + ", pages of " + std::to_string(limit));
      EXPECT_EQ(walk([&](const std::optional<std::string>& cursor) {
                  return listing.page(cursor, limit);
                }),
                kBytesDescending);
    }
  }
}

// The scoring fold pairs each overridden trace with the next one by first event, ties broken by
// trace id: PostgreSQL must break them by bytes, as the SQLite read sorts them, or the two
// stores pair other traces.
TEST_F(TraceReadByteOrder, TheScoringFoldOrdersTracesOfOneInstantByTheirIdsBytes) {
  const rq::TimeWindow window{base::parse_rfc3339("2026-02-28T00:00:00Z"),
                              base::parse_rfc3339("2026-03-02T00:00:00Z")};
  Strings ids;
  for (const analytics::TraceFold& t : store::postgres::make_trace_analytics(backend_)->agent_traces(
           rq::CallerScope::unauthenticated(), "agent", window)) {
    ids.push_back(t.trace_id);
  }
  EXPECT_EQ(ids, (Strings{"B_3", "K-1", "a-2", "k-0"}));
}

}  // namespace
}  // namespace fenra::engine::trace
