// The Python-compatible canonical writer against answers the system Python's json.dumps wrote
// (tools/gen_trace_canonical_vectors.py), and the older traces' signed layouts built from the
// same sample trace by that script on its own.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/complete_trace.hpp"
#include "fenra/engine/trace/python_canonical.hpp"
#include "fenra/engine/trace/trace_signature.hpp"

namespace fenra::engine::trace {
namespace {

// Expected strings are compared byte for byte with what the canonical writer produces, first for
// loose values and then for a whole trace, which passes through a layout function before it is
// written. Both tests read their inputs and answers from the sheet loaded here, while float
// formatting and the choice of form by version carry small tables of their own. The file is read
// and parsed anew on each call, so the tests share no state.
base::json::Value vectors() {
  std::ifstream in(std::string(FENRA_TEST_DATA_DIR) + "/trace/python_canonical_vectors.json");
  std::stringstream text;
  text << in.rdbuf();
  return base::json::parse(text.str());
}

TEST(PythonCanonical, WritesWhatJsonDumpsWrites) {
  // Kept in a local because the references taken below point into it.
  const base::json::Value sheet = vectors();
  const base::json::Array& values = sheet.find("values")->as_array();
  // Without a lower bound, an empty or shortened list would let the loop pass while checking
  // little or nothing.
  ASSERT_GE(values.size(), 9u);
  for (const base::json::Value& entry : values) {
    const std::string& input = entry.find("input")->as_string();
    // The input is held in the sheet as JSON text inside a string, so it goes through this parser
    // before it is written out again.
    EXPECT_EQ(python_json_dumps_canonical(base::json::parse(input)),
              entry.find("expected")->as_string())
        << input;
  }
}

TEST(PythonCanonical, OlderTraceLayoutsMatchTheIndependentBuild) {
  const base::json::Value sheet = vectors();
  const base::json::Value& trace = *sheet.find("trace");
  const records::CompleteTrace parsed =
      codecs::read_complete_trace_text(trace.find("input")->as_string());
  EXPECT_EQ(python_json_dumps_canonical(trace_shape_two_field(parsed)),
            trace.find("two_field")->as_string());
  EXPECT_EQ(python_json_dumps_canonical(trace_shape_nine_field(parsed)),
            trace.find("nine_field")->as_string());
  // A 2.7.0 trace is signed over the nine-field layout in this form.
  EXPECT_EQ(trace_signed_bytes(parsed), trace.find("nine_field")->as_string());
}

TEST(PythonCanonical, FloatReprEdges) {
  // The pairs sit on both sides of the switch to exponent form: 9999999999999998.0 is the last
  // double below 1e16 and is still written out, and 0.0001 is written out where 1e-05 is not.
  // Exponents have at least two digits, and negative zero keeps its sign.
  const struct {
    double value;
    const char* repr;
  } cases[] = {{0.0, "0.0"},          {-0.0, "-0.0"},
               {1e16, "1e+16"},       {9999999999999998.0, "9999999999999998.0"},
               {1e-4, "0.0001"},      {1e-5, "1e-05"},
               {123.456, "123.456"},  {1e22, "1e+22"},
               {2.5e-300, "2.5e-300"}};
  for (const auto& c : cases) EXPECT_EQ(python_float_repr(c.value), c.repr) << c.repr;
}

TEST(TraceCanonicalizer, MajorVersionPicksTheForm) {
  // Just the part before the first dot counts, so "2.7.legacy" is decided by its 2. One leading
  // plus is accepted, two are not. A major that is no number falls back to the Python form, and so
  // does 99999999999, which does not fit in 32 bits, although it is greater than 3.
  const struct {
    const char* version;
    TraceCanonicalizer expected;
  } cases[] = {
      {"3.0.0", TraceCanonicalizer::Jcs},
      {"3.1.0", TraceCanonicalizer::Jcs},
      {"4", TraceCanonicalizer::Jcs},
      {"+3.0.0", TraceCanonicalizer::Jcs},
      {"2.7.9", TraceCanonicalizer::PythonJsonDumps},
      {"2.7.legacy", TraceCanonicalizer::PythonJsonDumps},
      {"0", TraceCanonicalizer::PythonJsonDumps},
      {"", TraceCanonicalizer::PythonJsonDumps},
      {"v3.0", TraceCanonicalizer::PythonJsonDumps},
      {"++3", TraceCanonicalizer::PythonJsonDumps},
      {"99999999999.0", TraceCanonicalizer::PythonJsonDumps},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canon_version_for_trace_schema(c.version), c.expected) << c.version;
  }
}

}  // namespace
}  // namespace fenra::engine::trace
