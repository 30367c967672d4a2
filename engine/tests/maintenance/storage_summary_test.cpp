// The storage summary on both relational stores, over tables and rows the tests plant: the six
// main tables, every listed table under its bare name with the instants of its time column, the
// trace plane's admission instant, and the texts a stored instant that does not read fails with.

#include <gtest/gtest.h>

#include <string>

#include "../audit/audit_backends.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/store/common/storage_summary.hpp"

namespace fenra::engine::audit::test {
namespace {

class Summary : public AuditBackendTest {
 protected:
  store::StorageSummary summary() {
    return sqlite() ? backend().sqlite()->storage_summary() : backend().postgres()->storage_summary();
  }
  bool sqlite() { return backend().kind() == Kind::kSqlite; }
  std::string stamp_type() { return sqlite() ? "TEXT" : "TIMESTAMPTZ"; }
};

TEST_P(Summary, AFreshStoreCountsNothingAndListsEveryTable) {
  const store::StorageSummary s = summary();
  EXPECT_GT(s.database_size_bytes, 0u);
  EXPECT_EQ(s.unattributed_bytes, s.database_size_bytes);
  for (const store::TableUsage* usage :
       {&s.trace_events, &s.trace_llm_calls, &s.detection_events, &s.audit_log,
        &s.outbound_queue, &s.federation_keys}) {
    EXPECT_EQ(usage->rows, 0u);
    EXPECT_EQ(usage->oldest, std::nullopt);
    EXPECT_EQ(usage->newest, std::nullopt);
    EXPECT_EQ(usage->newest_admitted_at, std::nullopt);
    EXPECT_EQ(usage->size_bytes, 0u);
  }
  // The migrated tables are listed under their bare names, each empty.
  for (const char* table : {"federation_keys", "federation_attestations", "retention_policies"}) {
    SCOPED_TRACE(table);
    ASSERT_TRUE(s.tables.contains(table));
    EXPECT_EQ(s.tables.at(table).rows, 0u);
  }
}

TEST_P(Summary, EachListedTableGivesItsRowsAndTheInstantsOfItsTimeColumn) {
  backend().exec(sqlite() ? "INSERT INTO retention_policies (table_name, time_column, "
                            "min_keep_secs, interval_secs, updated_at) VALUES ('probe', 'ts', 1, "
                            "1, '2027-01-01T00:00:00Z')"
                          : "INSERT INTO fenralens.retention_policies (table_name, time_column, "
                            "min_keep_secs, interval_secs, updated_at) VALUES ('probe', 'ts', 1, "
                            "1, now())");
  const std::string table = sqlite() ? "transport_destinations_probe" : "detection_events";
  // SQLite: a name the time-column table does not know; PostgreSQL: a table in public whose
  // bare name is that of a schema's table.
  backend().exec("CREATE TABLE " + table + " (ts " + stamp_type() + ")");
  backend().exec("INSERT INTO " + table +
                 " VALUES ('2027-01-01T10:00:00+02:00'), ('2026-12-31T23:00:00Z'), (NULL)");
  const store::StorageSummary s = summary();
  ASSERT_TRUE(s.tables.contains("retention_policies"));
  const store::TableUsage& policies = s.tables.at("retention_policies");
  EXPECT_EQ(policies.rows, 1u);
  EXPECT_EQ(policies.oldest, std::nullopt);
  EXPECT_EQ(policies.newest, std::nullopt);
  ASSERT_TRUE(s.tables.contains(table));
  const store::TableUsage& planted = s.tables.at(table);
  EXPECT_EQ(planted.rows, 3u);
  if (sqlite()) {
    // An unknown bare name has no time column, even when it holds a column named like one.
    EXPECT_EQ(planted.oldest, std::nullopt);
  } else {
    // public.detection_events comes after fenralens_derived.detection_events and replaces it.
    EXPECT_EQ(planted.oldest, base::parse_rfc3339("2026-12-31T23:00:00Z"));
    EXPECT_EQ(planted.newest, base::parse_rfc3339("2027-01-01T08:00:00Z"));
  }
}

// On SQLite a time text without an offset is UTC, with a T, t or a blank before the time; one
// that is no instant fails the whole summary naming the raw text.
TEST_P(Summary, SqliteReadsZonelessTimesAsUtcAndFailsOnTextThatIsNoTime) {
  if (!sqlite()) GTEST_SKIP() << "PostgreSQL stores timestamps as such";
  backend().exec("CREATE TABLE detection_events (ts TEXT)");
  backend().exec(
      "INSERT INTO detection_events VALUES ('2027-01-01 10:00:00'), ('2027-01-02t00:00:00.5'), "
      "('2026-12-31T00:00:00+01:00')");
  store::StorageSummary s = summary();
  const store::TableUsage& listed = s.tables.at("detection_events");
  EXPECT_EQ(listed.rows, 3u);
  EXPECT_EQ(listed.oldest, base::parse_rfc3339("2026-12-31T00:00:00+01:00"));
  EXPECT_EQ(listed.newest, base::parse_rfc3339("2027-01-02T00:00:00.5Z"));
  backend().exec("INSERT INTO detection_events VALUES ('yesterday')");
  try {
    (void)summary();
    ADD_FAILURE() << "a text that is no time was read";
  } catch (const base::Error& error) {
    const std::string text = error.what();
    EXPECT_TRUE(text.starts_with("ts parse: ")) << text;
    EXPECT_TRUE(text.ends_with(" (raw=yesterday)")) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, Summary, testing::Values(Kind::kSqlite, Kind::kPostgres),
                         kind_name);

}  // namespace
}  // namespace fenra::engine::audit::test
