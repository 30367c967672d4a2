// The retention pass over every store backend: the eviction plan, the bounded deletes, and the
// judgement that raises or clears the standing alarm. The stores are real; only the database
// size a census reports is scripted where a case needs a store near its disk cap (a test
// database is a few hundred kilobytes, the smallest cap a gigabyte).

#include "loops/retention/retention_pass.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "server/tests/auth_backends.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/lens/evict_window.hpp"
#include "fenra/store/common/stored_instant.hpp"
#include "fenra/store/postgres/pg.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "node/health_alarms.hpp"

namespace fenra::server::loops::retention {
namespace {

using node::sign_in::test::OpenedBackend;
using lens::EvictionKind;
using lens::RetentionBounds;

// Every age and every pass in these tests is measured from this fixed instant, not from the clock,
// so a row's age and a computed cutoff can be compared to the nanosecond.
const base::Instant kNow = base::parse_rfc3339("2027-03-01T12:00:00Z");
// Decimal, as the cap is: max_disk_gb=1 is reported as cap_bytes=1000000000. The messages print
// sizes in binary units, so the same cap reads there as 953.7 MiB.
constexpr std::uint64_t kGb = 1'000'000'000;

// The subtraction runs in whole nanoseconds (86'400e9 to a day). The whole-day ages used here
// convert without rounding, which the plan test needs when it compares cutoffs for equality.
base::Instant days_ago(double days) {
  return base::Instant::from_unix_nanos(kNow.unix_nanos() - static_cast<__int128>(days * 86'400e9));
}

// Takes one statement per dialect and runs only the one for the open store. A null sqlite() is
// what marks a PostgreSQL backend, here and in the helpers below.
void execute(const OpenedBackend& backend, const std::string& sqlite_sql,
             const std::string& postgres_sql) {
  if (backend.sqlite()) {
    backend.sqlite()->run_writer_task(
        [&](store::sqlite::Connection& db) { db.execute_batch(sqlite_sql); });
  } else {
    backend.postgres()->client()->exec_script(postgres_sql);
  }
}
void execute(const OpenedBackend& backend, const std::string& sql) { execute(backend, sql, sql); }

// On PostgreSQL the tables live in the fenralens schema, so a bare name must be qualified there;
// SQLite takes it as it is.
std::string table(const OpenedBackend& backend, const std::string& bare) {
  return backend.sqlite() ? bare : "fenralens." + bare;
}

// Writes one row per age in a single INSERT. The list must not be empty, or VALUES would be
// followed by nothing and the statement would fail to parse. Ids restart at t1 on each call, so a
// store that already holds rows can get a repeated trace_id.
void insert_traces(const OpenedBackend& backend, const std::vector<double>& ages_in_days) {
  std::string values;
  int n = 0;
  for (double age : ages_in_days) {
    if (!values.empty()) values += ", ";
    values += "('t" + std::to_string(++n) + "', 'th', 'e', '" +
              store::stored_instant_text(days_ago(age)) + "', 'generic', '{}')";
  }
  execute(backend, "INSERT INTO " + table(backend, "trace_events") +
                       " (trace_id, thought_id, event_type, ts, trace_level, payload) VALUES " +
                       values);
}

// The alias n is needed for PostgreSQL, whose result is read by column name; SQLite reads the same
// count by position.
std::uint64_t count(const OpenedBackend& backend, const std::string& bare) {
  const std::string sql = "SELECT count(*) AS n FROM " + table(backend, bare);
  if (backend.sqlite()) {
    return backend.sqlite()->run_writer_task([&](store::sqlite::Connection& db) {
      auto statement = db.prepare_uncached(sql);
      statement.step();
      return static_cast<std::uint64_t>(statement.column_int64(0));
    });
  }
  return static_cast<std::uint64_t>(backend.postgres()->client()->exec(sql).int64(0, "n"));
}

engine::EngineParts parts_of(const OpenedBackend& backend) {
  engine::EngineParts parts;
  parts.backend = backend.backend();
  return parts;
}

// The engine's store, with the database size of the n-th census taken from `sizes` (the last
// one repeating) when any are given, and every census and trace delete counted.
struct ScriptedStore {
  RetentionStore store;
  // Both counters are shared with the lambdas inside the store, so they go on counting when the
  // store is copied, and the test reads them here after the pass.
  std::shared_ptr<int> censuses = std::make_shared<int>(0);
  std::shared_ptr<std::vector<std::uint64_t>> deletes =
      std::make_shared<std::vector<std::uint64_t>>();

  ScriptedStore(const engine::EngineParts& parts, std::vector<std::uint64_t> sizes) {
    store = engine_retention_store(parts);
    // The real function is copied out before the member is replaced; a wrapper that called
    // store.summary itself would recurse without end.
    auto real = store.summary;
    store.summary = [real, sizes, n = censuses]() {
      auto read = real();
      // A census that failed holds a string instead of a summary. It is passed on unchanged, yet
      // still counted below.
      auto* summary = std::get_if<node::node_state::StorageSummary>(&read);
      if (summary && !sizes.empty()) {
        // The counter is raised only after this line, so the first census takes sizes[0]. With
        // four sizes, the fourth and fifth censuses both take sizes[3].
        summary->database_size_bytes =
            sizes[std::min<std::size_t>(static_cast<std::size_t>(*n), sizes.size() - 1)];
      }
      ++*n;
      return read;
    };
    auto real_delete = store.delete_traces_older_than;
    store.delete_traces_older_than = [real_delete, d = deletes](base::Instant cutoff,
                                                                std::uint64_t max_rows) {
      const std::uint64_t deleted = real_delete(cutoff, max_rows);
      // One entry per call, in call order, holding the rows that call deleted. A delete that
      // throws leaves no entry.
      d->push_back(deleted);
      return deleted;
    };
  }
};

// True when at least one event of the retention target has this level and begins with `start`.
// rfind with position 0 can match only at the front, so a case may give just the opening words of
// a long message.
bool logged(const base::log::Capture& capture, base::log::Level level, const std::string& start) {
  for (const auto& event : capture.events()) {
    if (event.level == level && event.target == kRetentionTarget &&
        event.message.rfind(start, 0) == 0) {
      return true;
    }
  }
  return false;
}

// The alarms belong to the process, not to a store or a test, so one raised earlier is still found
// here. A test that depends on the result has to set or clear the alarm first.
std::optional<node::HealthAlarm> standing_alarm() {
  for (const node::HealthAlarm& alarm : node::health_alarms()) {
    if (alarm.code == kUnenforceableAlarm) return alarm;
  }
  return std::nullopt;
}

// The parameter is a backend name; each test opens its own store from it.
class RetentionPassBackends : public ::testing::TestWithParam<std::string> {};

// Runs each row of the table against a store of its own. The kind tells what was planned, while
// the log level and the alarm also depend on the reading after the deletes, so an UnderTrigger
// plan can still end in an error.
TEST_P(RetentionPassBackends, EachCaseDeletesWhatItsPlanReachesAndJudgesTheFreshReading) {
  using L = base::log::Level;
  struct Case {
    const char* name;
    // In the order max_age_days, max_disk_gb, audit_log_max_age_days; an empty one sets no bound.
    RetentionBounds bounds;
    std::vector<double> trace_ages;
    std::vector<std::uint64_t> census_sizes;  // by census, the last repeating; none: real
    // None means that no disk cap shaped the plan, not that nothing is deleted: the age bound
    // alone deletes two rows under this kind.
    EvictionKind kind;
    std::uint64_t traces_left;
    // An exact count, because census_sizes is indexed by it: a census added to or taken from the
    // pass shifts which size the final judgement sees. In the table a pass that deletes traces
    // takes five, one that deletes none takes four, and one without bounds takes none.
    int censuses;
    L level;
    const char* event;
    const char* alarm;  // the alarm's message after the pass; null: cleared
  };
  // A cap of 1 means a trigger at 900'000'000 bytes. With ages 10, 8, 2 and 0 the midpoint is 5
  // days, so 10 and 8 go. With 4, 2 and 0 it is 2 days, and the row exactly at the cutoff stays,
  // leaving two. In the ingestion case the first four readings of 100'000'000 keep the plan under
  // the trigger, and only the fifth, 960'000'000, crosses it, after the age bound has removed the
  // 100-day row.
  const std::vector<Case> cases = {
      {"nothing to do",
       {},
       {200, 1},
       {},
       EvictionKind::None,
       2,
       0,
       L::kInfo,
       "retention pass: no enforceable bound configured",
       nullptr},
      {"age bound deletes the old traces only",
       {90, std::nullopt, std::nullopt},
       {200, 95, 89, 1},
       {},
       EvictionKind::None,
       2,
       5,
       L::kInfo,
       "retention pass EVICTED",
       nullptr},
      {"inside the age bound is steady state",
       {90, std::nullopt, std::nullopt},
       {10, 1},
       {},
       EvictionKind::None,
       2,
       4,
       L::kInfo,
       "retention pass evicted nothing",
       nullptr},
      {"disk cap relieved by the older half",
       {std::nullopt, 1, std::nullopt},
       {10, 8, 2, 0},
       {950'000'000, 950'000'000, 950'000'000, 300'000'000},
       EvictionKind::Lever,
       2,
       5,
       L::kInfo,
       "retention pass EVICTED",
       nullptr},
      {"a lever that freed nothing",
       {30, 1, std::nullopt},
       {},
       {950'000'000},
       EvictionKind::Lever,
       0,
       4,
       L::kError,
       "retention BOUND EXCEEDED AND UNENFORCEABLE \u2014 the plan named a lever",
       "the configured disk cap cannot be enforced: 906.0 MiB of 953.7 MiB used. This pass "
       "PLANNED to free bytes and freed none, so no future pass changes this on its own. Narrow "
       "what this node accepts, or give it more disk; raising max_disk_gb silences this without "
       "freeing a byte."},
      {"evicted and still above the trigger",
       {std::nullopt, 1, std::nullopt},
       {4, 2, 0},
       {990'000'000},
       EvictionKind::Lever,
       2,
       5,
       L::kError,
       "retention acted and the store is STILL AT OR ABOVE",
       "the store is still at or above its eviction trigger after a pass that DID evict: 944.1 "
       "MiB of 953.7 MiB used, and eviction starts at 90% of the cap. The levers work but are "
       "not keeping up with what this node accepts. Narrow the consent prefixes / replication "
       "planes, give the node more disk, or VACUUM \u2014 on SQLite a delete need not shrink the "
       "file."},
      {"ingestion outran a pass under the trigger",
       {90, 1, std::nullopt},
       {100, 1},
       {100'000'000, 100'000'000, 100'000'000, 100'000'000, 960'000'000},
       EvictionKind::UnderTrigger,
       1,
       5,
       L::kError,
       "retention pass finished ABOVE the eviction trigger",
       "the store crossed its eviction trigger DURING this pass: 915.5 MiB of 953.7 MiB used, "
       "and eviction starts at 90% of the cap. Ingestion is outrunning retention."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenedBackend backend(GetParam());
    // The skip returns from the whole test, not just from this turn of the loop.
    if (!backend.available()) GTEST_SKIP() << "no PostgreSQL test server";
    // insert_traces cannot take an empty list, and the lever that frees nothing needs a store
    // without traces.
    if (!c.trace_ages.empty()) insert_traces(backend, c.trace_ages);
    // A standing alarm from an earlier pass: every completed pass raises or clears it.
    node::raise_health_alarm(node::error_alarm(kUnenforceableAlarm, "from an earlier pass"));
    ScriptedStore scripted(parts_of(backend), c.census_sizes);
    base::log::Capture capture;
    const auto outcome = retention_pass(scripted.store, c.bounds, kNow);
    // The streamed text is evaluated only when the assertion fails; on success the variant holds
    // no string and std::get would throw.
    ASSERT_TRUE(std::holds_alternative<RetentionPassSummary>(outcome))
        << std::get<std::string>(outcome);
    EXPECT_EQ(std::get<RetentionPassSummary>(outcome).kind, c.kind);
    EXPECT_EQ(count(backend, "trace_events"), c.traces_left);
    EXPECT_EQ(*scripted.censuses, c.censuses);
    EXPECT_TRUE(logged(capture, c.level, c.event)) << c.event;
    const auto alarm = standing_alarm();
    if (c.alarm) {
      ASSERT_TRUE(alarm);
      EXPECT_EQ(alarm->message, c.alarm);
      EXPECT_EQ(alarm->severity, "error");
    } else {
      // A null alarm in the table demands that the one raised before the pass is gone, not merely
      // that no new one was added.
      EXPECT_FALSE(alarm) << alarm->message;
    }
  }
}

// The store has no traces and no audit rows, so no lever can reach anything and the overfull cap
// is reported as unenforceable. The second pass uses the same store and cap and differs only in
// the scripted size.
TEST_P(RetentionPassBackends, AnUnreachableCapStandsWithItsNumbersUntilAHealthyPass) {
  OpenedBackend backend(GetParam());
  if (!backend.available()) GTEST_SKIP() << "no PostgreSQL test server";
  // An alarm left by another test would otherwise pass for the one this pass must raise.
  node::clear_health_alarm(kUnenforceableAlarm);
  const RetentionBounds cap_only{std::nullopt, 1, std::nullopt};
  {
    // 1'610'612'736 bytes is 1.5 GiB, or 161.1% of the 1'000'000'000-byte cap, the two forms
    // checked below.
    ScriptedStore over(parts_of(backend), {1'610'612'736});
    base::log::Capture capture;
    const auto outcome = retention_pass(over.store, cap_only, kNow);
    ASSERT_TRUE(std::holds_alternative<RetentionPassSummary>(outcome));
    EXPECT_EQ(std::get<RetentionPassSummary>(outcome).kind, EvictionKind::Unenforceable);
    // An unenforceable plan does not even attempt a trace delete.
    EXPECT_TRUE(over.deletes->empty());
    // Shows that the loop met at least one error event; without it, a pass that logged none would
    // satisfy every check inside.
    bool fields = false;
    for (const auto& event : capture.events()) {
      if (event.level != base::log::Level::kError) continue;
      EXPECT_EQ(event.message.rfind("retention BOUND EXCEEDED AND UNENFORCEABLE \u2014 the store "
                                    "is over its configured disk cap",
                                    0),
                0u);
      EXPECT_NE(base::log::render(event).find(
                    "used_bytes=1610612736 cap_bytes=1000000000 evictable_rows=0 trace_rows=0 "
                    "audit_rows=0 bounds=\"max_disk_gb=1 (at 161.1% of cap; evicts from 90%)\""),
                std::string::npos)
          << base::log::render(event);
      fields = true;
    }
    EXPECT_TRUE(fields);
  }
  auto alarm = standing_alarm();
  ASSERT_TRUE(alarm);
  EXPECT_EQ(alarm->message,
            "the configured disk cap cannot be enforced: 1.5 GiB of 953.7 MiB used, and only 0 "
            "rows are reachable by any configured lever. Narrow what this node ACCEPTS (consent "
            "prefixes / replication planes) or give it more disk. Raising max_disk_gb silences "
            "this without freeing a byte.");

  // The next pass finds the store inside its cap: the alarm goes.
  ScriptedStore inside(parts_of(backend), {100'000'000});
  base::log::Capture capture;
  const auto outcome = retention_pass(inside.store, cap_only, kNow);
  ASSERT_TRUE(std::holds_alternative<RetentionPassSummary>(outcome));
  EXPECT_EQ(std::get<RetentionPassSummary>(outcome).kind, EvictionKind::UnderTrigger);
  EXPECT_FALSE(standing_alarm());
}

// The batch limit is 1000 rows. A full batch may have left more behind, so the pass asks again; a
// shorter one proves that nothing is left.
TEST_P(RetentionPassBackends, TraceDeletesRepeatOnlyAfterAFullBatch) {
  for (const int rows : {1000, 999}) {
    SCOPED_TRACE(rows);
    OpenedBackend backend(GetParam());
    if (!backend.available()) GTEST_SKIP() << "no PostgreSQL test server";
    const std::string old = store::stored_instant_text(days_ago(100));
    // Each dialect generates the rows on the server in its own way: a recursive query for SQLite,
    // generate_series for PostgreSQL. All share one timestamp, 100 days old, so the 90-day cutoff
    // takes them all.
    execute(backend,
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                std::to_string(rows) +
                ") INSERT INTO trace_events (trace_id, thought_id, event_type, ts, trace_level, "
                "payload) SELECT 't' || i, 'th', 'e', '" +
                old + "', 'generic', '{}' FROM n",
            "INSERT INTO fenralens.trace_events (trace_id, thought_id, event_type, ts, "
            "trace_level, payload) SELECT 't' || i, 'th', 'e', '" +
                old + "', 'generic', '{}' FROM generate_series(1, " + std::to_string(rows) +
                ") AS i");
    // A row inside the bound that must survive. Its id, t1, repeats one of the old rows' ids, so
    // only its age tells the two apart.
    insert_traces(backend, {1});
    ScriptedStore scripted(parts_of(backend), {});
    base::log::Capture quiet;
    const auto outcome = retention_pass(scripted.store, {90, std::nullopt, std::nullopt}, kNow);
    ASSERT_TRUE(std::holds_alternative<RetentionPassSummary>(outcome));
    // The total over all batches: 1000 + 0 in the first turn, 999 in the second.
    EXPECT_EQ(std::get<RetentionPassSummary>(outcome).evicted_traces,
              static_cast<std::uint64_t>(rows));
    const std::vector<std::uint64_t> expected =
        rows == 1000 ? std::vector<std::uint64_t>{1000, 0} : std::vector<std::uint64_t>{999};
    // With 1000 rows the second call returns 0 and ends the loop; with 999 the first call is
    // already short, and no second one follows.
    EXPECT_EQ(*scripted.deletes, expected);
    EXPECT_EQ(count(backend, "trace_events"), 1u);
  }
}

// The prune runs with no bound configured, since its 30-day cutoff is not one of the bounds. The
// later passes swap single functions in a copy of the store to see which failures end a pass.
TEST_P(RetentionPassBackends, StaleAnnouncedPeersArePrunedAndAFailedPruneIsOnlyAWarning) {
  OpenedBackend backend(GetParam());
  if (!backend.available()) GTEST_SKIP() << "no PostgreSQL test server";
  const std::string stale = store::stored_instant_text(days_ago(31));
  const std::string fresh = store::stored_instant_text(days_ago(29));
  // Both peers were first seen 31 days ago and only 'new' was seen again, 29 days ago. It survives
  // because the prune goes by last_seen_at, not by first_seen_at.
  execute(backend, "INSERT INTO " + table(backend, "announced_peers") +
                       " (key_id, pubkey_ed25519_base64, first_seen_at, last_seen_at) VALUES "
                       "('old', 'p', '" +
                       stale + "', '" + stale + "'), ('new', 'p', '" + stale + "', '" + fresh +
                       "')");
  ScriptedStore scripted(parts_of(backend), {});
  {
    base::log::Capture capture;
    ASSERT_TRUE(
        std::holds_alternative<RetentionPassSummary>(retention_pass(scripted.store, {}, kNow)));
    EXPECT_EQ(count(backend, "announced_peers"), 1u);
    bool pruned = false;
    for (const auto& event : capture.events()) {
      if (event.message.rfind("retention: pruned stale peer announcements", 0) != 0) continue;
      pruned = true;
      EXPECT_NE(
          base::log::render(event).find("announced_peers_pruned=1 cutoff_days=30 capped_at=2000"),
          std::string::npos);
    }
    EXPECT_TRUE(pruned);
  }

  // A prune that fails is logged and the pass goes on; a census that fails ends it.
  RetentionStore failing = scripted.store;
  // Only the copy changes; scripted.store keeps the working functions, and the census is restored
  // from it further down. This prune stays broken for the remaining passes, none of which ends
  // because of it.
  failing.prune_announced_peers = [](base::Instant, std::uint64_t) -> std::uint64_t {
    throw std::runtime_error("prune announced_peers: disk I/O error");
  };
  base::log::Capture capture;
  const auto swept = retention_pass(failing, {90, std::nullopt, std::nullopt}, kNow);
  EXPECT_TRUE(std::holds_alternative<RetentionPassSummary>(swept));
  EXPECT_TRUE(logged(capture, base::log::Level::kWarn,
                     "retention: announced-peer prune failed \u2014 continuing"));
  // A census reports failure by returning a string, not by throwing; the pass hands that text back
  // behind "backend: ".
  failing.summary = [] {
    return std::variant<node::node_state::StorageSummary, std::string>("pragma page_count: locked");
  };
  const auto failed = retention_pass(failing, {90, std::nullopt, std::nullopt}, kNow);
  ASSERT_TRUE(std::holds_alternative<std::string>(failed));
  EXPECT_EQ(std::get<std::string>(failed), "backend: pragma page_count: locked");
  // The census must work again, or the pass would end there and never reach the delete that is to
  // fail.
  failing.summary = scripted.store.summary;
  // The exception does not leave retention_pass: it comes back as text behind "invalid argument:
  // ". The store holds no traces, yet the age bound still leads to this call.
  failing.delete_traces_older_than = [](base::Instant, std::uint64_t) -> std::uint64_t {
    throw std::invalid_argument("max_rows 1 > i64::MAX");
  };
  const auto refused = retention_pass(failing, {90, std::nullopt, std::nullopt}, kNow);
  ASSERT_TRUE(std::holds_alternative<std::string>(refused));
  EXPECT_EQ(std::get<std::string>(refused), "invalid argument: max_rows 1 > i64::MAX");
}

INSTANTIATE_TEST_SUITE_P(Stores, RetentionPassBackends,
                         ::testing::ValuesIn(node::sign_in::test::backend_names()));

// Checks the planning function directly, without a database: each plan follows from the census,
// the bounds and kNow alone.
TEST(RetentionPlan, TheCutoffIsTheLaterOfTheAgeAndTheMidpointAndAuditTurnsALever) {
  lens::StoreCensus census;
  // Above the 900'000'000-byte trigger of a 1 GB cap, so the midpoint between oldest and newest
  // trace, 50 days, joins the choice of cutoff. The later cutoff is the one that deletes more.
  census.used_bytes = 950'000'000;
  census.trace_rows = 4;
  census.oldest_trace = days_ago(100);
  census.newest_trace = days_ago(0);
  // The midpoint (50 days) is later than a 90-day age cutoff; a 10-day one is later still.
  auto plan = lens::lens_evict_window(census, {90, 1, std::nullopt}, kNow);
  EXPECT_EQ(plan.kind, EvictionKind::Lever);
  EXPECT_EQ(plan.trace_cutoff, days_ago(50));
  EXPECT_EQ(lens::lens_evict_window(census, {10, 1, std::nullopt}, kNow).trace_cutoff,
            days_ago(10));
  // Below the trigger the age bound alone counts; without a cap the plan is none.
  census.used_bytes = 899'999'999;
  // One byte under the trigger, the midpoint drops out and the cutoff moves back from 50 to 90
  // days.
  plan = lens::lens_evict_window(census, {90, 1, std::nullopt}, kNow);
  EXPECT_EQ(plan.kind, EvictionKind::UnderTrigger);
  EXPECT_EQ(plan.trace_cutoff, days_ago(90));
  EXPECT_EQ(lens::lens_evict_window(census, {90, std::nullopt, std::nullopt}, kNow).kind,
            EvictionKind::None);

  // No traces: an audit entry older than the audit bound makes a lever of an unenforceable plan.
  lens::StoreCensus empty;
  empty.used_bytes = 2 * kGb;
  empty.audit_rows = 7;
  // At 40 days this entry lies inside a 50-day bound and outside a 30-day one, so the two plans
  // below differ only by the audit bound.
  empty.oldest_audit = days_ago(40);
  plan = lens::lens_evict_window(empty, {std::nullopt, 1, 50}, kNow);
  EXPECT_EQ(plan.kind, EvictionKind::Unenforceable);
  // The audit rows are counted although the 50-day bound reaches none of them, so a count above
  // zero does not by itself make a lever.
  EXPECT_EQ(plan.evictable_rows, 7u);
  plan = lens::lens_evict_window(empty, {std::nullopt, 1, 30}, kNow);
  EXPECT_EQ(plan.kind, EvictionKind::Lever);
  EXPECT_EQ(plan.audit_cutoff, days_ago(30));
  // Without traces and without an age bound there is nothing to derive a trace cutoff from.
  EXPECT_FALSE(plan.trace_cutoff);
  // The product with a gigabyte would overflow 64 bits, so it stays at the maximum; a wrapped
  // value would turn a huge cap into a small one.
  EXPECT_EQ(lens::cap_bytes_of(~std::uint64_t{0}), ~std::uint64_t{0});
}

TEST(RetentionPlan, ByteSizesAndTheBoundsTextReadAsWritten) {
  // Below 1024 the count is printed in whole bytes, from there on with one decimal. TiB is the
  // largest unit, so the greatest 64-bit value, about 2^64 / 2^40, prints as 16777216.0 TiB rather
  // than moving to a larger one.
  const std::vector<std::pair<std::uint64_t, std::string>> sizes = {
      {0, "0 B"},        {1023, "1023 B"},        {1024, "1.0 KiB"},
      {1536, "1.5 KiB"}, {1610612736, "1.5 GiB"}, {~std::uint64_t{0}, "16777216.0 TiB"},
  };
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(human_bytes(bytes), text) << bytes;
  // The share is used bytes over the cap: 18.6 of 50 billion is 37.2%.
  EXPECT_EQ(bounds_text({90, 50, 365}, 18'600'000'000),
            "max_age_days=90, max_disk_gb=50 (at 37.2% of cap; evicts from 90%), "
            "audit_log_max_age_days=365");
  // A bound that is not set leaves no trace in the text, and without a cap the used bytes are not
  // shown either.
  EXPECT_EQ(bounds_text({std::nullopt, std::nullopt, 7}, 0), "audit_log_max_age_days=7");
}

}  // namespace
}  // namespace fenra::server::loops::retention
