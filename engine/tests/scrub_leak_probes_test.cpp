/*
 * Exercises the parsing of probe strings and then their search in JSON values. parse_leak_probes
 * turns a text with one probe per line into trimmed, lower-cased probes, and leak_probe_matched
 * looks for them inside the string values of a trace. The matcher takes no probes as an argument,
 * so a ProbesVariable must be alive and hold the wanted text before each check.
 */
#include "fenra/engine/trace/scrub_leak_probes.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "scrub_test_support.hpp"

namespace fenra::engine::trace {
namespace {

using base::json::Array;
using base::json::Object;
using base::json::Value;

using testing::ProbesVariable;

TEST(LeakProbes, LinesAreTrimmedLowerCasedAndEmptyOnesDropped) {
  struct Case {
    std::string value;
    std::vector<std::string> probes;
  };
  const Case cases[] = {
      {"Marguerite\n\n  Acme Widgets \r\n", {"marguerite", "acme widgets"}},
      {" \n\t\n\r\n", {}},
      {"", {}},
      {"\u00A0\u0130stanbul\u2003", {"i\u0307stanbul"}},  // Unicode space and lower case
      {"\xC3\x28", {}},                                   // not UTF-8: no probes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parse_leak_probes(c.value), c.probes);
  }
}

TEST(LeakProbes, MatchStringValuesCaseInsensitivelyAndNothingElse) {
  const Value sentence(Object{
      {"notes", Value(Array{Value("ok"), Value(Object{{"t", Value("Ask MARGUERITE first")}})})}});
  // Holds the probe as a member name only; a match here would mean that the search also looks at
  // keys.
  const Value as_key(Object{{"marguerite", Value("nothing here")}});
  const Value placeholder(Object{{"t", Value("talk to [PER_1]")}});
  const Value year_number(Object{{"y", Value(1999)}});
  const Value year_text(Object{{"y", Value("in 1999")}});

  struct Case {
    const char* name;
    std::optional<std::string> variable;
    const Value& trace;
    bool matched;
  };
  const Case cases[] = {
      {"in a longer sentence", "Marguerite\n\n  Acme Widgets \n", sentence, true},
      {"only as a member name", "Marguerite\n", as_key, false},
      {"inside a placeholder", "per_1", placeholder, true},
      {"white space only", " \n \n", sentence, false},
      {"unset", std::nullopt, sentence, false},
      {"a year as a number", "1999", year_number, false},
      {"a year as text", "1999", year_text, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, before the check reads it; nullopt stands for the unset variable.
    ProbesVariable variable(c.variable);
    EXPECT_EQ(leak_probe_matched(c.trace), c.matched);
  }
}

TEST(LeakProbes, TheVariableIsReadAtEveryCheck) {
  const Value trace(Object{{"t", Value("Acme")}});
  {
    // The inner scope ends this variable before the next one is set. A value cached at the first
    // check would still be zzz at the second and miss Acme.
    ProbesVariable variable("zzz");
    EXPECT_FALSE(leak_probe_matched(trace));
  }
  ProbesVariable variable("acme");
  EXPECT_TRUE(leak_probe_matched(trace));
}

}  // namespace
}  // namespace fenra::engine::trace
