// Retention policies, the retention pass, the archive pass and the vacuum on both relational
// stores, over tables and rows the tests plant, with the pass's clock passed in.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../audit/audit_backends.hpp"
#include "fenra/store/maintenance.hpp"

namespace fenra::engine::audit::test {
namespace {

namespace mt = store::maintenance;

// Exercises the maintenance service of each relational store: stored policies, the retention pass,
// the archive pass and the vacuum, plus the check on SQL identifiers. A retention test plants a
// table, stores a policy for it, runs the pass with kNow and compares the report with the rows
// left. That pass is handed its instant, so ages are fixed; the archive call is not, so its rows
// are dated from the database's own clock. The parameterised tests run once per backend, while the
// identifier test needs no store.
constexpr std::uint64_t kTenGigabytes = 10'000'000'000ULL;
const base::Instant kNow{1'798'804'800, 0};  // 2027-01-01T12:00:00Z

// Wraps the backend under test in helpers that hide the differences between the two dialects, so a
// test body can mostly be written once. Tests plant their tables first and set policies on them
// afterwards.
class Maintenance : public AuditBackendTest {
 protected:
  std::shared_ptr<const mt::MaintenanceService> service() {
    return backend().kind() == Kind::kSqlite ? backend().sqlite()->maintenance()
                                             : backend().postgres()->maintenance();
  }
  bool sqlite() { return backend().kind() == Kind::kSqlite; }

  // A table with four rows: 2 h, 30 min and 0 s before kNow, and one without a time.
  void plant(const std::string& table) {
    // SQLite has no timestamp type, so the times are kept there as text; the planted ones share
    // one format and offset, which makes text order time order.
    const std::string type = sqlite() ? "TEXT" : "TIMESTAMPTZ";
    backend().exec("CREATE TABLE " + table + " (id INTEGER, ts " + type + ")");
    backend().exec("INSERT INTO " + table +
                   " VALUES (1, '2027-01-01T10:00:00+00:00'), (2, '2027-01-01T11:30:00+00:00'), "
                   "(3, '2027-01-01T12:00:00+00:00'), (4, NULL)");
  }
  std::string count(const std::string& table) {
    // A missing result becomes "?", which equals none of the expected counts.
    return backend().scalar("SELECT COUNT(*) FROM " + table).value_or("?");
  }
  // Stores a policy on the ts column that plant creates. keep is the minimum age in seconds, and
  // leaving out trigger and target makes the policy flat. A second call for the same table
  // replaces its policy.
  void policy(const std::string& table, std::uint64_t keep,
              std::optional<std::uint64_t> trigger = std::nullopt,
              std::optional<std::uint64_t> target = std::nullopt) {
    service()->set_retention({table, {keep, "ts", trigger, target, 86400}});
  }
};

TEST_P(Maintenance, PoliciesAreStoredReadAndListedByTableName) {
  EXPECT_TRUE(service()->list_retention().empty());
  EXPECT_TRUE(service()->run_retention(kNow).empty());
  EXPECT_EQ(service()->get_retention("nothing"), std::nullopt);
  service()->set_retention({"zeta", {60, "created_at", 5, std::nullopt, 10}});
  service()->set_retention({"alpha", {7, "ts", std::nullopt, std::nullopt, 86400}});
  service()->set_retention({"zeta", {61, "seen_at", 100, 50, 20}});  // an update
  // Three writes leave two rows, because the second one for zeta replaced the first; alpha is
  // listed first although zeta was set before it.
  const std::vector<mt::RetentionPolicyRow> rows = service()->list_retention();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (mt::RetentionPolicyRow{"alpha", {7, "ts", {}, {}, 86400}}));
  EXPECT_EQ(rows[1], (mt::RetentionPolicyRow{"zeta", {61, "seen_at", 100, 50, 20}}));
  EXPECT_EQ(service()->get_retention("zeta"), rows[1].policy);

  // Refused names write nothing; the table is checked before the column.
  for (const auto& [table, column] : std::vector<std::pair<std::string, std::string>>{
           {"Bad", "ts"}, {"a.b.c", "ts"}, {"ok", "ts; DROP TABLE x"}, {"x\"y", "1ts"}}) {
    try {
      service()->set_retention({table, {1, column, {}, {}, 1}});
      ADD_FAILURE() << table;
    } catch (const mt::MaintenanceError& error) {
      EXPECT_EQ(error.kind(), mt::MaintenanceError::Kind::InvalidArgument);
      // For table ok the column is at fault. In the last pair both names are refused and the text
      // has to quote the table. Comparing one character sidesteps the escaping of the quote inside
      // x"y.
      const std::string refused = table == "ok" ? column : table;
      EXPECT_TRUE(error.detail().starts_with("invalid SQL identifier \"" +
                                                        refused.substr(0, 1)));
    }
  }
  EXPECT_EQ(service()->list_retention().size(), 2u);
}

TEST_P(Maintenance, ThePassSweepsFlatPoliciesAndGatesPressuredOnesBySize) {
  for (const char* table : {"r_flat", "r_trigger_only", "r_gated_held", "r_gated_exhausted",
                            "r_gated_relieved", "r_zero"}) {
    plant(table);
  }
  // Set out of order: the reports come in table_name order.
  policy("r_zero", 0);
  // A floor of 3600 puts the cutoff at 11:00, so a sweep takes row 1 and leaves the one at 11:30.
  // Trigger and target decide whether the sweep happens and whether it is reported as exhausted.
  policy("r_gated_held", 3600, kTenGigabytes, 1);
  policy("r_flat", 3600);
  policy("r_trigger_only", 3600, 1, std::nullopt);
  policy("r_gated_exhausted", 3600, 1, 1);
  policy("r_gated_relieved", 3600, 1, kTenGigabytes);

  const std::vector<mt::RetentionReport> reports = service()->run_retention(kNow);
  ASSERT_EQ(reports.size(), 6u);
  std::vector<std::string> names;
  for (const auto& r : reports) names.push_back(r.table_name);
  EXPECT_EQ(names, (std::vector<std::string>{"r_flat", "r_gated_exhausted", "r_gated_held",
                                             "r_gated_relieved", "r_trigger_only", "r_zero"}));
  const std::uint64_t size = reports[0].db_size_bytes;
  EXPECT_GT(size, 0u);
  // Precondition of the two cases that use kTenGigabytes: a larger database would reach the
  // trigger of r_gated_held and miss the target of r_gated_relieved.
  EXPECT_LT(size, kTenGigabytes);
  auto expect = [&](const mt::RetentionReport& r, bool swept, std::uint64_t deleted,
                    bool exhausted) {
    SCOPED_TRACE(r.table_name);
    EXPECT_EQ(r.swept, swept);
    EXPECT_EQ(r.rows_deleted, deleted);
    EXPECT_EQ(r.exhausted, exhausted);
    EXPECT_GT(r.db_size_bytes, 0u);
  };
  expect(reports[0], true, 1, false);   // flat: the row two hours old
  expect(reports[1], true, 1, true);    // still at or above a 1-byte target
  expect(reports[2], false, 0, false);  // 10 GB trigger not reached
  expect(reports[3], true, 1, false);   // below a 10 GB target
  expect(reports[4], true, 1, false);   // trigger alone: flat
  expect(reports[5], true, 2, false);   // floor 0: the row stamped at now stays
  // Four rows were planted in each table, so these counts confirm that the reported deletions took
  // place.
  EXPECT_EQ(count("r_flat"), "3");
  EXPECT_EQ(count("r_gated_held"), "4");
  EXPECT_EQ(count("r_zero"), "2");  // the row at now and the one without a time
  // A second pass at the same instant finds nothing more.
  for (const auto& r : service()->run_retention(kNow)) EXPECT_EQ(r.rows_deleted, 0u);
  // A floor reaching before the first representable instant deletes nothing.
  policy("r_zero", static_cast<std::uint64_t>(INT64_MAX));
  // r_zero sorts last of the six tables, so back() is its report.
  EXPECT_EQ(service()->run_retention(kNow).back().rows_deleted, 0u);
  // A floor past the signed column is refused, never stored as one that reads back as 0.
  try {
    policy("r_zero", UINT64_MAX);
    ADD_FAILURE() << "stored";
  } catch (const mt::MaintenanceError& error) {
    EXPECT_STREQ(error.what(),
                 "invalid argument: min_keep_secs must be at most 9223372036854775807, got "
                 "18446744073709551615");
  }
  // The refused write left the earlier policy in place.
  EXPECT_EQ(service()->get_retention("r_zero")->min_keep_secs,
            static_cast<std::uint64_t>(INT64_MAX));
}

TEST_P(Maintenance, ARefusedNameInAStoredPolicyIsSkippedOnSqliteAndFailsOnPostgres) {
  plant("r_ok");
  policy("r_ok", 3600);
  // Written by plain SQL because set_retention refuses such a name.
  backend().exec(
      "INSERT INTO " + backend().table("retention_policies") +
      " (table_name, time_column, min_keep_secs, interval_secs, updated_at) VALUES "
      "('R_upper', 'ts', 1, 1, '2027-01-01T00:00:00Z')");
  // SQLite leaves the refused policy out of the reports and still sweeps r_ok; on PostgreSQL the
  // whole pass throws, so no reports come back.
  if (sqlite()) {
    const auto reports = service()->run_retention(kNow);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].table_name, "r_ok");
    EXPECT_EQ(count("r_ok"), "3");
  } else {
    try {
      service()->run_retention(kNow);
      ADD_FAILURE() << "no refusal";
    } catch (const mt::MaintenanceError& error) {
      EXPECT_EQ(error.code(), "maintenance_invalid_argument");
      EXPECT_STREQ(error.what(),
                   "invalid argument: invalid SQL identifier \"R_upper\" (expected snake_case "
                   "`table` or `schema.table`)");
    }
  }
}

