// The read-query building blocks: exact statement texts and bind lists where callers and the
// server rely on them, and what the visibility predicates let through, run on SQLite tables.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/log.hpp"
#include "fenra/store/postgres/visibility.hpp"
#include "fenra/store/common/read_query/pages.hpp"
#include "fenra/store/common/read_query/read_error.hpp"
#include "fenra/store/common/read_query/scope_predicate.hpp"
#include "fenra/store/common/read_query/score_filter.hpp"
#include "fenra/store/common/read_query/task_class.hpp"
#include "fenra/store/common/read_query/trace_filter.hpp"
#include "fenra/store/common/read_query/trace_pages.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/migrate.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/trace_insert.hpp"

namespace fenra::store::read_query {
namespace {

using V = std::vector<SqlValue>;

// Scopes that every caller may read, including one that is not authenticated. The text has to
// begin with the bare column name, because expectations build the aliased form by writing "(fa."
// directly in front of it.
constexpr std::string_view kBroad = "cohort_scope IN ('species','biosphere','federation')";

// The key is not added to the self ids: caller("k", {}) has a key and still renders the self
// branch as 1=0. Cases that need both name the id twice, as in caller("me", {"me"}).
CallerScope caller(std::string key, std::set<std::string> self, std::set<std::string> family = {},
                   std::set<std::string> community = {}) {
  return CallerScope::of(
      {std::move(key), std::move(self), std::move(family), std::move(community)});
}

// The filter takes the first placeholder numbers and visibility continues from there, so text and
// bind list have to be compared together. A correct text with values in another order would bind
// the wrong columns.
TEST(TraceWhereClause, FilterConditionsThenVisibilityNumberedInOneList) {
  TraceFilter by_name;
  by_name.agent_name = "ada";
  struct Case {
    const char* name;
    TraceFilter filter;
    CallerScope scope;
    std::string sql;
    V values;
  };
  // In the second case "ada" takes ?1. The self ids are given as id2, id1 but sit in a std::set,
  // so they bind as id1, id2 at ?2 and ?3. An empty set renders as 1=0 and uses no number, which
  // is why the family set in the third case starts at ?1.
  const std::vector<Case> cases = {
      {"empty filter, anonymous",
       {},
       CallerScope::unauthenticated(),
       "WHERE (" + std::string(kBroad) + ")",
       {}},
      {"agent name, two self ids",
       by_name,
       caller("k", {"id2", "id1"}),
       "WHERE agent_name = ?1 AND (" + std::string(kBroad) +
           " OR (cohort_scope = 'self' AND cohort_target_id IN (?2,?3)) OR (cohort_scope = "
           "'family' AND 1=0) OR (cohort_scope IN ('community','affiliations') AND 1=0))",
       {std::string("ada"), std::string("id1"), std::string("id2")}},
      {"family and community sets",
       {},
       caller("k", {}, {"f1"}, {"c1", "c2"}),
       "WHERE (" + std::string(kBroad) +
           " OR (cohort_scope = 'self' AND 1=0) OR (cohort_scope = 'family' AND cohort_target_id "
           "IN (?1)) OR (cohort_scope IN ('community','affiliations') AND cohort_target_id IN "
           "(?2,?3)))",
       {std::string("f1"), std::string("c1"), std::string("c2")}},
  };
  for (const Case& c : cases) {
    // Names the case in a failure message, since all cases share the same expectation lines.
    SCOPED_TRACE(c.name);
    const SqlClause clause = trace_where_clause(c.filter, c.scope);
    EXPECT_EQ(clause.sql, c.sql);
    EXPECT_EQ(clause.values, c.values);
  }
}

// Sets each filter field the statement knows, so adding, dropping or moving a condition changes
// the text, the numbering and the bind list at once.
TEST(TraceFilterSql, EveryFieldInTableOrderWithItsStoredForm) {
  TraceFilter f;
  f.cognitive_state = "work";
  f.schema_version = "2.7.0";
  // False is a real filter value, distinct from an unset field: it must still produce a condition,
  // bound as the integer 0.
  f.signature_verified = false;
  f.trace_level = records::TraceLevel::FullTraces;
  f.deployment_type = "t";
  f.deployment_domain = "d";
  f.agent_name = "n";
  f.agent_id_hash = "h";
  // Both windows start at the same instant on purpose. It binds as 00:00:00.500+00:00 for ts but
  // as 00:00:00.500000Z for admitted_at, so mixing up the two text forms fails the test.
  f.admitted_window = TimeWindow{base::parse_rfc3339("2025-01-01T00:00:00.5Z"),
                                 base::parse_rfc3339("2025-01-02T00:00:00Z")};
  // The end lies one microsecond past the second, which makes the ts form widen from three
  // fraction digits to six. The admitted_at form has six digits even for a whole second.
  f.time_window = TimeWindow{base::parse_rfc3339("2025-01-01T00:00:00.5Z"),
                             base::parse_rfc3339("2025-01-02T00:00:00.000001Z")};
  const SqlClause clause = trace_filter_sql(f);
  EXPECT_EQ(clause.sql,
            "WHERE ts >= ?1 AND ts < ?2 AND admitted_at >= ?3 AND admitted_at < ?4 AND "
            "agent_id_hash = ?5 AND agent_name = ?6 AND deployment_domain = ?7 AND "
            "deployment_type = ?8 AND trace_level = ?9 AND signature_verified = ?10 AND "
            "schema_version = ?11 AND cognitive_state = ?12");
  const V expected = {std::string("2025-01-01T00:00:00.500+00:00"),
                      std::string("2025-01-02T00:00:00.000001+00:00"),
                      std::string("2025-01-01T00:00:00.500000Z"),
                      std::string("2025-01-02T00:00:00.000000Z"),
                      std::string("h"),
                      std::string("n"),
                      std::string("d"),
                      std::string("t"),
                      std::string("full_traces"),
                      std::int64_t{0},
                      std::string("2.7.0"),
                      std::string("work")};
  EXPECT_EQ(clause.values, expected);
  // With no conditions the clause is wholly empty, without a dangling WHERE. That differs from
  // trace_where_clause, where an empty filter still yields the visibility condition.
  EXPECT_EQ(trace_filter_sql({}), SqlClause{});
}

TEST(NumberPlaceholders, NumbersFromTheOffsetAndCopiesEverythingElse) {
  // The offset counts parameters already bound, so with 5 in use the first mark becomes ?6.
  EXPECT_EQ(number_placeholders("a IN (?,?)", 5), "a IN (?6,?7)");
  // Multi-byte characters around the marks have to come through unchanged.
  EXPECT_EQ(number_placeholders("é = ? AND ü = ?", 0), "é = ?1 AND ü = ?2");
  EXPECT_EQ(number_placeholders("no marks", 3), "no marks");
}

TEST(RenumberPlaceholders, ShiftsOnlyDollarDigits) {
  // The digits after the dollar sign are read as one number, so $12 becomes $15 and not $42. A
  // dollar sign followed by a quote or a letter is no placeholder and stays as it is.
  EXPECT_EQ(renumber_placeholders("a = $1 AND b = ANY($12) AND c = '$' AND d = $x", 3),
            "a = $4 AND b = ANY($15) AND c = '$' AND d = $x");
  EXPECT_EQ(renumber_placeholders("a = $1", 0), "a = $1");
}

// An underscore matches any single character in LIKE, so patterns containing one escape it and
// declare the escape character; 'qa-eval%' has none and needs no ESCAPE. The outer parentheses
// keep the OR together when the text is joined to other conditions.
TEST(TaskClassHaving, EachClassParenthesisedInOrder) {
  const std::vector<TaskClass> classes = {TaskClass::kRealUserCli, TaskClass::kQaEval};
  EXPECT_EQ(task_class_having(classes),
            "((MAX(task_id) LIKE 'real\\_user\\_cli\\_%' ESCAPE '\\') OR (MAX(task_id) LIKE "
            "'qa\\_%' ESCAPE '\\' OR MAX(task_id) LIKE 'qa-eval%'))");
}

// The PostgreSQL rendering, behind the parameters a read has bound.
TEST(ScopeFilterParams, PostgresTextsAndParameterNumbering) {
  // target and dimension are set together or not at all in these cases; setting them selects the
  // attestation form of the predicate. offset is the number of parameters the surrounding read has
  // already bound.
  struct Case {
    const char* name;
    CallerScope scope;
    std::optional<std::string_view> target, dimension;
    std::string_view scope_column, key_column;
    std::size_t offset;
    std::string sql;
    std::size_t params;
  };
  // Empty sets use up no number: with offset 2, one self key and one community get $3 and $4,
  // although the empty family set stands between them. In the attestation form the caller's own
  // key is bound even when the self set is empty, so offset 1 gives it $2 and the family set $3.
  // The number 17 is the length of 'config:admission:' and of 'config:transport:', and the length
  // test demands something after the colon. The proposal branch appears only in the case with a
  // self key.
  const std::vector<Case> cases = {
      {"anonymous",
       CallerScope::unauthenticated(),
       {},
       {},
       "cohort_scope",
       "cohort_target_id",
       4,
       "(" + std::string(kBroad) + ")",
       0},
      {"all sets empty",
       caller("k", {}),
       {},
       {},
       "cohort_scope",
       "cohort_target_id",
       2,
       "(" + std::string(kBroad) +
           " OR (cohort_scope = 'self' AND 1=0) OR (cohort_scope = 'family' AND 1=0) OR "
           "(cohort_scope IN ('community','affiliations') AND 1=0))",
       0},
      {"one self key, one community",
       caller("k", {"s"}, {}, {"c"}),
       {},
       {},
       "cohort_scope",
       "cohort_target_id",
       2,
       "(" + std::string(kBroad) +
           " OR (cohort_scope = 'self' AND cohort_target_id = ANY($3)) OR (cohort_scope = "
           "'family' AND 1=0) OR (cohort_scope IN ('community','affiliations') AND "
           "cohort_target_id = ANY($4)))",
       2},
      {"attestations, empty self set", caller("own", {}, {"f"}), "cohort_target", "dimension",
       "cohort_scope", "attested_key_id", 1,
       "(cohort_scope IN ('species','biosphere','federation') OR ((cohort_scope = 'self' AND "
       "1=0) AND (attested_key_id = $2 OR dimension IS NULL OR NOT (dimension = "
       "'config:admission' OR (substr(dimension, 1, 17) = 'config:admission:' AND "
       "length(dimension) > 17) OR dimension = 'config:transport' OR (substr(dimension, 1, 17) = "
       "'config:transport:' AND length(dimension) > 17)))) OR (cohort_scope = 'family' AND "
       "cohort_target = ANY($3)) OR (cohort_scope IN ('community','affiliations') AND 1=0))",
       2},
      {"scores projection with a proposal branch", caller("own", {"s"}), "fa.cohort_target",
       "fa.dimension", "fa.cohort_scope", "fa.attested_key_id", 0,
       "(fa.cohort_scope IN ('species','biosphere','federation') OR ((fa.cohort_scope = 'self' "
       "AND fa.attested_key_id = ANY($1)) AND (fa.attested_key_id = $2 OR fa.dimension IS NULL "
       "OR NOT (fa.dimension = 'config:admission' OR (substr(fa.dimension, 1, 17) = "
       "'config:admission:' AND length(fa.dimension) > 17) OR fa.dimension = 'config:transport' "
       "OR (substr(fa.dimension, 1, 17) = 'config:transport:' AND length(fa.dimension) > 17)))) "
       "OR (fa.cohort_scope = 'family' AND 1=0) OR (fa.cohort_scope IN "
       "('community','affiliations') AND 1=0) OR (fa.cohort_scope IN ('family','community') AND "
       "fa.dimension = 'membership:proposal:v1' AND EXISTS (SELECT 1 FROM "
       "fenralens.attestation_subjects ms WHERE ms.attestation_id = fa.attestation_id AND "
       "ms.subject_key_id = ANY($3))))",
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a target column, key_column is compared with all three sets. With one, it serves the
    // self branch only, and family and community are compared with the target column.
    const postgres::PgPredicate p = postgres::scope_filter_params(
        c.scope, c.scope_column, c.key_column, c.target, c.dimension, c.offset);
    EXPECT_EQ(p.sql, c.sql);
    // Only the number of parameters is checked here; a mismatch with the highest placeholder would
    // make the statement fail on the server.
    EXPECT_EQ(p.params.size(), c.params);
  }
}

// A whole set travels as one PostgreSQL array literal, so the number of parameters does not grow
// with the set. Elements are quoted, and a quote or backslash inside one gets a backslash in
// front; otherwise such a key would break the literal or change its meaning.
TEST(ScopeFilterParams, SetsBindAsOneQuotedArrayInByteOrder) {
  const postgres::PgPredicate p = postgres::scope_filter_params(
      caller("k", {"b\"q", "a\\z", "A"}), "cohort_scope", "cohort_target_id", {}, {}, 0);
  ASSERT_EQ(p.params.size(), 1u);
  // Byte order puts "A" (0x41) before the lower-case letters.
  EXPECT_EQ(std::string(p.params[0].data()), R"({"A","a\\z","b\"q"})");
}

TEST(TierFilterParams, BindsTheCallersKeyOnlyWhenAuthenticated) {
  // An anonymous caller has no key to compare, so the author branch is left out and the offset of
  // 7 has no effect on the text.
  const postgres::PgPredicate anonymous =
      postgres::tier_filter_params(CallerScope::unauthenticated(), "tier", "attesting_key_id", 7);
  EXPECT_EQ(anonymous.sql, "(tier <> 'local')");
  EXPECT_TRUE(anonymous.params.empty());
  const postgres::PgPredicate own =
      postgres::tier_filter_params(caller("me", {}), "tier", "attesting_key_id", 7);
  EXPECT_EQ(own.sql, "(tier <> 'local' OR attesting_key_id = $8)");
  ASSERT_EQ(own.params.size(), 1u);
  EXPECT_EQ(std::string(own.params[0].data()), "me");

  // The SQLite counterpart takes the key itself instead of a scope, and numbers with a question
  // mark: offset 2 gives ?3.
  const SqlClause sqlite = tier_visibility_sql("me", "fa.tier", "fa.attesting_key_id", 2);
  EXPECT_EQ(sqlite.sql, "(fa.tier <> 'local' OR fa.attesting_key_id = ?3)");
  EXPECT_EQ(sqlite.values, V{std::string("me")});
}

// The SQLite conditions of the score reads: one per filter field in a fixed order, OR inside a
// field, the two visibility gates last, every value bound and numbered in one list.
TEST(ScoreFilterConditions, SqliteTextsAndValuesPerField) {
  using records::AttestationFilter;
  using FV = std::vector<FilterValue>;
  // Expected when a filter leaves the tier unset: the default narrows to this tier and does not
  // mean all tiers.
  const std::string federation = "fa.tier = 'federation'";
  const std::string broad = "(fa." + std::string(kBroad) + ")";
  // The tier gate of an anonymous caller, who has no key and so no branch for rows of their own.
  const std::string no_local = "(fa.tier <> 'local')";
  const base::Instant t1 = base::parse_rfc3339("2026-03-01T10:00:00Z");
  const base::Instant t2 = base::parse_rfc3339("2026-03-02T10:00:00.25Z");
  struct Case {
    const char* name;
    AttestationFilter filter;
    std::vector<std::string> conditions;
    FV values;
  };
  // Builds a filter inside the braced case list, starting each from the defaults, so that a case
  // shows only the fields it changes.
  const auto with = [](auto set) {
    AttestationFilter filter;
    set(filter);
    return filter;
  };
  const std::vector<Case> cases = {
      {"an empty filter", {}, {federation, broad, no_local}, {}},
      {"prefixes: a range where a successor exists, else the character count",
       with([](AttestationFilter& f) {
         // A prefix becomes a range when raising its last byte leaves valid text: "ab" gives from
         // "ab" up to but excluding "ac", and C3 A9 gives C3 AA. Raising 7F or a final BF would
         // not be valid UTF-8, so those compare a leading substring. The length counts characters,
         // not bytes: C3 A9 7F is three bytes but uses length 2.
         f.dimension_prefixes = {"ab", "a\x7f", "\xc3\xa9\x7f", "\xef\xbf\xbf", "", "\xc3\xa9"};
       }),
       {"((s.dimension >= ?1 AND s.dimension < ?2) OR substr(s.dimension, 1, 2) = ?3 OR "
        "substr(s.dimension, 1, 2) = ?4 OR substr(s.dimension, 1, 1) = ?5 OR "
        "substr(s.dimension, 1, 0) = ?6 OR (s.dimension >= ?7 AND s.dimension < ?8))",
        federation, broad, no_local},
       {std::string("ab"), std::string("ac"), std::string("a\x7f"), std::string("\xc3\xa9\x7f"),
        std::string("\xef\xbf\xbf"), std::string(), std::string("\xc3\xa9"),
        std::string("\xc3\xaa")}},
      {"the single key id merged first, repeats dropped",
       with([](AttestationFilter& f) {
         // The merged list is k1, k2, k1, and the second k1 is dropped, which leaves ?1 and ?2.
         // The repeated "n" likewise binds once, as ?3.
         f.attesting_key_id = "k1";
         f.attesting_key_ids = {"k2", "k1"};
         f.attested_key_ids = {"n", "n"};
       }),
       {"fa.attesting_key_id IN (?1, ?2)", "fa.attested_key_id IN (?3)", federation, broad,
        no_local},
       {std::string("k1"), std::string("k2"), std::string("n")}},
      {"valid_at binds once and is read twice; pqc false wants the missing signature",
       with([&](AttestationFilter& f) {
         // The start is inclusive and the expiry exclusive, so a row expiring exactly at t2 no
         // longer counts, while a row with no expiry stays valid. Reusing ?1 keeps the value list
         // one entry long.
         f.valid_at = t2;
         f.pqc_completed = false;
       }),
       {"fa.pqc_completed_at IS NULL",
        "(fa.asserted_at <= ?1 AND (fa.expires_at IS NULL OR fa.expires_at > ?1))", federation,
        broad, no_local},
       {t2}},
      {"every other field in its order",
       with([&](AttestationFilter& f) {
         // Asking for a scope does not lift the visibility gate. Both conditions stay in the list,
         // so an anonymous caller filtering on family matches no row.
         f.cohort_scope = "family";
         // This list is written with no space after the comma, unlike the merged attesting_key_ids
         // list. The texts are compared exactly, so the difference matters here.
         f.attester_filter = records::attester_filter::Explicit{{"a", "b"}};
         // Replaces the default federation condition but leaves the tier gate in place, so the two
         // together exclude every row for an anonymous caller.
         f.tier = records::TierFilter::Local;
         f.window = std::pair(t1, t2);
         // The expected condition tests for a weight first: a row without one does not meet a
         // floor.
         f.confidence_floor = 0.5;
         f.pqc_completed = true;
         f.attestation_type = "scores";
         f.dimension_exact = "trust:x:v1";
         f.subject_key_id = "s";
       }),
       {"s.subject_key_id = ?1", "s.dimension = ?2", "fa.attestation_type = ?3",
        "fa.pqc_completed_at IS NOT NULL", "(fa.weight IS NOT NULL AND fa.weight >= ?4)",
        "(fa.asserted_at >= ?5 AND fa.asserted_at < ?6)", "fa.tier = 'local'",
        "fa.attesting_key_id IN (?7,?8)", "fa.cohort_scope = ?9", broad, no_local},
       {std::string("s"), std::string("trust:x:v1"), std::string("scores"), 0.5, t1, t2,
        std::string("a"), std::string("b"), std::string("family")}},
      {"tier Any sets no tier condition; an explicit empty attester list matches nothing",
       with([](AttestationFilter& f) {
         // Any has to be chosen explicitly, since leaving the tier unset yields the federation
         // condition.
         f.tier = records::TierFilter::Any;
         // An empty list must become a false condition. Dropping it instead would widen the read
         // to all attesters.
         f.attester_filter = records::attester_filter::Explicit{{}};
       }),
       {"0 = 1", broad, no_local},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScoreConditions got =
        score_filter_conditions(PlaceholderStyle::kSqlite, c.filter, CallerScope::unauthenticated());
    EXPECT_EQ(got.conditions(), c.conditions);
    EXPECT_EQ(got.values(), c.values);
  }

  // A known caller: the gates are numbered after the filter's values, and local rows are shown
  // to their own author only.
  AttestationFilter filter;
  filter.subject_key_id = "subj";
  // The colon is followed by the semicolon in ASCII, so "trace:" ends its range at "trace;". The
  // two prefixes take ?2 to ?5 and push the confidence floor to ?6.
  filter.dimension_prefixes = {"trace:", "ab"};
  filter.confidence_floor = 0.25;
  const ScoreConditions got =
      score_filter_conditions(PlaceholderStyle::kSqlite, filter, caller("me", {"me"}));
  // Stops the test before the fixed positions below are read from a list that is too short.
  ASSERT_GE(got.conditions().size(), 5u);
  EXPECT_EQ(std::vector(got.conditions().begin(), got.conditions().begin() + 4),
            (std::vector<std::string>{
                "s.subject_key_id = ?1",
                "((s.dimension >= ?2 AND s.dimension < ?3) OR (s.dimension >= ?4 AND "
                "s.dimension < ?5))",
                "(fa.weight IS NOT NULL AND fa.weight >= ?6)", federation}));
  EXPECT_EQ(std::vector(got.values().begin(), got.values().begin() + 6),
            (FV{std::string("subj"), std::string("trace:"), std::string("trace;"),
                std::string("ab"), std::string("ac"), 0.25}));
  // The filter's values use ?1 to ?6, so the scope gate must start at ?7. Its full text is not
  // pinned here.
  EXPECT_NE(got.conditions()[4].find("?7"), std::string::npos) << got.conditions()[4];
  // The tier gate comes last and binds one value, the caller's key, so its number equals the size
  // of the whole value list.
  EXPECT_EQ(got.conditions().back(), "(fa.tier <> 'local' OR fa.attesting_key_id = ?" +
                                         std::to_string(got.values().size()) + ")");
  EXPECT_EQ(got.values().back(), FilterValue(std::string("me")));
}

// What the attestation form of the predicate lets through, on a small attestation table.
class AttestationVisibility : public ::testing::Test {
 protected:
  // Rows come in near pairs, so that each rule has a counterexample. 'config:admissionx' shares
  // its letters with a configuration dimension but lacks the colon, and the two proposals differ
  // only in their subject.
  void SetUp() override {
    db_.execute_batch(
        "CREATE TABLE federation_attestations (attestation_id TEXT, cohort_scope TEXT, "
        "attested_key_id TEXT, cohort_target TEXT, dimension TEXT);"
        "CREATE TABLE attestation_subjects (attestation_id TEXT, subject_key_id TEXT);"
        "INSERT INTO federation_attestations VALUES"
        " ('cfg-long', 'self', 'owner', NULL, 'config:admission:rate'),"
        " ('cfg-bare', 'self', 'owner', NULL, 'config:transport'),"
        " ('cfg-prefix', 'self', 'owner', NULL, 'config:admissionx'),"
        " ('plain-self', 'self', 'owner', NULL, 'skill'),"
        " ('proposal', 'family', 'x', 'fam-1', 'membership:proposal:v1'),"
        " ('other-proposal', 'family', 'x', 'fam-1', 'membership:proposal:v1'),"
        " ('family-row', 'family', 'x', 'fam-1', 'skill'),"
        " ('public', 'species', 'x', NULL, 'skill');"
        "INSERT INTO attestation_subjects VALUES ('proposal', 'joiner'),"
        " ('other-proposal', 'someone');");
  }
  // Runs the predicate as the whole WHERE condition, hence offset 0. The result is sorted by id,
  // so expected lists must be in alphabetical order.
  std::vector<std::string> visible(const CallerScope& scope) {
    const SqlClause where = scope_visibility_sql(scope, "cohort_scope", "attested_key_id",
                                                 "cohort_target", "dimension", 0);
    sqlite::Statement s =
        db_.prepare_uncached("SELECT attestation_id FROM federation_attestations WHERE " +
                             where.sql + " ORDER BY attestation_id");
    for (std::size_t i = 0; i < where.values.size(); ++i) {
      // SQLite numbers parameters from 1. The predicate is expected to bind text only; std::get
      // throws if a value of another type ever appears.
      s.bind(static_cast<int>(i + 1), std::get<std::string>(where.values[i]));
    }
    std::vector<std::string> out;
    while (s.step()) out.push_back(s.column_text(0));
    return out;
  }
  // An in-memory database that lasts as long as the fixture object. GoogleTest creates a new one
  // for each test, so no rows carry over.
  sqlite::Connection db_ = sqlite::Connection::open(":memory:", sqlite::kWriterOpenFlags);
};

TEST_F(AttestationVisibility, ConfigDimensionsAndProposalsFollowTheirOwnRules) {
  using L = std::vector<std::string>;
  struct Case {
    const char* name;
    CallerScope scope;
    L rows;
  };
  // The joiner sees one proposal through its subject row, but neither the other proposal nor
  // 'family-row'. The family member needs no subject row, because cohort_target matches fam-1 for
  // all three.
  const std::vector<Case> cases = {
      {"anonymous", CallerScope::unauthenticated(), L{"public"}},
      {"the owner itself", caller("owner", {"owner"}),
       L{"cfg-bare", "cfg-long", "cfg-prefix", "plain-self", "public"}},
      // Another occurrence holding the owner key among its self ids: configuration dimensions
      // stay hidden, a dimension merely starting with the same letters does not.
      {"another holder of the owner key", caller("device-2", {"owner"}),
       L{"cfg-prefix", "plain-self", "public"}},
      {"a subject of the proposal, outside the family", caller("joiner", {"joiner"}),
       L{"proposal", "public"}},
      {"a family member", caller("m", {"m"}, {"fam-1"}),
       L{"family-row", "other-proposal", "proposal", "public"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(visible(c.scope), c.rows) << c.name;
  }
}

TEST(TaskClassFromTaskId, FirstMatchWins) {
  struct Case {
    const char* id;
    TaskClass expected;
  };
  // Several ids fit two rules and fix the order: qa_ and real_user_ win over wakeup, and wakeup
  // wins over discord_. Matching respects case, and the underscore is literal, so "qaX1" is no QA
  // id. The LIKE patterns of task_class_having escape their underscores to the same effect.
  const Case cases[] = {
      {"qa_wakeup_1", TaskClass::kQaEval},
      {"qa-eval-7", TaskClass::kQaEval},
      {"discord_wakeup", TaskClass::kWakeupRitual},
      {"discord_1", TaskClass::kDiscord},
      {"real_user_discord_1", TaskClass::kRealUserDiscord},
      {"real_user_cli_1", TaskClass::kRealUserCli},
      {"real_user_api_1", TaskClass::kRealUserApi},
      {"real_user_api_wakeup", TaskClass::kRealUserApi},
      {"morning_wakeup", TaskClass::kWakeupRitual},
      {"Discord_1", TaskClass::kOther},
      {"discord", TaskClass::kOther},
      {"qa", TaskClass::kOther},
      {"qaX1", TaskClass::kOther},
      {"", TaskClass::kOther},
  };
  for (const Case& c : cases) EXPECT_EQ(task_class_from_task_id(c.id), c.expected) << c.id;
}

TEST(TracePageJson, SummaryCarriesItsLevelAndPagesAlwaysCarryTheCursorMember) {
  TraceSummary s;
  s.trace_level = records::TraceLevel::Detailed;
  s.trace_id = "t";
  s.thought_id = "th";
  s.agent_id_hash = "h";
  s.started_at = base::parse_rfc3339("2025-01-01T00:00:00Z");
  // A half second is written with three digits, as .500Z, while a whole second is written without
  // a fraction.
  s.completed_at = base::parse_rfc3339("2025-01-01T00:00:01.5Z");
  s.schema_version = "2.7.0";
  s.thought_depth = 2;
  s.cost_usd = 0.5;
  const std::string json = write_json(s);
  // No signing key and no admission time: both members are left out, while task_id is null.
  EXPECT_EQ(json.rfind(R"({"trace_id":"t","thought_id":"th","task_id":null,)", 0), 0u) << json;
  EXPECT_NE(json.find(R"("completed_at":"2025-01-01T00:00:01.500Z","trace_level":"detailed",)"
                      R"("schema_version":"2.7.0",)"),
            std::string::npos)
      << json;
  // The closing brace right after completed_at shows that the two times also stand in an object of
  // their own, apart from the completed_at that precedes trace_level.
  EXPECT_NE(
      json.find(R"("started_at":"2025-01-01T00:00:00Z","completed_at":"2025-01-01T00:00:01.500Z")"),
      std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("llm_calls":null,"tokens_total":null,"cost_usd":0.5})"), std::string::npos)
      << json;

  // The cursor member is written as null on a page without a successor, so a client can read it
  // without first testing whether it exists.
  EXPECT_EQ(write_json(TraceListPage{}), R"({"items":[],"next_cursor":null})");
  TaskListPage tasks;
  tasks.items.push_back(
      {"qa_1", std::nullopt, TaskClass::kQaEval, s.started_at, s.completed_at, {}});
  // cursor_v1 supplies the version string; the caller passes only the sort position, a start time
  // and the id that breaks ties.
  tasks.next_cursor = cursor_v1<TaskCursor>(s.started_at, "qa_1");
  EXPECT_EQ(write_json(tasks),
            R"({"items":[{"task_id":"qa_1","initial_observation":null,"task_class":"qa_eval",)"
            R"("earliest_at":"2025-01-01T00:00:00Z","latest_at":"2025-01-01T00:00:01.500Z",)"
            R"("traces":[]}],"next_cursor":{"version":"v1","last_earliest_at":)"
            R"("2025-01-01T00:00:00Z","last_task_id":"qa_1"}})");
}

TEST(TracePageRequest, LimitIsCheckedBeforeTheCursorVersion) {
  // Paired with limit 0 below, this cursor makes a request wrong in two ways, and the error that
  // comes back shows which check ran first.
  const std::optional<TraceCursor> v2 = TraceCursor{"v2", {}, "t"};
  struct Case {
    std::uint64_t limit;
    std::optional<TraceCursor> cursor;
    std::optional<ReadError::Kind> kind;
    const char* text;
  };
  // Both ends of the range are allowed: limit 1 gets as far as the cursor check, and 10000 with a
  // v1 cursor passes entirely.
  const Case cases[] = {
      {0, v2, ReadError::Kind::kInvalidArgument, "limit must be in 1..=10000, got 0"},
      {10001, std::nullopt, ReadError::Kind::kInvalidArgument,
       "limit must be in 1..=10000, got 10001"},
      {1, v2, ReadError::Kind::kInvalidCursor, "cursor version v2 not supported (expected v1)"},
      {10000, TraceCursor{"v1", {}, "t"}, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    try {
      check_trace_page_request(c.limit, c.cursor);
      // Reached only when nothing was thrown, so a case that expects an error fails here.
      EXPECT_FALSE(c.kind);
    } catch (const ReadError& e) {
      // Guards the dereference of kind in the next line when an error was not expected.
      ASSERT_TRUE(c.kind);
      EXPECT_EQ(e.kind(), *c.kind);
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}

// The trace statements run on a migrated SQLite store.
class SqliteTraceStatements : public ::testing::Test {
 protected:
  void SetUp() override {
    // Lives until SetUp returns, so it covers the migrations but not the statements a test runs
    // later.
    base::log::Capture quiet;
    sqlite::run_sqlite_migrations(db_);
  }
  // Adds one event, not one trace: calling it again with the same trace id extends that trace. The
  // default scope is visible to anonymous callers; a family row also needs a target to be matched
  // against the caller's sets.
  void add(std::string trace, std::string ts, std::string scope = "federation",
           std::optional<std::string> name = std::nullopt,
           std::optional<std::string> target = std::nullopt) {
    records::TraceEventRow row;
    row.trace_id = std::move(trace);
    row.thought_id = "th-" + row.trace_id;
    row.event_type = records::ReasoningEventType::ThoughtStart;
    row.ts = base::parse_rfc3339(ts);
    row.agent_id_hash = "agent";
    row.agent_name = std::move(name);
    row.signature = "s";
    row.signing_key_id = "k";
    row.schema_version = "2.7.0";
    row.cohort_scope = std::move(scope);
    row.cohort_target_id = std::move(target);
    sqlite::insert_trace_events(db_, std::vector{row});
  }
  sqlite::Statement prepare(const SqlClause& clause) {
    sqlite::Statement s = db_.prepare_uncached(clause.sql);
    for (std::size_t i = 0; i < clause.values.size(); ++i) {
      // The visit passes each value to bind with its real type, so integers and reals are not
      // turned into text. Indexes start at 1, matching the ?1 numbering of the clause.
      std::visit([&](const auto& v) { s.bind(static_cast<int>(i + 1), v); }, clause.values[i]);
    }
    return s;
  }
  std::int64_t scalar(const SqlClause& clause) {
    sqlite::Statement s = prepare(clause);
    // ASSERT_TRUE cannot be used here, because it returns without a value and this function
    // returns one.
    EXPECT_TRUE(s.step());
    return s.column_int64(0);
  }
  // The trace ids of one page and the cursor after it.
  std::pair<std::vector<std::string>, std::optional<TraceCursor>> page(
      const std::optional<TraceCursor>& cursor, std::uint64_t limit) {
    sqlite::Statement s =
        prepare(list_trace_summaries_statement({}, CallerScope::unauthenticated(), cursor, limit));
    std::vector<std::string> ids;
    std::vector<TraceSummary> items;
    while (s.step()) {
      TraceSummary item;
      item.trace_id = s.column_text(0);
      // Columns are read by position: 0 is the trace id and 8 the start time. A change to the
      // select list of list_trace_summaries_statement has to be followed here.
      item.started_at = base::parse_rfc3339(s.column_text(8));
      ids.push_back(item.trace_id);
      items.push_back(item);
    }
    // Only the id and start time were filled in, which is what the next cursor is made from. A
    // page holding as many items as the limit yields a cursor; a shorter one yields none.
    return {ids, next_trace_cursor(items, limit)};
  }
  sqlite::Connection db_ = sqlite::Connection::open(":memory:", sqlite::kWriterOpenFlags);
};

TEST_F(SqliteTraceStatements, CountsSeeOnlyVisibleTracesAndDistinctNames) {
  add("t1", "2025-01-01T00:00:00Z", "species", "a");
  add("t1", "2025-01-01T00:00:01Z", "species", "b");
  add("t2", "2025-01-01T00:00:02Z", "federation", "a");
  add("t3", "2025-01-01T00:00:03Z", "family", "c", "fam");
  const CallerScope anonymous = CallerScope::unauthenticated();
  // t1 has two events but counts once, and t3 is hidden by its family scope, which leaves t1 and
  // t2.
  EXPECT_EQ(scalar(count_traces_statement({}, anonymous)), 2);
  EXPECT_EQ(scalar(count_traces_statement({}, caller("k", {}, {"fam"}))), 3);
  // The count is distinct names minus one, not the number of switches: a, b, a has two names and
  // gives 1, although the name changes twice. The name "c" belongs to a hidden row and does not
  // count.
  EXPECT_EQ(scalar(count_identity_changes_statement({}, anonymous)), 1);  // a, b, a
  TraceFilter only_t3;
  // No row carries this name, so the count runs over nothing and must come out as 0, not as -1.
  only_t3.agent_name = "nobody";
  EXPECT_EQ(scalar(count_identity_changes_statement(only_t3, anonymous)), 0);
}

TEST_F(SqliteTraceStatements, KeysetPagesNewestFirstWithTiesByTraceId) {
  add("a", "2025-01-01T00:00:00Z");
  add("b", "2025-01-01T00:00:05Z");
  add("c", "2025-01-01T00:00:05Z");  // same start as b: c comes first
  auto [first, cursor] = page(std::nullopt, 2);
  EXPECT_EQ(first, (std::vector<std::string>{"c", "b"}));
  ASSERT_TRUE(cursor);
  EXPECT_EQ(cursor->last_trace_id, "b");
  auto [second, after] = page(cursor, 2);
  EXPECT_EQ(second, (std::vector<std::string>{"a"}));
  // One row against a limit of 2 means the listing is finished.
  EXPECT_FALSE(after);
  // A cursor between the tied traces continues with the smaller id.
  auto [tail, end] = page(TraceCursor{"v1", base::parse_rfc3339("2025-01-01T00:00:05Z"), "c"}, 1);
  // The cursor compares start time and id together. On the time alone, b would be skipped, because
  // it starts at the same second as the c already delivered.
  EXPECT_EQ(tail, (std::vector<std::string>{"b"}));
  // The page is full at limit 1, so a cursor follows, and trace a is indeed still to come.
  EXPECT_TRUE(end);
}

}  // namespace
}  // namespace fenra::store::read_query
