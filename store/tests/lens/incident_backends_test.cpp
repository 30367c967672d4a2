// Incidents: the ladder, the listing statement as each dialect receives it, and one case table
// run on a SQLite store and on a PostgreSQL database of its own (the server
// scripts/with-postgres starts), with the same code tokens and texts from both where the two
// agree and each backend's own where they differ.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/log.hpp"
#include "fenra/store/incidents.hpp"
#include "fenra/store/memory/backend.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/incident_store.hpp"
#include "fenra/store/postgres/migrate.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/incident_store.hpp"
#include "fenra/store/sqlite/migrate.hpp"
#include "store/postgres/tests/scratch_database.hpp"

namespace fenra::store::incidents {
namespace {

using S = IncidentState;

// Whole seconds from the same start as the ids' numbers use, so report(4) is seen three seconds
// after report(1).
base::Instant at(int second) { return base::Instant{1'777'593'600 + second, 0}; }

// 36 characters of UUID text and the terminating zero fill the 37 bytes. The number goes in as 12
// padded hex digits, so id(10) ends in 00000000000a and the ids sort like their numbers.
std::string id(int n) {
  char text[37];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012x", n);
  return text;
}

// Both seen times are at(n), so a higher n is a newer incident in the listing. The tenant is
// fixed, which leaves keys and category to decide whether two reports fold.
Incident report(int n, std::vector<std::string> keys, std::string category = "db") {
  Incident i;
  i.incident_id = id(n);
  i.tenant_id = "t";
  i.severity = IncidentSeverity::Error;
  i.category = std::move(category);
  i.title = "down";
  i.correlation_keys = std::move(keys);
  i.first_seen_at = i.last_seen_at = at(n);
  i.occurrences = 1;
  return i;
}

// Gives the code and the message in one string, so that a test pins both. Exceptions of other
// types aren't caught here.
template <typename F>
std::string refusal(F&& fn) {
  try {
    fn();
  } catch (const LensServiceError& error) {
    return error.code() + " " + error.what();
  }
  return "no refusal";
}

TEST(IncidentLadder, OnlyAStrictlyHigherRungIsLegal) {
  const S all[] = {S::Open, S::Investigating, S::Resolved, S::Closed, S::Recurring};
  // Parallel to the array above. Open and Recurring share rung 0, so neither can become the other,
  // while Recurring to Investigating is legal. Rungs may be skipped: Open to Closed goes from 0 to
  // 3.
  const int rank[] = {0, 1, 2, 3, 0};
  // Runs through all 25 pairs, including a state to itself, which isn't strictly higher and so is
  // refused.
  for (int from = 0; from < 5; ++from) {
    for (int to = 0; to < 5; ++to) {
      EXPECT_EQ(is_forward_transition(all[from], all[to]), rank[to] > rank[from])
          << from << " -> " << to;
    }
  }
  EXPECT_EQ(refusal([] { check_forward(S::Closed, S::Open); }),
            "incident_invalid_transition invalid transition: Closed \u2192 Open is not a legal "
            "forward transition");
  // The parser wants the stored token: the capitalized name used in the message above isn't
  // accepted, and a leading space isn't trimmed.
  EXPECT_EQ(parse_incident_state("Open"), std::nullopt);
  EXPECT_EQ(parse_incident_severity(" high"), std::nullopt);
  EXPECT_EQ(parse_incident_severity("medium"), IncidentSeverity::Medium);
}

TEST(IncidentListStatement, EachConditionInItsOrderWithItsPlaceholders) {
  IncidentFilter f;
  f.tenant_id = "t";
  f.state = S::Open;
  f.severity = IncidentSeverity::High;
  f.category = "db";
  // Two keys, because this is where the dialects part: PostgreSQL binds them as one array for ?&,
  // SQLite tests each key with an EXISTS of its own.
  f.has_correlation_keys = {"a", "b"};
  f.first_seen_after = at(1);
  f.first_seen_before = at(2);
  const IncidentCursor cursor{"v1", at(3), id(7)};
  const IncidentListQuery pg = render_incident_list(f, cursor, 5, sql::Dialect::kPostgres);
  EXPECT_NE(pg.sql.find(" WHERE tenant_id = $1 AND state = $2 AND severity = $3 AND category = "
                        "$4 AND correlation_keys ?& $5 AND first_seen_at >= $6 AND "
                        "first_seen_at <= $7 AND (first_seen_at, incident_id) < ($8, $9) ORDER "
                        "BY first_seen_at DESC, incident_records.incident_id DESC LIMIT $10"),
            std::string::npos)
      << pg.sql;
  // Seven filter values with the two keys counted once, two for the cursor and one for the limit.
  EXPECT_EQ(pg.params.size(), 10u);
  // A position counted from 0: index 4 is $5, the parameter that holds the key array.
  EXPECT_EQ(pg.keys_param, 4u);
  const IncidentListQuery lite = render_incident_list(f, cursor, 5, sql::Dialect::kSqlite);
  // Mixes ? with ?5 and ?6. In SQLite a plain ? takes the number after the highest one used so
  // far, so the four before the keys are 1 to 4 and the next after them is 7. The keys' numbers
  // must fit that sequence or later values would bind to the wrong place.
  EXPECT_NE(lite.sql.find(" WHERE tenant_id = ? AND state = ? AND severity = ? AND category = ? "
                          "AND EXISTS (SELECT 1 FROM json_each(correlation_keys) WHERE value = "
                          "?5) AND EXISTS (SELECT 1 FROM json_each(correlation_keys) WHERE value "
                          "= ?6) AND first_seen_at >= ? AND first_seen_at <= ? AND "
                          "(first_seen_at, incident_id) < (?, ?) ORDER BY first_seen_at DESC, "
                          "incident_id DESC LIMIT ?"),
            std::string::npos)
      << lite.sql;
  // One more than for PostgreSQL, because the second key has its own parameter; the limit is last,
  // at index 10.
  EXPECT_EQ(lite.params.size(), 11u);
  EXPECT_EQ(lite.params[10].number, 5);

  // The checks come before any statement, the tenant first.
  IncidentFilter none;
  // The limit of 0 is wrong as well, but the missing tenant is what gets reported.
  EXPECT_EQ(refusal([&] { render_incident_list(none, std::nullopt, 0, sql::Dialect::kSqlite); }),
            "incident_invalid_argument invalid argument: tenant_id required (no cross-tenant "
            "reads)");
  // Here both the limit and the cursor version are wrong, and the limit is named first.
  EXPECT_EQ(refusal([&] { render_incident_list(f, IncidentCursor{"v2", at(0), "x"}, 0,
                                               sql::Dialect::kSqlite); }),
            "incident_invalid_argument invalid argument: limit must be in [1, 10000], got 0");
}

TEST(IncidentStoreOf, TheMemoryStoreKeepsNoIncidents) {
  // The refusal comes when the store is asked for, before any incident call.
  EXPECT_EQ(refusal([] { incident_store(std::make_shared<memory::MemoryBackend>()); }),
            "incident_backend backend: this store keeps no incidents");
}

// ---- both stores ----

struct Backend {
  std::string name;
  std::unique_ptr<IncidentStore> store;
  // Selects the expectation in the places where the two stores differ.
  bool pg;
};

class IncidentStores : public ::testing::Test {
 protected:
  void SetUp() override {
    base::log::Capture quiet;  // both runners log every migration they apply
    // The migrated connection itself must be handed on, since a second ":memory:" connection would
    // open another, empty database.
    sqlite::Connection db = sqlite::Connection::open(":memory:", sqlite::kWriterOpenFlags);
    sqlite::run_sqlite_migrations(db);
    sqlite_ = std::make_shared<sqlite::SqliteBackend>(
        std::make_shared<sqlite::Writer>(std::move(db)),
        std::make_shared<sqlite::ReadPool>(std::vector<sqlite::Connection>{}));
    backends_.push_back({"sqlite", sqlite::make_incident_store(sqlite_), false});
    // Without a server URL the tests run on SQLite alone, except under CI, where that is a
    // failure.
    if (!postgres::test::server_url().empty()) {
      scratch_.emplace("fenra_incidents");
      postgres_ = postgres::PostgresBackend::open(scratch_->url(), 2);
      postgres::run_migrations(*postgres_);
      backends_.push_back({"postgres", postgres::make_incident_store(postgres_), true});
    } else if (std::getenv("CI")) {
      FAIL() << "FENRA_TEST_POSTGRES_URL is not set under CI";
    }
  }
  void TearDown() override {
    // The stores come first because they may share postgres_, which has to let go of its
    // connections before the database is dropped.
    backends_.clear();
    postgres_.reset();  // its connections close before the database goes
    scratch_.reset();
  }

  std::shared_ptr<sqlite::SqliteBackend> sqlite_;
  std::optional<postgres::test::ScratchDatabase> scratch_;
  std::shared_ptr<postgres::PostgresBackend> postgres_;
  std::vector<Backend> backends_;
};

TEST_F(IncidentStores, FoldTransitionCorrelateAndList) {
  for (Backend& b : backends_) {
    SCOPED_TRACE(b.name);
    IncidentStore& store = *b.store;
    EXPECT_EQ(store.record_incident(report(1, {"k1", "k2"})), id(1));
    // Shares k2 with the first report in the same tenant and category, so it folds: the answer is
    // the id of the existing row, not its own.
    EXPECT_EQ(store.record_incident(report(2, {"k2"})), id(1));
    // PostgreSQL parses the id only to insert: a report that folds needs none; SQLite checks
    // it first.
    Incident unparsable = report(3, {"k1"});
    // k1 matches the open incident, so on PostgreSQL this report folds and its id is never needed.
    unparsable.incident_id = "not-a-uuid";
    if (b.pg) {
      EXPECT_EQ(store.record_incident(unparsable), id(1));
    } else {
      EXPECT_EQ(refusal([&] { store.record_incident(unparsable); }).rfind(
                    "incident_invalid_argument invalid argument: incident_id parse: ", 0),
                0u);
    }
    // Same tenant and same key k1, but another category, so it becomes a row of its own.
    EXPECT_EQ(store.record_incident(report(4, {"k1"}, "net")), id(4));

    // A limit of 1 fills the page with the newest incident and forces a second read through the
    // cursor.
    const IncidentListPage page = store.list_incidents({.tenant_id = "t"}, std::nullopt, 1);
    ASSERT_EQ(page.items.size(), 1u);
    EXPECT_EQ(page.items[0].incident_id, id(4));
    ASSERT_TRUE(page.next_cursor);
    const IncidentListPage rest = store.list_incidents({.tenant_id = "t"}, page.next_cursor, 5);
    ASSERT_EQ(rest.items.size(), 1u);
    // PostgreSQL counted the report with the unparsable id, SQLite refused it: 1 + 2 folds against
    // 1 + 1.
    EXPECT_EQ(rest.items[0].occurrences, b.pg ? 3 : 2);
    // Folding moves last_seen_at forward from the first report's time.
    EXPECT_GT(rest.items[0].last_seen_at, at(1));
    EXPECT_FALSE(rest.next_cursor);

    EXPECT_EQ(refusal([&] { store.transition_state({id(9), S::Investigating, std::nullopt}); }),
              "incident_not_found not found: incident_id " + id(9));
    // Goes from Open straight to Resolved, past Investigating, which the ladder allows.
    store.transition_state({id(1), S::Resolved, "fixed"});
    EXPECT_EQ(refusal([&] { store.transition_state({id(1), S::Investigating, "x"}); }),
              "incident_invalid_transition invalid transition: Resolved \u2192 Investigating is "
              "not a legal forward transition");
    // Resolved no longer folds: the next report of k2 is a row of its own.
    EXPECT_EQ(store.record_incident(report(5, {"k2"})), id(5));

    // The incident of report 5 carries just k2, so two rows have k1. Category and state don't
    // narrow the result: it holds a resolved db incident and the net one.
    const std::vector<IncidentRef> refs = store.correlate("t", "k1");
    ASSERT_EQ(refs.size(), 2u);
    EXPECT_EQ(refs[0].incident_id, id(1));  // the transition stamped it last
    EXPECT_EQ(refs[0].state, S::Resolved);
    EXPECT_EQ(refs[1].incident_id, id(4));
    // The same key under another tenant finds nothing.
    EXPECT_TRUE(store.correlate("u", "k1").empty());
  }
}

}  // namespace
}  // namespace fenra::store::incidents