TEST_P(Maintenance, ArchiveDeletesClosedIncidentsPastTheirWindowAndVacuumNamesItsDialect) {
  const mt::ArchiveReport empty = service()->archive_expired({});
  EXPECT_EQ(empty.total_removed, 0u);
  // A module with nothing to remove is still listed with 0. The whole map is compared, so a module
  // added to the archive pass has to be added here too.
  EXPECT_EQ(empty.per_module, (std::map<std::string, std::uint64_t>{
                                  {"federation_keys_expired", 0},
                                  {"incidents", 0},
                                  {"secrets_access_log", 0},
                                  {"telemetry", 0}}));

  const std::string table =
      sqlite() ? "fenralens_incident_records" : "fenralens.incident_records";
  // Yields an SQL expression and not a value: the database works out the time itself when the row
  // is inserted.
  auto ago = [&](int days) {
    return sqlite() ? "strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-" + std::to_string(days) + " days')"
                    : "now() - interval '" + std::to_string(days) + " days'";
  };
  // Nine digits in the last group plus three more complete a UUID; the three are chosen to match
  // the incident's age in days.
  const std::string kId = "00000000-0000-4000-8000-000000000";  // + three digits
  auto incident = [&](const std::string& id, const std::string& state, int days) {
    // days dates last_seen_at, and first_seen_at lies one day earlier, which keeps the pair in
    // order.
    backend().exec("INSERT INTO " + table +
                   " (incident_id, tenant_id, severity, category, title, state, first_seen_at, "
                   "last_seen_at, persist_row_hash) VALUES ('" +
                   id + "', 't', 'low', 'c', 'x', '" + state + "', " + ago(days + 1) + ", " +
                   ago(days) + ", 'h')");
  };
  // 91 and 89 days stand on either side of the default window, and the 200-day incident shows that
  // age alone does not remove an open one.
  incident(kId + "091", "closed", 91);
  incident(kId + "089", "closed", 89);
  incident(kId + "200", "open", 200);
  const mt::ArchiveReport first = service()->archive_expired({});
  EXPECT_EQ(first.per_module.at("incidents"), 1u);
  EXPECT_EQ(first.total_removed, 1u);
  EXPECT_EQ(count(table), "2");
  // One window for every module: the closed incident of 89 days goes, the open one stays.
  const mt::ArchiveReport custom = service()->archive_expired({86400});
  EXPECT_EQ(custom.per_module.at("incidents"), 1u);
  // A single row is left, so the query needs no ORDER BY to be definite.
  EXPECT_EQ(backend().scalar("SELECT incident_id FROM " + table), kId + "200");

  EXPECT_EQ(service()->vacuum().dialect, sqlite() ? "sqlite" : "postgres");
}

