// Goal rows as the relational stores hold them: the text verbatim beside its white-space
// canonical form, the scope word with a cohort id only for a cohort goal, the dimension word,
// the deliberation reference as a compact object, the row hash of the goal as put. A scope or
// dimension word written past the table's checks fails the read of that goal, and of a listing
// that reaches it, with the word named.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "fenra/codecs/row_hashes.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/goal.hpp"
#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::store::test {
namespace {

using records::FederationError;
using records::Goal;
using records::GoalScope;
using records::GoalsFilter;
using records::MetaGoalDimension;
using ::testing::HasSubstr;

// The stored columns of one goal, as text (NULL as none).
struct GoalColumns {
  std::string goal_text;
  std::string goal_text_canonical;
  std::string scope_kind;
  std::optional<std::string> scope_cohort_id;
  std::string meta_dimension;
  std::optional<std::string> meta_deliberation;
  std::string persist_row_hash;
  bool operator==(const GoalColumns&) const = default;
};

template <typename Store>
class GoalRows : public DirectoryOnBackends<Store> {
 protected:
  void SetUp() override {
    DirectoryOnBackends<Store>::SetUp();
    if (this->IsSkipped()) return;
    put(this->dir(), admissible("declarer"));
  }

  static constexpr bool kSqlite = std::is_same_v<Store, SqliteStore>;

  GoalColumns columns(const std::string& goal_id) {
    const std::string select =
        "SELECT goal_text, goal_text_canonical, scope_kind, scope_cohort_id, meta_dimension, " +
        std::string(kSqlite ? "meta_deliberation" : "meta_deliberation::text") +
        ", persist_row_hash FROM " + (kSqlite ? "goals" : "fenralens.goals") +
        " WHERE goal_id = " + (kSqlite ? "'" + goal_id + "'" : "'" + goal_id + "'::uuid");
    if constexpr (kSqlite) {
      return this->store_.backend->run_reader_task([&](sqlite::Connection& connection) {
        sqlite::Statement row = connection.prepare_uncached(select);
        EXPECT_TRUE(row.step());
        return GoalColumns{row.column_text(0), row.column_text(1),
                           row.column_text(2), row.column_optional_text(3),
                           row.column_text(4), row.column_optional_text(5),
                           row.column_text(6)};
      });
    } else {
      const postgres::PgResult row = this->store_.scratch->connect().exec(select);
      EXPECT_EQ(row.rows(), 1);
      return GoalColumns{row.text(0, "goal_text"),       row.text(0, "goal_text_canonical"),
                         row.text(0, "scope_kind"),      row.opt_text(0, "scope_cohort_id"),
                         row.text(0, "meta_dimension"),  row.opt_text(0, "meta_deliberation"),
                         row.text(0, "persist_row_hash")};
    }
  }

  void rewrite(const std::string& goal_id, const std::string& assignment) {
    if constexpr (kSqlite) {
      this->store_.backend->run_writer_task([&](sqlite::Connection& writer) {
        writer.prepare_uncached("PRAGMA ignore_check_constraints = ON").run();
        writer
            .prepare_uncached("UPDATE goals SET " + assignment + " WHERE goal_id = '" + goal_id +
                              "'")
            .run();
        writer.prepare_uncached("PRAGMA ignore_check_constraints = OFF").run();
      });
    } else {
      auto connection = this->store_.scratch->connect();
      connection.exec(
          "ALTER TABLE fenralens.goals DROP CONSTRAINT IF EXISTS goals_scope_kind_check, DROP "
          "CONSTRAINT IF EXISTS goals_meta_dimension_check, DROP CONSTRAINT IF EXISTS "
          "goals_scope_cohort_discriminant");
      connection.exec("UPDATE fenralens.goals SET " + assignment + " WHERE goal_id = '" + goal_id +
                      "'::uuid");
    }
  }

