// The row mirror's reading and writing rules as a table, byte for byte: each `row` read from a
// parsed value and from text, what it writes back, and the reader's exact error where it fails.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/envelope_core.hpp"

namespace fenra::codecs {
namespace {

namespace json = base::json;

// What a read gives: the written record, or the error text.
std::string from_value(const std::string& text) {
  try {
    return json::write_compact(row_mirror_value(read_row_mirror(json::parse(text))));
  } catch (const ValueReadError& e) {
    return std::string("error: ") + e.what();
  }
}

std::string from_text(const std::string& text) {
  try {
    return json::write_compact(row_mirror_value(read_row_mirror_text(text)));
  } catch (const json::ParseError& e) {
    std::string what = e.what();
    return "error: " + what.substr(0, what.find(" at line "));
  }
}

const std::string kSix =
    R"("attestation_id":"a","attesting_key_id":"k1","attestation_type":"scores",)"
    R"("attested_key_id":"k2","subject_key_ids":["s1","s2"],"cohort_scope":"community")";
const std::string kWritten =
    R"({"attestation_id":"a","attestation_type":"scores","attested_key_id":"k2",)"
    R"("attesting_key_id":"k1","cohort_scope":"community","subject_key_ids":["s1","s2"])";
const std::string kNames =
    "expected one of `attestation_id`, `attesting_key_id`, `attestation_type`, "
    "`attested_key_id`, `subject_key_ids`, `cohort_scope`, `weight`";

TEST(RowMirror, ReadingAndWritingRules) {
  struct Case {
    const char* name;
    std::string input;
    std::string read;                     // from a value and from text alike
    std::optional<std::string> as_text;  // where the text reader says otherwise
  };
  const Case cases[] = {
      {"all seven", "{" + kSix + R"(,"weight":0.75})", kWritten + R"(,"weight":0.75})"},
      {"no weight", "{" + kSix + "}", kWritten + "}"},
      {"weight null", "{" + kSix + R"(,"weight":null})", kWritten + "}"},
      {"weight digits kept", "{" + kSix + R"(,"weight":0.10})", kWritten + R"(,"weight":0.10})"},
      {"no subject keys",
       R"({"attestation_id":"a","attesting_key_id":"k1","attestation_type":"scores",)"
       R"("attested_key_id":"k2","cohort_scope":"community"})",
       R"({"attestation_id":"a","attestation_type":"scores","attested_key_id":"k2",)"
       R"("attesting_key_id":"k1","cohort_scope":"community","subject_key_ids":[]})"},
      {"subject keys null", R"({"subject_key_ids":null})",
       "error: invalid type: null, expected a sequence"},
      {"subject key a number", R"({"subject_key_ids":["s",1]})",
       "error: invalid type: integer `1`, expected a string"},
      {"an eighth member", "{" + kSix + R"(,"tier":"federation"})",
       "error: unknown field `tier`, " + kNames},
      {"no cohort scope",
       R"({"attestation_id":"a","attesting_key_id":"k1","attestation_type":"scores",)"
       R"("attested_key_id":"k2"})",
       "error: missing field `cohort_scope`"},
      {"neither id nor scope", R"({"attesting_key_id":"k1"})",
       "error: missing field `attestation_id`"},
      {"weight as a string", "{" + kSix + R"(,"weight":"0.5"})",
       "error: invalid type: string \"0.5\", expected a JSON number"},
      {"a string", R"("row")", "error: invalid type: string \"row\", expected struct RowMirror"},
      {"a number", "7", "error: invalid type: integer `7`, expected struct RowMirror"},
      {"null", "null", "error: invalid type: null, expected struct RowMirror"},
      {"six values", R"(["a","k1","scores","k2",["s1","s2"],"community"])", kWritten + "}"},
      {"seven values", R"(["a","k1","scores","k2",["s1","s2"],"community",0.10])",
       kWritten + R"(,"weight":0.10})"},
      {"seven values, weight null", R"(["a","k1","scores","k2",["s1","s2"],"community",null])",
       kWritten + "}"},
      {"five values", R"(["a","k1","scores","k2",[]])",
       "error: invalid length 5, expected struct RowMirror with 7 elements"},
      {"four values", R"(["a","k1","scores","k2"])",
       "error: invalid length 5, expected struct RowMirror with 7 elements"},
      {"three values", R"(["a","k1","scores"])",
       "error: invalid length 3, expected struct RowMirror with 7 elements"},
      {"eight values", R"(["a","k1","scores","k2",[],"community",1,2])",
       "error: invalid length 8, expected fewer elements in array",
       "error: trailing characters"},
      // A parsed value cannot hold a name twice; only text can.
      {"a repeated member", "{" + kSix + R"(,"attestation_id":"b"})",
       "error: duplicate field `attestation_id`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) != "a repeated member") EXPECT_EQ(from_value(c.input), c.read);
    EXPECT_EQ(from_text(c.input), c.as_text.value_or(c.read));
  }

  // Writing a record read by these rules and reading the result gives the same record.
  const records::RowMirror mirror =
      read_row_mirror_text(R"(["a","k1","scores","k2",[],"self",-1.50e-3])");
  EXPECT_EQ(read_row_mirror(row_mirror_value(mirror)), mirror);
  EXPECT_EQ(read_row_mirror_text(json::write_compact(row_mirror_value(mirror))), mirror);
}

// As a member of an envelope the same rules hold from a value and from text; absent or null is
// no mirror, and a failed mirror fails the whole envelope with the mirror's text.
TEST(RowMirror, InsideAnEnvelope) {
  EXPECT_FALSE(read_envelope_core(json::parse(R"({"row":null})")).row);
  EXPECT_FALSE(read_envelope_core_text(R"({"dimension":"d"})").row);
  const std::string bad = R"({"row":{"attestation_id":"a","tier":"x"}})";
  try {
    read_envelope_core(json::parse(bad));
    ADD_FAILURE() << "an ill-formed mirror was read";
  } catch (const ValueReadError& e) {
    EXPECT_EQ(std::string(e.what()), "unknown field `tier`, " + kNames);
  }
  try {
    read_envelope_core_text(bad);
    ADD_FAILURE() << "an ill-formed mirror was read";
  } catch (const json::ParseError& e) {
    EXPECT_EQ(std::string(e.what()), "unknown field `tier`, " + kNames + " at line 1 column 35");
  }
}

}  // namespace
}  // namespace fenra::codecs
