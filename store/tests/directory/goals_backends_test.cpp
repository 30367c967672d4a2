// Goals on the three directory backends: a goal is stored once under its id, read back as put,
// a repeat of the first put succeeds (also after retirement) while other content under the id is
// the conflict, racing puts leave one row, listings filter and order alike, and retiring keeps
// the first instant. Bad input is refused with its text and stores nothing.

#include <atomic>
#include <cctype>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fenra/records/goal.hpp"
#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::store::test {
namespace {

using records::DeliberationRef;
using records::FederationError;
using records::Goal;
using records::GoalScope;
using records::GoalsFilter;
using records::MetaGoalDimension;
using ::testing::HasSubstr;

// Puts, reads, lists and retires goals through the directory interface, with the same expectations
// for each backend. The helpers build goals that differ by number, and the tests compare whole
// Goal values or ordered id lists, so a lost field or a wrong order shows up. Declarers have to be
// registered before their goals, which the fixture does, because a goal from an unknown declarer
// is refused. Refusals are caught and turned into values whose token and text are checked, and the
// last test calls one directory from several threads at once.
std::string goal_id(int n) {
  std::string tail = std::to_string(n);
  return "0190a1b2-c3d4-7e5f-8a6b-" + std::string(12 - tail.size(), '0') + tail;
}

// Instants in whole microseconds: what every store keeps.
Goal goal(int n, std::string declarer, std::string_view declared_at,
          GoalScope scope = {GoalScope::Kind::single_declarer, {}},
          MetaGoalDimension dimension = MetaGoalDimension::coherence) {
  // The text mixes leading, trailing and repeated blanks with a tab and a newline, so an exact
  // read-back shows that it is not normalised.
  Goal g;
  g.goal_id = goal_id(n);
  g.declared_by_key_id = std::move(declarer);
  g.declared_at = at(declared_at);
  g.goal_text = "  keep\tthe  mesh\nwhole ";
  g.scope = std::move(scope);
  g.meta_goal_alignment = {dimension, "because " + std::to_string(n), std::nullopt};
  return g;
}

// Keeps the order of the listing, so comparing the result checks the ordering as well as the
// membership.
std::vector<std::string> ids(const std::vector<Goal>& goals) {
  std::vector<std::string> out;
  for (const Goal& g : goals) out.push_back(g.goal_id);
  return out;
}

// Sets no other condition, so tests use it to see each stored goal, retired ones included.
GoalsFilter all() {
  GoalsFilter f;
  f.include_retired = true;
  return f;
}

// The refusal `put` throws, or a failure of the test when it succeeds.
FederationError refusal(const std::function<void()>& call) {
  // Other exception types are not caught here and fail the test by themselves.
  try {
    call();
  } catch (const FederationError& error) {
    return error;
  }
  ADD_FAILURE() << "no refusal";
  // ADD_FAILURE does not leave the function, so a value must still be returned; the test is
  // already marked as failed.
  return FederationError::backend("none");
}

template <typename Store>
class GoalsOnBackends : public DirectoryOnBackends<Store> {
 protected:
  void SetUp() override {
    DirectoryOnBackends<Store>::SetUp();
    // The base SetUp may have skipped the test, and its return does not stop this one.
    if (this->IsSkipped()) return;
    // Two declarers, so that a listing filtered by one has goals of the other to leave out.
    put(this->dir(), admissible("declarer-a"));
    put(this->dir(), admissible("declarer-b"));
  }
};
TYPED_TEST_SUITE(GoalsOnBackends, AllBackends);

TYPED_TEST(GoalsOnBackends, AGoalReadsBackAsPutWhateverItsScopeAndAlignment) {
  const auto& dir = this->dir();
  // The final 1 is a single microsecond, which a store keeping only milliseconds would lose.
  Goal cohort = goal(1, "declarer-a", "2026-03-01T08:00:00.250001Z",
                     {GoalScope::Kind::cohort, "cohort-7"}, MetaGoalDimension::wonder);
  cohort.meta_goal_alignment.deliberation_ref = DeliberationRef{"accord_proposal", "p-17"};
  Goal federation = goal(2, "declarer-b", "2026-03-01T09:00:00Z",
                         {GoalScope::Kind::federation, {}}, MetaGoalDimension::justice);
  Goal retired = goal(3, "declarer-a", "2026-03-01T10:00:00Z");
  // A goal may arrive already retired, and its instant is then stored with it.
  retired.retired_at = at("2026-03-02T00:00:00.5Z");
  Goal upper = goal(4, "declarer-a", "2026-03-01T11:00:00Z");
  upper.goal_id = "0190A1B2-C3D4-7E5F-8A6B-00000000000F";  // stored and read in lower case
  for (const Goal& g : {cohort, federation, retired, upper}) {
    dir.put_goal(g);
    Goal expected = g;
    // Only the hexadecimal letters change. The first three ids are lower case already, so for them
    // the expected goal equals the one put.
    for (char& c : expected.goal_id) c = static_cast<char>(std::tolower(c));
    EXPECT_EQ(dir.get_goal(g.goal_id), expected) << g.goal_id;
    // The lower-case spelling must find the same goal as the spelling it was put under.
    EXPECT_EQ(dir.get_goal(expected.goal_id), expected) << g.goal_id;
  }
  // A well-formed id with no goal gives an empty result, unlike a malformed one, which is refused.
  EXPECT_EQ(dir.get_goal(goal_id(99)), std::nullopt);
}

TYPED_TEST(GoalsOnBackends, ARepeatedPutSucceedsAndOtherContentUnderTheIdIsTheConflict) {
  const auto& dir = this->dir();
  const Goal first = goal(1, "declarer-a", "2026-03-01T08:00:00Z");
  dir.put_goal(first);
  // The repeat must neither throw nor add a second row, as the listing below confirms.
  dir.put_goal(first);
  EXPECT_EQ(ids(dir.list_goals(all())), std::vector<std::string>{first.goal_id});

  struct Case {
    const char* what;
    void (*change)(Goal&);
  };
  const Case cases[] = {
      {"text", [](Goal& g) { g.goal_text = "another goal"; }},
      {"declared_at", [](Goal& g) { g.declared_at = at("2026-03-01T08:00:01Z"); }},
      {"scope", [](Goal& g) { g.scope = {GoalScope::Kind::cohort, "cohort-1"}; }},
      {"dimension", [](Goal& g) { g.meta_goal_alignment.dimension = MetaGoalDimension::wonder; }},
      {"rationale", [](Goal& g) { g.meta_goal_alignment.rationale = "other"; }},
      {"deliberation", [](Goal& g) { g.meta_goal_alignment.deliberation_ref = DeliberationRef{"a", "b"}; }},
      {"retired_at", [](Goal& g) { g.retired_at = at("2026-04-01T00:00:00Z"); }},
  };
  for (const Case& c : cases) {
    // Each case starts again from the first goal and changes one field, so each of these fields is
    // shown to take part in the comparison by itself.
    Goal changed = first;
    c.change(changed);
    const FederationError error = refusal([&] { dir.put_goal(changed); });
    EXPECT_EQ(error.kind_token(), "federation_conflict") << c.what;
    EXPECT_THAT(error.what(), HasSubstr("goal_id " + first.goal_id +
                                        " already exists with different content"))
        << c.what;
    EXPECT_EQ(dir.get_goal(first.goal_id), first) << c.what;
  }

  // Retiring changes nothing of what a repeat of the first put is compared with.
  dir.retire_goal(first.goal_id, at("2026-05-01T00:00:00Z"));
  // The goal offered has no retired_at while the row now has one, yet it counts as the same put;
  // the check below shows that the repeat does not undo the retirement.
  dir.put_goal(first);
  EXPECT_EQ(dir.get_goal(first.goal_id)->retired_at, at("2026-05-01T00:00:00Z"));
}

TYPED_TEST(GoalsOnBackends, BadInputIsRefusedAndStoresNothing) {
  const auto& dir = this->dir();
  const Goal orphan = goal(1, "never-registered", "2026-03-01T08:00:00Z");
  const FederationError missing = refusal([&] { dir.put_goal(orphan); });
  EXPECT_EQ(missing.kind_token(), "federation_invalid_argument");
  // The relational stores leave the test to their foreign key; the memory store names the key.
  const std::string text = missing.what();
  // Either wording is accepted: the foreign key text passes as it is, and without it the message
  // must name the missing key.
  if (text.find("FK constraint violated on put_goal: ") == std::string::npos) {
    EXPECT_THAT(text,
                HasSubstr("declared_by_key_id never-registered does not exist in federation_keys"));
  }
  EXPECT_EQ(dir.get_goal(orphan.goal_id), std::nullopt);

  // The second id has the right 32 digits but no hyphens, and the third ends in a letter that is
  // not hexadecimal; both are refused.
  for (const char* bad : {"not-a-uuid", "0190a1b2c3d47e5f8a6b000000000001",
                          "0190a1b2-c3d4-7e5f-8a6b-00000000000g", ""}) {
    Goal g = goal(2, "declarer-a", "2026-03-01T08:00:00Z");
    g.goal_id = bad;
    const FederationError error = refusal([&] { dir.put_goal(g); });
    EXPECT_EQ(error.kind_token(), "federation_invalid_argument") << bad;
    EXPECT_THAT(error.what(), HasSubstr("goal_id " + std::string(bad) + " is not a UUID"));
    // The lookup checks the form of the id too, so a malformed id is an error there and not an
    // empty result.
    EXPECT_EQ(refusal([&] { (void)dir.get_goal(bad); }).kind_token(),
              "federation_invalid_argument");
  }
  // Covers the orphan and the malformed ids together, since nothing has been stored successfully
  // up to here.
  EXPECT_TRUE(dir.list_goals(all()).empty());

  // Retiring needs an existing goal: a well-formed but unknown id is refused, and the lookup below
  // shows that no row was made for it.
  const FederationError absent =
      refusal([&] { dir.retire_goal(goal_id(5), at("2026-03-01T00:00:00Z")); });
  EXPECT_EQ(absent.kind_token(), "federation_invalid_argument");
  EXPECT_THAT(absent.what(), HasSubstr("goal_id " + goal_id(5) + " does not exist"));
  EXPECT_EQ(dir.get_goal(goal_id(5)), std::nullopt);
}

TYPED_TEST(GoalsOnBackends, ListingsFilterAndOrderByDeclarationThenId) {
  const auto& dir = this->dir();
  // Declared out of id order; goals 2 and 3 share an instant.
  dir.put_goal(goal(3, "declarer-a", "2026-03-01T09:00:00Z", {GoalScope::Kind::cohort, "c-1"},
                    MetaGoalDimension::wonder));
  dir.put_goal(goal(2, "declarer-b", "2026-03-01T09:00:00Z", {GoalScope::Kind::cohort, "c-2"}));
  dir.put_goal(goal(1, "declarer-a", "2026-03-01T10:00:00Z", {GoalScope::Kind::federation, {}},
                    MetaGoalDimension::wonder));
  // One microsecond before goals 2 and 3, so it sorts ahead of them only if the full precision is
  // compared.
  dir.put_goal(goal(4, "declarer-b", "2026-03-01T08:59:59.999999Z"));
  dir.put_goal(goal(5, "declarer-a", "2026-03-01T07:00:00Z", {GoalScope::Kind::cohort, "c-1"}));
  // Goal 5 has the earliest declaration, so it comes first in listings with the retired and is
  // absent from the others.
  dir.retire_goal(goal_id(5), at("2026-03-02T00:00:00Z"));

  // Starts from a default filter, so a case leaves retired goals out unless it asks for them.
  auto filter = [](auto set) {
    GoalsFilter f;
    set(f);
    return f;
  };
  struct Case {
    const char* what;
    GoalsFilter filter;
    std::vector<int> expected;
  };
  // The default order follows from the instants: 4 at 08:59:59.999999, then 2 and 3 at 09:00 with
  // the lower id first, then 1 at 10:00.
  const std::vector<Case> cases = {
      {"default: live goals only", GoalsFilter{}, {4, 2, 3, 1}},
      {"with the retired", all(), {5, 4, 2, 3, 1}},
      {"one declarer", filter([](GoalsFilter& f) { f.declared_by_key_id = "declarer-a"; }),
       {3, 1}},
      {"one dimension", filter([](GoalsFilter& f) { f.m1_dimension = MetaGoalDimension::wonder; }),
       {3, 1}},
      {"one cohort",
       filter([](GoalsFilter& f) {
         // Goals 3 and 5 both belong to c-1, but 5 is retired, which leaves 3.
         f.scope_kind = "cohort";
         f.cohort_id = "c-1";
       }),
       {3}},
      {"one cohort with the retired",
       filter([](GoalsFilter& f) {
         // The cohort id narrows the listing without a scope word beside it.
         f.cohort_id = "c-1";
         f.include_retired = true;
       }),
       {5, 3}},
      {"a scope word matched verbatim", filter([](GoalsFilter& f) { f.scope_kind = "Cohort"; }),
       {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> expected;
    for (int n : c.expected) expected.push_back(goal_id(n));
    EXPECT_EQ(ids(dir.list_goals(c.filter)), expected) << c.what;
  }
}

TYPED_TEST(GoalsOnBackends, RetiringTwiceKeepsTheFirstInstant) {
  const auto& dir = this->dir();
  const Goal g = goal(1, "declarer-a", "2026-03-01T08:00:00Z");
  dir.put_goal(g);
  dir.retire_goal(g.goal_id, at("2026-03-05T00:00:00.123456Z"));
  // The second call succeeds without an error, but its later instant must not replace the first.
  dir.retire_goal(g.goal_id, at("2026-03-09T00:00:00Z"));
  Goal expected = g;
  expected.retired_at = at("2026-03-05T00:00:00.123456Z");
  EXPECT_EQ(dir.get_goal(g.goal_id), expected);
  EXPECT_TRUE(dir.list_goals(GoalsFilter{}).empty());
}

TYPED_TEST(GoalsOnBackends, RacingPutsOfOneGoalLeaveOneRow) {
  const auto& dir = this->dir();
  // Eight threads with identical content: all succeed.
  const Goal same = goal(1, "declarer-a", "2026-03-01T08:00:00Z");
  std::atomic<int> failures{0};
  // Holds the threads at a spin loop until all eight exist, so that their puts overlap as much as
  // possible.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      try {
        dir.put_goal(same);
      } catch (const FederationError&) {
        ++failures;
      }
    });
  }
  go = true;
  // The joins come before the checks, so no put is still running when the count and the listing
  // are read.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(ids(dir.list_goals(all())), std::vector<std::string>{same.goal_id});

  // Two contents under one id: one is stored, the other caller gets the conflict.
  Goal a = goal(2, "declarer-a", "2026-03-01T08:00:00Z");
  Goal b = a;
  b.goal_text = "a different goal";
  // Sized before the threads start, so each writes its own element and the vector never
  // reallocates; no lock is needed.
  std::vector<std::string> outcomes(8);
  threads.clear();
  // Has to be lowered again before the new threads start, or they would run as soon as they are
  // created and hardly race.
  go = false;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      try {
        // Even threads put a and odd threads put b, so each content has four callers.
        dir.put_goal(i % 2 == 0 ? a : b);
        outcomes[i] = "stored";
      } catch (const FederationError& error) {
        outcomes[i] = error.what();
      }
    });
  }
  go = true;
  for (std::thread& t : threads) t.join();
  // Which content wins is not fixed, so the expected outcomes are worked out from the row that was
  // kept.
  const std::optional<Goal> kept = dir.get_goal(a.goal_id);
  ASSERT_TRUE(kept.has_value());
  ASSERT_TRUE(*kept == a || *kept == b);
  for (int i = 0; i < 8; ++i) {
    // True when the thread put the content that was kept. If b was kept, thread 1 gives false ==
    // false and is on the winning side, while thread 0 gives true == false and must have the
    // conflict.
    const bool winner_side = (i % 2 == 0) == (*kept == a);
    if (winner_side) {
      EXPECT_EQ(outcomes[i], "stored") << i;
    } else {
      EXPECT_THAT(outcomes[i], HasSubstr("goal_id " + a.goal_id +
                                         " already exists with different content"))
          << i;
    }
  }
  // One row from the first race and one from the second, whichever content won.
  EXPECT_EQ(dir.list_goals(all()).size(), 2u);
}

}  // namespace
}  // namespace fenra::store::test