INSTANTIATE_TEST_SUITE_P(Backends, Maintenance, testing::Values(Kind::kSqlite, Kind::kPostgres),
                         kind_name);

TEST(SqlIdentifier, OnePartOrTwoOfSnakeCase) {
  // Each part starts with a lowercase letter or an underscore, and digits may follow; a lone
  // underscore is enough for a part, as in _._ with its two.
  for (const char* ok : {"t", "_x", "trace_events", "fenralens.audit_log", "a1_b2", "_._"}) {
    EXPECT_NO_THROW(mt::check_sql_identifier(ok)) << ok;
  }
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"", "\"\""},
      {"Trace", "\"Trace\""},
      {"1abc", "\"1abc\""},
      {"a.b.c", "\"a.b.c\""},
      {"a.", "\"a.\""},
      {"a b", "\"a b\""},
      {"x\"y", "\"x\\\"y\""},
      {"x\\y", "\"x\\\\y\""},
      {"x\ny\t", "\"x\\ny\\t\""},
      {std::string("x\x01", 2), "\"x\\u{1}\""},
  };
  for (const auto& [name, quoted] : refused) {
    try {
      mt::check_sql_identifier(name);
      ADD_FAILURE() << name;
    } catch (const mt::MaintenanceError& error) {
      EXPECT_EQ(error.detail(), "invalid SQL identifier " + quoted +
                                    " (expected snake_case `table` or `schema.table`)");
      // what() is the detail behind a prefix for the error's kind, so callers wanting the bare
      // text use detail().
      EXPECT_EQ(std::string(error.what()), "invalid argument: " + error.detail());
      EXPECT_EQ(error.code(), "maintenance_invalid_argument");
    }
  }
}

}  // namespace
}  // namespace fenra::engine::audit::test
