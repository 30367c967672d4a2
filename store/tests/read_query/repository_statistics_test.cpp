// Repository statistics: the shared rollup over per-trace rows whose figures are known, and the
// grouped statements both relational stores build from a filter (placeholder numbering, the
// HAVING order, the PostgreSQL task-class group).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "fenra/store/common/read_query/repository_statistics.hpp"
#include "fenra/store/postgres/repository_rows.hpp"
#include "fenra/store/sqlite/repository_rows.hpp"

namespace fenra::store::read_query {
namespace {

// Feeds hand-built rows straight to compute_repository_statistics and compares the SQL text and
// bound values of the statement builders, so no database is opened. The window from hour() runs
// from 2026-03-01 10:00 to 11:00 UTC and is shared by the rollup and statement tests, which is why
// its bounds reappear as bound strings. row() fills in a domain and a plausibility, and
// worked_rows() adds the other fields for the fully worked case. narrowed() gives both builders
// the same filter, so the differences between the SQLite and PostgreSQL text come from the dialect
// alone.
TimeWindow hour() { return {base::Instant{1'772'359'200, 0}, base::Instant{1'772'362'800, 0}}; }

// Every field other than these two keeps its default, so a test built on it exercises the score
// and domain figures only.
RepositoryTraceRow row(std::optional<std::string> domain, std::optional<double> plausibility) {
  RepositoryTraceRow r;
  r.deployment_domain = std::move(domain);
  r.plausibility = plausibility;
  return r;
}

// Four traces: two of d1 that disagree on the conscience and act SPEAK / speak, one of d2 that
// pondered and was flagged fragile, one with nothing at all.
std::vector<RepositoryTraceRow> worked_rows() {
  // The fourth element is never assigned: it raises the trace total and the overall sample count
  // to 4 but enters no score, rate or domain.
  std::vector<RepositoryTraceRow> rows(4);
  rows[0] = row("d1", 0.2);
  rows[0].agent_id_hash = "a1";
  rows[0].conscience_passed = true;
  rows[0].action_was_overridden = false;
  rows[0].entropy_passed = true;
  rows[0].coherence_passed = false;
  rows[0].selected_action = "SPEAK";
  rows[0].action_success = true;
  rows[0].fragility_flag = false;
  rows[0].fragility_phase = "Early";
  rows[1] = row("d1", 0.4);
  rows[1].agent_id_hash = "a1";
  rows[1].conscience_passed = false;
  rows[1].action_was_overridden = true;
  rows[1].entropy_passed = true;
  rows[1].selected_action = "speak";
  rows[1].action_success = false;
  rows[2] = row("d2", 0.9);
  rows[2].agent_id_hash = "a2";
  rows[2].alignment = 0.5;
  rows[2].entropy_passed = false;
  rows[2].selected_action = "ponder";  // no action_success: counts as not successful
  rows[2].fragility_flag = true;
  return rows;
}

TEST(RepositoryStatistics, WorkedFixtureGivesEveryMember) {
  // The window, the evaluation time 1234 and the cache flag come back unchanged in the result.
  const RepositoryStatistics s = compute_repository_statistics(hour(), worked_rows(), 1234, false);
  EXPECT_EQ(s.period, hour());
  EXPECT_EQ(s.totals.traces, 4u);
  EXPECT_EQ(s.totals.agents, 2u);
  EXPECT_EQ(s.totals.domains, 2u);
  EXPECT_EQ(s.sample_count, 4u);
  EXPECT_EQ(s.evaluated_at_unix_ms, 1234);
  EXPECT_FALSE(s.cache_hit);

  const ScoreDistribution& p = s.scores.plausibility;
  // The three present values 0.2, 0.4 and 0.9 sum to 1.5. Their squared deviations 0.09, 0.01 and
  // 0.16 average 0.26 / 3, whose root is 0.2944: the divisor is n, not n - 1.
  EXPECT_DOUBLE_EQ(p.mean, 0.5);
  EXPECT_DOUBLE_EQ(p.std_dev, 0.2943920288775949);
  EXPECT_EQ(p.p50, 0.4);
  EXPECT_EQ(p.p95, 0.9);
  EXPECT_EQ(p.sample_count, 3u);
  const ScoreDistribution& a = s.scores.alignment;
  EXPECT_EQ(a.mean, 0.5);
  EXPECT_EQ(a.std_dev, 0.0);
  EXPECT_EQ(a.p50, 0.5);
  EXPECT_EQ(a.p95, 0.5);
  EXPECT_EQ(a.sample_count, 1u);

  // Only rows with conscience_passed count; the override of row 2 is half of them.
  EXPECT_EQ(s.conscience.pass_rate, 0.5);
  EXPECT_EQ(s.conscience.override_rate, 0.5);
  EXPECT_EQ(s.conscience.sample_count, 2u);
  // Each check over all rows where its flag is present, the four always listed.
  ASSERT_EQ(s.conscience.by_check.size(), 4u);
  // The d2 row has an entropy flag but no conscience_passed, so this check counts three rows where
  // the overall rate counts two.
  EXPECT_DOUBLE_EQ(s.conscience.by_check.at("entropy").pass_rate, 2.0 / 3.0);
  EXPECT_EQ(s.conscience.by_check.at("entropy").sample_count, 3u);
  EXPECT_EQ(s.conscience.by_check.at("coherence").pass_rate, 0.0);
  EXPECT_EQ(s.conscience.by_check.at("coherence").sample_count, 1u);
  EXPECT_EQ(s.conscience.by_check.at("optimization_veto").sample_count, 0u);
  EXPECT_EQ(s.conscience.by_check.at("epistemic_humility").sample_count, 0u);

  // SPEAK and speak merge; success counts only a true action_success.
  ASSERT_EQ(s.actions.distribution.size(), 2u);
  EXPECT_DOUBLE_EQ(s.actions.distribution.at("speak"), 2.0 / 3.0);
  EXPECT_DOUBLE_EQ(s.actions.distribution.at("ponder"), 1.0 / 3.0);
  // One true out of three rows with an action; the failed row and the row without action_success
  // both stay in the divisor.
  EXPECT_DOUBLE_EQ(s.actions.success_rate, 1.0 / 3.0);
  EXPECT_EQ(s.actions.sample_count, 3u);

  // Two fragility rows, one flagged; the phase share counts the phase-less row in the divisor.
  EXPECT_EQ(s.fragility.fragile_trace_rate, 0.5);
  ASSERT_EQ(s.fragility.phase_distribution.size(), 1u);
  // The row said "Early"; phases are lowercased before they are counted, as actions are.
  EXPECT_EQ(s.fragility.phase_distribution.at("early"), 0.5);
  EXPECT_EQ(s.fragility.sample_count, 2u);

  // The row without a domain gets no entry, so the traces listed here add up to 3 while the total
  // is 4.
  ASSERT_EQ(s.by_domain.size(), 2u);
  EXPECT_EQ(s.by_domain[0].domain, "d1");
  EXPECT_EQ(s.by_domain[0].traces, 2u);
  EXPECT_DOUBLE_EQ(s.by_domain[0].avg_plausibility, 0.3);
  // No d1 row has an alignment; the average is then 0.0 rather than NaN, and sample_count still
  // reports the two rows.
  EXPECT_EQ(s.by_domain[0].avg_alignment, 0.0);
  EXPECT_EQ(s.by_domain[0].sample_count, 2u);
  EXPECT_EQ(s.by_domain[1].domain, "d2");
  EXPECT_EQ(s.by_domain[1].traces, 1u);
  EXPECT_EQ(s.by_domain[1].avg_plausibility, 0.9);
  EXPECT_EQ(s.by_domain[1].avg_alignment, 0.5);
  EXPECT_EQ(s.by_domain[1].sample_count, 1u);

  // The weight: 304, four checks, three map entries, two domains of two bytes.
  EXPECT_EQ(repository_statistics_weight(s), 304u + 4 * 64 + 3 * 48 + 2 * (64 + 2));
}

// Floating-point addition is not associative, so summing in arrival order could change the last
// bits. The row statements end at GROUP BY or HAVING with no ORDER BY, which leaves the order of
// rows open. The comparisons use EXPECT_EQ because EXPECT_DOUBLE_EQ would tolerate such a
// difference.
TEST(RepositoryStatistics, FiguresDoNotDependOnTheRowOrder) {
  std::vector<RepositoryTraceRow> rows;
  for (double v : {0.1, 0.7, 0.2, 0.30000000000000004, 0.9, 0.6}) rows.push_back(row("d", v));
  const RepositoryStatistics forward = compute_repository_statistics(hour(), rows, 0, false);
  std::reverse(rows.begin(), rows.end());
  const RepositoryStatistics backward = compute_repository_statistics(hour(), rows, 0, false);
  EXPECT_EQ(forward.scores.plausibility.mean, backward.scores.plausibility.mean);
  EXPECT_EQ(forward.scores.plausibility.std_dev, backward.scores.plausibility.std_dev);
  EXPECT_EQ(forward.by_domain[0].avg_plausibility, backward.by_domain[0].avg_plausibility);
}

TEST(RepositoryStatistics, NoRowsGiveZerosAndTheFourChecks) {
  const RepositoryStatistics s = compute_repository_statistics(hour(), {}, 7, false);
  EXPECT_EQ(s.totals.traces + s.totals.agents + s.totals.domains, 0u);
  EXPECT_EQ(s.scores.plausibility.mean, 0.0);
  EXPECT_EQ(s.scores.plausibility.sample_count, 0u);
  EXPECT_EQ(s.conscience.pass_rate, 0.0);
  // Without this size check the loop below would pass on an empty map.
  ASSERT_EQ(s.conscience.by_check.size(), 4u);
  for (const auto& [name, check] : s.conscience.by_check) {
    EXPECT_EQ(check.pass_rate, 0.0) << name;
    EXPECT_EQ(check.sample_count, 0u) << name;
  }
  EXPECT_TRUE(s.actions.distribution.empty());
  EXPECT_TRUE(s.fragility.phase_distribution.empty());
  EXPECT_TRUE(s.by_domain.empty());
  EXPECT_EQ(repository_statistics_weight(s), 304u + 4 * 64);
}

TEST(RepositoryStatistics, NearestRankPercentiles) {
  struct Case {
    std::size_t n;
    double p50;
    double p95;
  };
  // Values 1..n: the nearest-rank index is ceil(q n) - 1.
  for (const Case& c : {Case{1, 1, 1}, Case{2, 1, 2}, Case{4, 2, 4}, Case{20, 10, 19},
                        Case{21, 11, 20}}) {
    std::vector<RepositoryTraceRow> rows;
    // Rows go in from largest to smallest, so a percentile read without sorting would fail. The
    // unsigned counter stops at 0 because the condition is i >= 1. For n = 20, p95 is index
    // ceil(19) - 1 = 18, value 19; for n = 21 it is ceil(19.95) - 1 = 19, value 20.
    for (std::size_t i = c.n; i >= 1; --i) rows.push_back(row(std::nullopt, double(i)));
    const ScoreDistribution d = compute_repository_statistics(hour(), rows, 0, false)
                                    .scores.plausibility;
    EXPECT_EQ(d.p50, c.p50) << c.n;
    EXPECT_EQ(d.p95, c.p95) << c.n;
  }
  std::vector<RepositoryTraceRow> four;
  for (double v : {1.0, 2.0, 3.0, 4.0}) four.push_back(row(std::nullopt, v));
  const ScoreDistribution d = compute_repository_statistics(hour(), four, 0, false)
                                  .scores.plausibility;
  EXPECT_EQ(d.mean, 2.5);
  // Squared deviations 2.25, 0.25, 0.25 and 2.25 sum to 5, and 5 / 4 = 1.25; dividing by n - 1
  // would give 1.67.
  EXPECT_EQ(d.std_dev, std::sqrt(1.25));
}

TEST(RepositoryStatistics, NonFiniteScoresLeaveTheDistributionButNotTheDomainMean) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const RepositoryStatistics s = compute_repository_statistics(
      hour(), {row("d", nan), row("d", 0.25), row("e", inf)}, 0, false);
  EXPECT_EQ(s.scores.plausibility.sample_count, 1u);
  EXPECT_EQ(s.scores.plausibility.mean, 0.25);
  ASSERT_EQ(s.by_domain.size(), 2u);
  // NaN plus 0.25 stays NaN, and both rows are counted. isnan is needed because NaN never compares
  // equal, even to itself.
  EXPECT_TRUE(std::isnan(s.by_domain[0].avg_plausibility));
  EXPECT_EQ(s.by_domain[0].sample_count, 2u);
  EXPECT_TRUE(std::isinf(s.by_domain[1].avg_plausibility));
}

RepositoryFilter narrowed() {
  RepositoryFilter f;
  f.window = hour();
  f.agent_id_hashes = {"h1", "h2"};
  f.deployment_domains = {"prod"};
  f.task_classes = {TaskClass::kQaEval};
  f.fragility_only = true;
  return f;
}

// Each list element takes its own placeholder: the window uses ?1 and ?2, the two hashes ?3 and
// ?4, the domain ?5. The expected text stops at the AND before the scope's condition, whose
// wording is not pinned here.
TEST(RepositoryRowsStatement, SqliteNumbersTheListsThenTheScopeAndPutsTheClassGroupFirst) {
  const SqlClause s = sqlite::repository_rows_statement(narrowed(), CallerScope::unauthenticated());
  const std::string where =
      " FROM trace_events WHERE ts >= ?1 AND ts < ?2 AND agent_id_hash IN (?3,?4) AND "
      "deployment_domain IN (?5) AND ";
  ASSERT_NE(s.sql.find(where), std::string::npos) << s.sql;
  // The outer parentheses matter because AND binds tighter than OR: without them a trace matching
  // the first pattern would pass without being fragile. The underscore is a LIKE wildcard, and
  // SQLite has no default escape character, hence the ESCAPE clause. A trace with no IDMA_RESULT
  // event yields NULL, which HAVING drops.
  const std::string having =
      " GROUP BY trace_id HAVING ((MAX(task_id) LIKE 'qa\\_%' ESCAPE '\\' OR MAX(task_id) LIKE "
      "'qa-eval%')) AND MAX(CASE WHEN event_type = 'IDMA_RESULT' THEN json_extract(payload, "
      "'$.idma_fragility_flag') END) = 1";
  EXPECT_TRUE(s.sql.ends_with(having)) << s.sql;
  // At least five, since the scope may bind more values after the lists. Placeholder ?n is
  // values[n - 1].
  ASSERT_GE(s.values.size(), 5u);
  EXPECT_EQ(s.values[0], SqlValue(std::string("2026-03-01T10:00:00+00:00")));
  EXPECT_EQ(s.values[1], SqlValue(std::string("2026-03-01T11:00:00+00:00")));
  EXPECT_EQ(s.values[2], SqlValue(std::string("h1")));
  EXPECT_EQ(s.values[3], SqlValue(std::string("h2")));
  EXPECT_EQ(s.values[4], SqlValue(std::string("prod")));

  RepositoryFilter plain;
  plain.window = hour();
  const SqlClause bare = sqlite::repository_rows_statement(plain, CallerScope::unauthenticated());
  // With no class and no fragility condition the HAVING is left out, and the text ends in the
  // space after trace_id.
  EXPECT_TRUE(bare.sql.ends_with(" GROUP BY trace_id ")) << bare.sql;
  // An empty list means no restriction, so it must add no IN term.
  EXPECT_EQ(bare.sql.find(" IN (?"), std::string::npos) << bare.sql;
}

// A list takes one placeholder whatever its length, so the domains sit at $4 here where SQLite has
// them at ?5.
TEST(RepositoryRowsStatement, PostgresBindsEachListAsOneArray) {
  const postgres::RepositoryRowsStatement s =
      postgres::repository_rows_statement(narrowed(), CallerScope::unauthenticated());
  EXPECT_NE(s.sql.find(" FROM fenralens.trace_events WHERE ts >= $1 AND ts < $2 AND "
                       "agent_id_hash = ANY($3) AND deployment_domain = ANY($4) AND "),
            std::string::npos)
      << s.sql;
  // The pattern needs no ESCAPE clause, as backslash is PostgreSQL's default escape in LIKE.
  EXPECT_TRUE(s.sql.ends_with(
      " GROUP BY trace_id HAVING ((MAX(task_id) LIKE 'qa\\_%' OR MAX(task_id) LIKE "
      "'qa-eval%')) AND BOOL_OR((payload->>'idma_fragility_flag')::bool) FILTER (WHERE "
      "event_type = 'IDMA_RESULT') = true"))
      << s.sql;
}

// Terms follow the caller's order and a repeated class repeats its term, which leaves the OR's
// result unchanged. An id such as discord_wakeup_1 fails the discord term, since POSITION is above
// 0, and matches the wakeup one.
TEST(RepositoryRowsStatement, PostgresClassGroupKeepsOrderAndRepeats) {
  const std::vector<TaskClass> classes = {TaskClass::kDiscord, TaskClass::kWakeupRitual,
                                          TaskClass::kDiscord};
  EXPECT_EQ(postgres::task_class_having_predicate(classes),
            "((MAX(task_id) LIKE 'discord\\_%' AND POSITION('wakeup' IN MAX(task_id)) = 0) OR "
            "(POSITION('wakeup' IN MAX(task_id)) > 0 AND MAX(task_id) NOT LIKE "
            "'real\\_user\\_%') OR (MAX(task_id) LIKE 'discord\\_%' AND POSITION('wakeup' IN "
            "MAX(task_id)) = 0))");
  // The remainder class is spelled out as negations, so a change to another class's pattern has to
  // be carried over here. real_user_web_1 falls in it; a trace with no task id does not.
  const std::vector<TaskClass> other = {TaskClass::kOther};
  EXPECT_EQ(postgres::task_class_having_predicate(other),
            "((MAX(task_id) IS NOT NULL AND MAX(task_id) NOT LIKE 'qa\\_%' AND MAX(task_id) NOT "
            "LIKE 'qa-eval%' AND MAX(task_id) NOT LIKE 'real\\_user\\_discord\\_%' AND "
            "MAX(task_id) NOT LIKE 'real\\_user\\_cli\\_%' AND MAX(task_id) NOT LIKE "
            "'real\\_user\\_api\\_%' AND MAX(task_id) NOT LIKE 'discord\\_%' AND POSITION('wakeup' "
            "IN MAX(task_id)) = 0))");
}

}  // namespace
}  // namespace fenra::store::read_query
