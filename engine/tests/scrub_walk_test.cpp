/*
 * Checks the trace scrubber from its public entry points down to the two passes of the
 * named-entity walk. The scrub_trace and batch tests feed in small JSON values and compare traces
 * and counters; failures are compared by kind and exact text. The named-entity tests call
 * collect_ner_texts and apply_scrub directly, because scrub_trace refuses full_traces when no
 * model is configured. Those two passes must visit strings in the same order, since results are
 * matched to texts by position alone. The probe list is an environment variable shared by the
 * whole process, so each test that scrubs sets it through ProbesVariable first.
 */
#include "fenra/engine/trace/scrub_walk.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "scrub_test_support.hpp"

namespace fenra::engine::trace {
namespace {

using base::json::Array;
using base::json::Object;
using base::json::Value;
using records::TraceLevel;
using testing::ProbesVariable;

// `leaf` under `levels` nested objects: {"n": {"n": ... leaf}}; the leaf is at depth `levels`.
Value nested(int levels, Value leaf) {
  // Each pass wraps what the pass before made, so the value grows from the inside out and
  // nested(0, x) is x itself.
  for (int i = 0; i < levels; ++i) leaf = Value(Object{{"n", std::move(leaf)}});
  return leaf;
}

// Passes only when the call throws a ScrubError of exactly this kind and text. A call that returns
// is reported as a failure, and an exception of another type is not caught here.
template <typename F>
void expect_scrub_error(F&& call, ScrubError::Kind kind, const std::string& text) {
  try {
    call();
    ADD_FAILURE() << "no ScrubError; expected " << text;
  } catch (const ScrubError& error) {
    EXPECT_EQ(error.kind(), kind);
    EXPECT_EQ(std::string(error.what()), text);
  }
}

// One string at depth 1 holding one phone number: Detailed makes one redaction of it, while
// Generic and FullTraces must leave it or refuse it.
const Value kPhoneTrace(Object{{"thought_content", Value("call 555-123-4567")}});

TEST(ScrubTrace, GenericReturnsTheTraceAsItCame) {
  // A probe that the trace holds shows that no check runs either.
  ProbesVariable probes("555-123");
  ScrubbedTrace out = scrub_trace(kPhoneTrace, TraceLevel::Generic);
  EXPECT_EQ(out.trace, kPhoneTrace);
  // A walk would have set walker_max_depth to 1, so all-default counters show that the trace was
  // not walked.
  EXPECT_EQ(out.stats, ScrubStats{});
  EXPECT_FALSE(out.ner_ran);
  EXPECT_EQ(out.level, TraceLevel::Generic);
}

TEST(ScrubTrace, DetailedAppliesThePatternsEverywhereButKeysAndNonStrings) {
  // Unset for this scope, so that a probe list in the caller's environment cannot make these
  // scrubs throw.
  ProbesVariable probes(std::nullopt);
  ScrubbedTrace out = scrub_trace(kPhoneTrace, TraceLevel::Detailed);
  EXPECT_EQ(out.trace, Value(Object{{"thought_content", Value("call [PHONE]")}}));
  // The top object is at depth 0 and its member at depth 1, hence a maximum depth of 1.
  EXPECT_EQ(out.stats,
            (ScrubStats{.regex_redactions = 1, .fields_modified = 1, .walker_max_depth = 1}));
  EXPECT_FALSE(out.ner_ran);
  EXPECT_EQ(out.level, TraceLevel::Detailed);

  // Out of scope members get the patterns too; keys, numbers and blank strings stay, and only
  // strings whose text changed count as modified.
  const Value trace(Object{
      {"555-123-4567", Value("mail jo@example.com")},
      {"1999", Value(Array{Value(5551234567), Value("   "), Value("task_complete"),
                           Value(Object{{"notes", Value("since 1999")}})})},
      {"flag", Value(true)},
      {"none", Value(nullptr)},
  });
  out = scrub_trace(trace, TraceLevel::Detailed);
  // The key "1999" stays in the output and the year check at the end does not object to it.
  EXPECT_EQ(out.trace,
            Value(Object{
                {"555-123-4567", Value("mail [EMAIL]")},
                {"1999", Value(Array{Value(5551234567), Value("   "), Value("task_complete"),
                                     Value(Object{{"notes", Value("since [YEAR]")}})})},
                {"flag", Value(true)},
                {"none", Value(nullptr)},
            }));
  // One redaction is the address, the other the year in "since 1999". Depth 3 is that same string:
  // object 0, array 1, array element 2, its member 3.
  EXPECT_EQ(out.stats,
            (ScrubStats{.regex_redactions = 2, .fields_modified = 2, .walker_max_depth = 3}));

  // The string is visited but no pattern changes it, so it does not count here. apply_scrub,
  // tested further down, counts differently.
  out = scrub_trace(Value(Object{{"a", Value("plain words")}}), TraceLevel::Detailed);
  EXPECT_EQ(out.stats.fields_modified, 0u);
}

TEST(ScrubTrace, FailuresOfTheWalkAndOfTheLastChecks) {
  ProbesVariable probes("acme widgets");
  expect_scrub_error([] { scrub_trace(nested(31, Value("x")), TraceLevel::Detailed); },
                     ScrubError::Kind::DepthExceeded, "walker recursion exceeded depth limit (31)");
  // An empty object deeper still fails at its own depth; 30 levels pass.
  expect_scrub_error([] { scrub_trace(nested(31, Value(Object{})), TraceLevel::Detailed); },
                     ScrubError::Kind::DepthExceeded, "walker recursion exceeded depth limit (31)");
  EXPECT_EQ(scrub_trace(nested(30, Value("x")), TraceLevel::Detailed).stats.walker_max_depth, 30u);

  // The +1 phone form has no closing word boundary: removing it leaves a year standing free.
  expect_scrub_error(
      [] {
        // "+1 555 123 45671999" becomes "[PHONE]1999". The year was glued to the phone digits
        // before; the closing bracket now gives it a word boundary, so the last check finds one
        // match and the call throws.
        scrub_trace(Value(Object{{"t", Value("+1 555 123 45671999")}}), TraceLevel::Detailed);
      },
      ScrubError::Kind::YearResidue,
      "year-residue check failed: redacted output still contains 1 historical-year matches");
  // The probe is lower case and the trace is not, so the match ignores case; it also matches
  // inside a longer string.
  expect_scrub_error(
      [] {
        scrub_trace(Value(Object{{"t", Value("Acme Widgets Ltd")}}), TraceLevel::Detailed);
      },
      ScrubError::Kind::ProbeMatched,
      "operator probe matched in scrubbed output (FENRALENS_LEAK_PROBES)");
  // Without a named-entity model full_traces is refused, not downgraded.
  expect_scrub_error([] { scrub_trace(kPhoneTrace, TraceLevel::FullTraces); },
                     ScrubError::Kind::NerModelMissing,
                     "NER model not configured \u2014 full_traces cannot be scrubbed without it");
  // Level names are matched in their exact case; the upper-case spelling is refused, not folded.
  expect_scrub_error([] { parse_scrub_trace_level("FULL_TRACES"); },
                     ScrubError::Kind::InvalidTraceLevel, "invalid trace level: FULL_TRACES");
  EXPECT_EQ(parse_scrub_trace_level("full_traces"), TraceLevel::FullTraces);
}

TEST(ScrubTracesBatch, SharesOneStatsRecordAndFailsAsAWhole) {
  ProbesVariable probes("marguerite");
  const Value first(Object{{"a", Value("in 1999")}});
  const Value second(Object{{"b", Value(Array{Value("call 555-123-4567"), Value("x")})}});
  std::vector<ScrubbedTrace> out = scrub_traces_batch({first, second}, TraceLevel::Detailed);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].trace, Value(Object{{"a", Value("in [YEAR]")}}));
  EXPECT_EQ(out[1].trace, Value(Object{{"b", Value(Array{Value("call [PHONE]"), Value("x")})}}));
  // The totals cover the whole batch: one year and one phone number, and the greater depth of the
  // two, 2, from the array element in the second trace. Both results carry these same totals.
  const ScrubStats totals{.regex_redactions = 2, .fields_modified = 2, .walker_max_depth = 2};
  EXPECT_EQ(out[0].stats, totals);
  EXPECT_EQ(out[1].stats, totals);

