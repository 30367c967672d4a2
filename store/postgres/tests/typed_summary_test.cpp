// The typed period summaries' nodes on PostgreSQL: one node per node type, tenant and window
// start at every tier, inserted at version 1 and raised by each later write, the producer tag
// kept from the insert.

#include <gtest/gtest.h>

#include <string>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/migrate.hpp"
#include "fenra/store/postgres/telemetry_rows.hpp"
#include "store/postgres/tests/scratch_database.hpp"

namespace fenra::store::postgres {
namespace {

// Checks the id text built for a summary node and then the row that repeated writes under one id
// leave in the database. The id cases are pure string comparisons and need no server, while the
// upsert case works in a scratch database and reads each result back with SQL. Both take their
// window starts from one helper that adds an offset in seconds, and optionally nanoseconds, to a
// fixed midnight, so an id written out as a literal in a query matches the one the store builds.
base::Instant march_first(std::int64_t seconds, std::uint32_t nanos = 0) {
  return base::Instant{1'772'323'200 + seconds, nanos};  // 2026-03-01T00:00:00Z
}

TEST(TypedSummaryNode, IdsNameTheTypeTenantAndWindowStartWithoutTier) {
  EXPECT_EQ(typed_summary_node_id("task_summary", "tenant-a", march_first(0)),
            "tsdb:task_summary:tenant-a:2026-03-01T00:00:00+00:00");
  // The offset 6 * 3600 is 21600 s, giving 06:00:00, and 500'000'000 ns is printed as .500; with
  // zero nanoseconds, as above, the fraction is left out.
  EXPECT_EQ(typed_summary_node_id("trace_summary", "t", march_first(6 * 3600, 500'000'000)),
            "tsdb:trace_summary:t:2026-03-01T06:00:00.500+00:00");
}

TEST(TypedSummaryNode, EveryTierOfOneWindowWritesOneNodeUnderTheVersionGate) {
  REQUIRE_SERVER();
  base::log::Capture quiet;
  test::ScratchDatabase scratch("fenra_typed_summary");
  auto backend = PostgresBackend::open(scratch.url(), 2);
  run_migrations(*backend);
  // Each call opens a new connection outside the backend, so it sees only what the upsert has
  // committed.
  const auto row = [&] {
    return scratch.connect().exec(
        "SELECT node_type, version, persist_row_hash, consolidation_level, updated_by, "
        "attributes::text AS attributes FROM ruvevavuza.nodes WHERE node_id = "
        "'tsdb:task_summary:tenant-a:2026-03-01T00:00:00+00:00' AND scope = 'ENVIRONMENT'");
  };
  EXPECT_TRUE(upsert_tsdb_summary_node(*backend, "task_summary", "tenant-a", march_first(0),
                                       records::ConsolidationLevel::basic,
                                       base::json::parse(R"({"tasks":3})"), "worker-1"));
  auto first = row();
  ASSERT_EQ(first.rows(), 1);
  EXPECT_EQ(first.text(0, "node_type"), "task_summary");
  EXPECT_EQ(first.int32(0, "version"), 1);
  EXPECT_EQ(first.text(0, "persist_row_hash"), "task_summary_v1.6.2");
  EXPECT_EQ(first.text(0, "consolidation_level"), "basic");

  // The tier is not part of the id, so this daily write lands on the row the basic one inserted.
  // The upsert returns true for an update as well as for an insert; the version tells them apart.
  EXPECT_TRUE(upsert_tsdb_summary_node(*backend, "task_summary", "tenant-a", march_first(0),
                                       records::ConsolidationLevel::daily,
                                       base::json::parse(R"({"tasks":5})"), "worker-2"));
  auto second = row();
  ASSERT_EQ(second.rows(), 1);
  EXPECT_EQ(second.int32(0, "version"), 2);
  EXPECT_EQ(second.text(0, "persist_row_hash"), "task_summary_v1.6.2");
  EXPECT_EQ(second.text(0, "consolidation_level"), "daily");
  EXPECT_EQ(second.text(0, "updated_by"), "worker-2");
  // The space after the colon comes from the column's text form; the input had none.
  EXPECT_EQ(second.text(0, "attributes"), R"({"tasks": 5})");

  // Another type of the same window is a node of its own.
  EXPECT_TRUE(upsert_tsdb_summary_node(*backend, "audit_summary", "tenant-a", march_first(0),
                                       records::ConsolidationLevel::basic,
                                       base::json::parse("{}"), "worker-1"));
  // Three writes leave two rows: the two task_summary writes share one, and audit_summary adds the
  // other. The cast is there because count(*) yields a bigint, while the value is read as int32.
  EXPECT_EQ(scratch.connect()
                .exec("SELECT count(*)::int AS n FROM ruvevavuza.nodes WHERE node_id LIKE 'tsdb:%'")
                .int32(0, "n"),
            2);
}

}  // namespace
}  // namespace fenra::store::postgres
