/*
 * Checks the laws that stored fields must keep, and the checker that reports when they break. A
 * FieldProcessors value carries the functions that handle each field; field_conformance runs them
 * and returns one sentence per finding, led by the field's name. The tests first expect no
 * findings from the live functions, then swap in faulty ones and compare the whole list. The last
 * two tests call deletion_window_status and merge_floor directly and pin their results at the
 * boundaries. No state is shared between tests.
 */
#include "fenra/federation/namespaces/conformance.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "fenra/base/json/reader.hpp"

namespace fenra::federation::namespaces {
namespace {

using at_rest::ScopeClass;
using base::Instant;
using write_scope::CohortScope;

Instant at(std::string_view text) { return base::parse_rfc3339_strict(text); }

// Compares with an empty list rather than asking whether it is empty, so a failure prints the
// broken laws themselves.
TEST(FieldConformance, TheLiveProcessorsKeepEveryLaw) {
  EXPECT_EQ(persist_field_conformance(), std::vector<std::string>{});
}

TEST(FieldConformance, EachBrokenLawIsReportedUnderItsField) {
  struct Case {
    std::string name;
    FieldProcessors processors;
    // The complete report in order, so an extra finding fails a case just as a missing one does.
    std::vector<std::string> expected;
  };
  std::vector<Case> cases;
  // Starts from default processors and replaces what the case names. The untouched ones must keep
  // their laws, or their findings would appear in the list as well.
  auto with = [](auto change) {
    FieldProcessors processors;
    change(processors);
    return processors;
  };
  cases.push_back({"parser refuses a declared word",
                   with([](FieldProcessors& p) {
                     // Hands the other words to the real parser, so "family" is the one word that
                     // can be reported.
                     p.parse_scope = [](std::string_view word) -> std::optional<CohortScope> {
                       if (word == "family") return std::nullopt;
                       return write_scope::parse_cohort_scope(word);
                     };
                   }),
                   {R"(cohort_scope: Scope::parse rejects the closed-set value "family")"}});
  cases.push_back({"self written back as another word",
                   with([](FieldProcessors& p) {
                     // Differs from the declared word in its capital letter alone, which is enough
                     // to break the round trip.
                     p.scope_word = [](CohortScope scope) -> std::string_view {
                       return scope == CohortScope::self ? "Self" : cohort_scope_word(scope);
                     };
                   }),
                   {R"(cohort_scope: "self" does not round-trip through Scope)"}});
  cases.push_back({"affiliations classed as commons",
                   with([](FieldProcessors& p) {
                     p.scope_class = [](CohortScope scope) {
                       return scope == CohortScope::affiliations ? ScopeClass::Commons
                                                                 : at_rest::scope_class(scope);
                     };
                   }),
                   {R"(cohort_scope: "affiliations" is classified Commons, pinned Targeted(Room))"}});
  cases.push_back({"rooms stored in the clear",
                   with([](FieldProcessors& p) {
                     p.crypto_tier = [](ScopeClass scope_class) {
                       return scope_class == ScopeClass::TargetedRoom ? CryptoTier::Plaintext
                                                                      : at_rest::crypto_tier(scope_class);
                     };
                   }),
                   {R"(cohort_scope: "community" resolves to Plaintext at rest, pinned CommunityDek)"}});
  // For two different instants, swapping the arguments changes the answer. This merge is no upper
  // bound either, but each field reports its first finding, and order of arguments is tested
  // first.
  cases.push_back({"merge keeps its first argument",
                   with([](FieldProcessors& p) { p.merge_floor = [](Instant a, Instant) { return a; }; }),
                   {"fresh_as_of: merge_floor is not commutative"}});
  cases.push_back({"merge takes the earlier",
                   with([](FieldProcessors& p) {
                     // Taking the minimum is commutative and associative, so what remains to catch
                     // is that the result lies below the later argument.
                     p.merge_floor = [](Instant a, Instant b) { return a < b ? a : b; };
                   }),
                   {"fresh_as_of: merge_floor is not an upper bound"}});
  cases.push_back({"merge of two distinct instants overshoots",
                   with([](FieldProcessors& p) {
                     // Built to pass the other laws: it is symmetric, never below either argument
                     // and leaves equal instants alone. Grouping exposes it: for seconds 0, 1 and
                     // 5, merging the first two gives 2 and then 6, while merging the last two
                     // first gives 6 and then 7.
                     p.merge_floor = [](Instant a, Instant b) {
                       if (a == b) return a;
                       Instant later = a < b ? b : a;
                       later.seconds += 1;
                       return later;
                     };
                   }),
                   {"fresh_as_of: merge_floor is not associative"}});
  cases.push_back({"transform check escapes",
                   with([](FieldProcessors& p) {
                     // The exception becomes a finding with its own text instead of ending the
                     // run. The combined case below throws another type and still gets the
                     // deletion_window finding after it.
                     p.transform_totality = [] { throw std::logic_error("opcode looped"); };
                   }),
                   {"transform: opcode looped"}});
  cases.push_back({"judgment ignores whether the content is gone",
                   with([](FieldProcessors& p) {
                     // Always claims that the content is still there. That changes the answer only
                     // for a window already past, so the finding falls on the 2020 envelope with
                     // present=false.
                     p.deletion_window_status = [](const base::json::Value& envelope, bool,
                                                   Instant now) {
                       return deletion_window_status(envelope, true, now);
                     };
                   }),
                   {R"(deletion_window: deletion_window_status wrong for {"deletion_window":"2020-01-01T00:00:00Z"} present=false)"}});
  cases.push_back({"judgment reads no window at all",
                   with([](FieldProcessors& p) {
                     // NoWindow is the right answer for an envelope without a window, so the first
                     // finding comes at the malformed one.
                     p.deletion_window_status = [](const base::json::Value&, bool, Instant) {
                       return DeletionWindowStatus::NoWindow;
                     };
                   }),
                   {R"(deletion_window: deletion_window_status wrong for {"deletion_window":"bad"} present=true)"}});
  cases.push_back({"every check broken at once, reported in table order",
                   with([](FieldProcessors& p) {
                     // Refuses every word, yet "self" alone is reported: a field stops at its
                     // first finding while the other fields still run.
                     p.parse_scope = [](std::string_view) -> std::optional<CohortScope> {
                       return std::nullopt;
                     };
                     p.merge_floor = [](Instant a, Instant) { return a; };
                     p.transform_totality = [] { throw std::runtime_error("x"); };
                     p.deletion_window_status = [](const base::json::Value&, bool, Instant) {
                       return DeletionWindowStatus::Malformed;
                     };
                   }),
                   {R"(cohort_scope: Scope::parse rejects the closed-set value "self")",
                    "fresh_as_of: merge_floor is not commutative", "transform: x",
                    R"(deletion_window: deletion_window_status wrong for {"dimension":"x:v1"} present=true)"}});
  for (const Case& c : cases) {
    EXPECT_EQ(field_conformance(c.processors), c.expected) << c.name;
  }
}

TEST(DeletionWindowJudgment, EveryWindowState) {
  // A fixed instant instead of the clock, so the rows can sit exactly on the boundary and one
  // millisecond before it.
  const Instant now = at("2026-07-27T00:00:00Z");
  struct Case {
    std::string envelope;
    bool present;
    DeletionWindowStatus expected;
  };
  // A window that is not a string counts as no window, while a string that is no instant is
  // malformed whether or not the content remains. A window ending exactly now is still open; one
  // millisecond earlier it is past, and only then does the presence of the content decide between
  // a breach and a deletion in time.
  const std::vector<Case> cases = {
      {R"({"dimension":"x:v1"})", true, DeletionWindowStatus::NoWindow},
      {R"({"deletion_window":7})", true, DeletionWindowStatus::NoWindow},
      {R"(["deletion_window"])", true, DeletionWindowStatus::NoWindow},
      {R"({"deletion_window":"2026-13-01"})", true, DeletionWindowStatus::Malformed},
      {R"({"deletion_window":"bad"})", false, DeletionWindowStatus::Malformed},
      {R"({"deletion_window":"2026-07-27T00:00:00Z"})", true, DeletionWindowStatus::WithinWindow},
      // 02:00 at +02:00 is midnight UTC: still within the window.
      {R"({"deletion_window":"2026-07-27T02:00:00+02:00"})", true,
       DeletionWindowStatus::WithinWindow},
      {R"({"deletion_window":"2026-07-26T23:59:59.999Z"})", true, DeletionWindowStatus::Breach},
      {R"({"deletion_window":"2026-07-26T23:59:59.999Z"})", false,
       DeletionWindowStatus::DeletedInTime},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(deletion_window_status(base::json::parse(c.envelope), c.present, now), c.expected)
        << c.envelope << " present=" << c.present;
  }
}

TEST(MergeFloor, IsTheLaterInstantInEitherOrder) {
  const Instant early = at("2020-01-01T00:00:00Z");
  const Instant late = at("2099-12-31T23:59:59Z");
  EXPECT_EQ(merge_floor(early, late), late);
  EXPECT_EQ(merge_floor(late, early), late);
  EXPECT_EQ(merge_floor(early, early), early);
  // Shares its seconds with the other instant and differs in the part below them, so a merge that
  // compared seconds alone could return the wrong one.
  const Instant fraction{early.seconds, 1};
  EXPECT_EQ(merge_floor(fraction, early), fraction);
}

}  // namespace
}  // namespace fenra::federation::namespaces