  // The probe survives in the second trace only; nothing of the first is returned.
  const Value leaking(Object{{"b", Value("ask Marguerite")}});
  expect_scrub_error(
      [&] {
        scrub_traces_batch({first, leaking}, TraceLevel::Detailed);
      },
      ScrubError::Kind::ProbeMatched,
      "operator probe matched in scrubbed output (FENRALENS_LEAK_PROBES)");

  // An empty batch needs no model, so full_traces is not refused until there is a trace to scrub.
  EXPECT_TRUE(scrub_traces_batch({}, TraceLevel::FullTraces).empty());
  expect_scrub_error([&] { scrub_traces_batch({first}, TraceLevel::FullTraces); },
                     ScrubError::Kind::NerModelMissing,
                     "NER model not configured \u2014 full_traces cannot be scrubbed without it");
  out = scrub_traces_batch({kPhoneTrace, first}, TraceLevel::Generic);
  EXPECT_EQ(out[0].trace, kPhoneTrace);
  EXPECT_EQ(out[1].stats, ScrubStats{});
}

TEST(ScrubTrace, ConcurrentCallsAgree) {
  // Several threads share the compiled patterns (built by whichever comes first) and each has its
  // own match scratch space.
  ProbesVariable probes(std::nullopt);
  const Value trace(Object{{"reasoning", Value("FY2019: mail jo@example.com, call (555) 123-4567")},
                           {"ip", Value("10.0.0.1")}});
  // "FY2019" is replaced as a whole, so no separate year is left for the year pattern or the last
  // check.
  const Value expected(Object{{"reasoning", Value("[IDENTIFIER]: mail [EMAIL], call [PHONE]")},
                              {"ip", Value("[IP_ADDRESS]")}});
  std::vector<std::thread> threads;
  // One slot per thread, sized before any thread starts, so no lock is needed. The element is int
  // because vector<bool> packs neighbours into shared bytes, and writing those from several
  // threads would be a race.
  std::vector<int> agreed(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        agreed[t] += scrub_trace(trace, TraceLevel::Detailed).trace == expected;
      }
    });
  }
  // The joins must come before the counts are read, and before ProbesVariable changes the
  // environment back.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(agreed, std::vector<int>(4, 100));
}