  static Goal goal(char n, GoalScope scope, MetaGoalDimension dimension,
                   std::optional<records::DeliberationRef> deliberation = std::nullopt) {
    Goal g;
    g.goal_id = std::string("0190a1b2-c3d4-7e5f-8a6b-00000000000") + n;
    g.declared_by_key_id = "declarer";
    g.declared_at = at("2026-03-01T08:00:00.5Z");
    g.goal_text = " \t keep  the\r\nmesh\fwhole\v\xC2\xA0 ";  // \v and U+00A0 are not ASCII blanks
    g.scope = std::move(scope);
    g.meta_goal_alignment = {dimension, "rationale", std::move(deliberation)};
    return g;
  }
};
TYPED_TEST_SUITE(GoalRows, RelationalBackends);

TYPED_TEST(GoalRows, EachColumnHoldsItsOwnFormOfTheGoal) {
  const Goal cohort = this->goal('1', {GoalScope::Kind::cohort, "c-1"}, MetaGoalDimension::justice,
                                 records::DeliberationRef{"proposal", "p-9"});
  const Goal federation =
      this->goal('2', {GoalScope::Kind::federation, {}}, MetaGoalDimension::sustainability);
  const Goal single =
      this->goal('3', {GoalScope::Kind::single_declarer, {}}, MetaGoalDimension::wonder);
  for (const Goal& g : {cohort, federation, single}) this->dir().put_goal(g);

  const std::string canonical = "keep the mesh whole\v\xC2\xA0";
  struct Case {
    const Goal& goal;
    GoalColumns expected;
  };
  const std::vector<Case> cases = {
      {cohort,
       {cohort.goal_text, canonical, "cohort", "c-1", "justice",
        R"({"artifact_type":"proposal","artifact_id":"p-9"})", codecs::goal_row_hash(cohort)}},
      {federation,
       {federation.goal_text, canonical, "federation", std::nullopt, "sustainability", std::nullopt,
        codecs::goal_row_hash(federation)}},
      {single,
       {single.goal_text, canonical, "single_declarer", std::nullopt, "wonder", std::nullopt,
        codecs::goal_row_hash(single)}},
  };
  for (const Case& c : cases) {
    GoalColumns stored = this->columns(c.goal.goal_id);
    if (!this->kSqlite && stored.meta_deliberation) {
      // jsonb writes its own spacing and member order; compare the members.
      EXPECT_EQ(base::json::parse(*stored.meta_deliberation),
                base::json::parse(*c.expected.meta_deliberation));
      stored.meta_deliberation = c.expected.meta_deliberation;
    }
    EXPECT_EQ(stored, c.expected) << c.goal.goal_id;
    EXPECT_EQ(this->dir().get_goal(c.goal.goal_id), c.goal);
  }
}

TYPED_TEST(GoalRows, AWordOutsideItsClosedSetFailsTheRead) {
  const Goal kept = this->goal('1', {GoalScope::Kind::federation, {}}, MetaGoalDimension::justice);
  const Goal damaged =
      this->goal('2', {GoalScope::Kind::federation, {}}, MetaGoalDimension::justice);
  this->dir().put_goal(kept);
  this->dir().put_goal(damaged);
  struct Case {
    const char* assignment;
    const char* text;
  };
  // Each store words a cohort row without its id, and a deliberation that does not read, in its
  // own way.
  const std::string cohort_without_id =
      this->kSqlite ? "scope_kind=cohort but scope_cohort_id is NULL (schema CHECK bypass?)"
                    : "scope_kind=cohort but scope_cohort_id IS NULL (CHECK bypass?)";
  const std::string deliberation =
      this->kSqlite ? "meta_deliberation: " : "deliberation_ref decode: ";
  const std::vector<Case> cases = {
      {"scope_kind = 'Federation'", "unknown scope_kind: Federation"},
      {"scope_kind = 'federation', meta_dimension = 'beauty'", "unknown meta_dimension: beauty"},
      {"scope_kind = 'cohort', scope_cohort_id = NULL, meta_dimension = 'justice'",
       cohort_without_id.c_str()},
      {"scope_kind = 'federation', meta_deliberation = '{}'", deliberation.c_str()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.assignment);
    this->rewrite(damaged.goal_id, c.assignment);
    for (const std::function<void()>& read :
         std::vector<std::function<void()>>{[&] { (void)this->dir().get_goal(damaged.goal_id); },
                                            [&] { (void)this->dir().list_goals(GoalsFilter{}); }}) {
      const FederationError error = refusal_of(read);
      EXPECT_EQ(error.kind(), FederationError::Kind::Backend);
      EXPECT_THAT(error.what(), HasSubstr(c.text));
    }
    EXPECT_EQ(this->dir().get_goal(kept.goal_id), kept);
  }
}

// SQLite holds the id as text, so a row written past the store may hold one that is no UUID: the
// listing that reaches it fails with the id named; an id in upper case reads back in the lower
// case every goal id takes. (PostgreSQL's uuid column holds nothing else.)
TYPED_TEST(GoalRows, AStoredIdIsReadAsAUuid) {
  if constexpr (!TestFixture::kSqlite) {
    GTEST_SKIP() << "the uuid column admits UUIDs only";
  } else {
    Goal held = this->goal('4', {GoalScope::Kind::federation, {}}, MetaGoalDimension::justice);
    this->dir().put_goal(held);
    const std::string upper = "0190A1B2-C3D4-7E5F-8A6B-000000000004";
    this->rewrite(held.goal_id, "goal_id = '" + upper + "'");
    const auto listed = this->dir().list_goals(GoalsFilter{});
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0], held);

    this->rewrite(upper, "goal_id = 'goal-four'");
    const FederationError error = refusal_of([&] { (void)this->dir().list_goals(GoalsFilter{}); });
    EXPECT_EQ(error.kind(), FederationError::Kind::Backend);
    EXPECT_THAT(error.what(), HasSubstr("goal_id goal-four is not a UUID"));
  }
}

// A deliberation column holding the JSON null (a JSONB null on PostgreSQL, the text on SQLite)
// is a goal without a deliberation, by the lookup and the listing alike.
TYPED_TEST(GoalRows, AJsonNullDeliberationIsNone) {
  const Goal held = this->goal('3', {GoalScope::Kind::federation, {}}, MetaGoalDimension::justice,
                               records::DeliberationRef{"minutes", "m-1"});
  this->dir().put_goal(held);
  this->rewrite(held.goal_id, "meta_deliberation = 'null'");
  Goal expected = held;
  expected.meta_goal_alignment.deliberation_ref = std::nullopt;
  EXPECT_EQ(this->dir().get_goal(held.goal_id), expected);
  const auto listed = this->dir().list_goals(GoalsFilter{});
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], expected);
}

}  // namespace
}  // namespace fenra::store::test