TEST(NamedEntityWalk, CollectsFreeTextOfScopeMembersInKeyOrder) {
  const Value trace(Object{
      {"thought_content",
       Value(Array{Value("task_complete"), Value("Task complete"), Value(" \t"), Value(7)})},
      {"notes", Value("Jane met Bob")},  // not a scope member at the top level
      {"reasoning", Value(Object{{"notes", Value("Jane met Bob")},
                                 {"deeper", Value(Object{{"x", Value("ok then, Paris")}})}})},
      {"action_parameters", Value("a string longer than twenty-four bytes")},
      {"Reasoning", Value("scope names are case-sensitive")},
  });
  std::vector<std::string> texts;
  // The walk starts outside any scope member (false) at depth 0. Scope is inherited: "notes" is
  // skipped at the top but collected inside "reasoning".
  collect_ner_texts(trace, false, 0, texts);
  // Sorted keys give action_parameters, reasoning (deeper before notes), thought_content. From the
  // array only "Task complete" is left: the others are token-like, blank or a number.
  EXPECT_EQ(texts, (std::vector<std::string>{"a string longer than twenty-four bytes",
                                             "ok then, Paris", "Jane met Bob", "Task complete"}));

  std::vector<std::string> none;
  // The leaf is a number and holds no text, yet depth 31 still throws: the limit applies to every
  // kind of value.
  expect_scrub_error([&] { collect_ner_texts(nested(31, Value(1)), true, 0, none); },
                     ScrubError::Kind::DepthExceeded, "walker recursion exceeded depth limit (31)");
}

TEST(NamedEntityWalk, ApplyTakesResultsInCollectOrderThenPatternsAndCountsEveryString) {
  const Value trace(Object{
      {"reasoning",
       Value(Array{Value("Jane wrote in 1999"), Value("Bob called"), Value("Carol left")})},
      {"notes", Value("Jane at 555-123-4567")},
      {"stakeholders", Value("")},
      {"id", Value(12)},
  });
  std::vector<std::string> texts;
  collect_ner_texts(trace, false, 0, texts);
  ASSERT_EQ(texts.size(), 3u);
  // Two results for three texts: the third text keeps its own and still gets the patterns.
  const std::vector<std::string> results = {"[PER_1] wrote in 1999", "[PER_2] called"};
  Value scrubbed = trace;
  ScrubStats stats;
  // The cursor into results, carried through the whole walk; it ends at the number of results
  // used, here 2 and not 3.
  std::size_t next = 0;
  apply_scrub(scrubbed, false, results, next, stats, 0);
  EXPECT_EQ(next, 2u);
  EXPECT_EQ(scrubbed, Value(Object{
                          {"reasoning", Value(Array{Value("[PER_1] wrote in [YEAR]"),
                                                    Value("[PER_2] called"), Value("Carol left")})},
                          {"notes", Value("Jane at [PHONE]")},
                          {"stakeholders", Value("")},
                          {"id", Value(12)},
                      }));
  // Five string values, the blank and the unchanged ones included.
  EXPECT_EQ(stats,
            (ScrubStats{.regex_redactions = 2, .fields_modified = 5, .walker_max_depth = 2}));
}

// Token-like strings are left out of what the model is given. They have at most 24 bytes and no
// upper case, white space or non-ASCII bytes; digits and punctuation are allowed, and the empty
// string passes.
TEST(NamedEntityWalk, TokenLikeStrings) {
  struct Case {
    std::string text;
    bool token_like;
  };
  const Case cases[] = {
      {"task_complete", true},
      {"", true},
      {"abcdefghijklmnopqrstuvwx", true},  // 24 bytes
      {"abcdefghijklmnopqrstuvwxy", false},
      {"Task", false},
      {"two words", false},
      {"tab\there", false},
      {"v\vtab", true},  // vertical tab is not white space here
      {"caf\u00e9", false},
      {"x-1.2/3", true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_token_like(c.text), c.token_like) << c.text;
  EXPECT_TRUE(is_ner_scope_field("reasoning_state"));
  // By name alone "notes" is out of scope; it is collected only beneath a member that is in scope.
  EXPECT_FALSE(is_ner_scope_field("notes"));
}

}  // namespace
}  // namespace fenra::engine::trace
