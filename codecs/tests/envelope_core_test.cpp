#include "fenra/codecs/envelope_core.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"

namespace fenra::codecs {
namespace {

namespace json = base::json;
using records::EnvelopeCore;
using records::RowMirror;

std::string written(const EnvelopeCore& envelope) {
  return json::write_compact(envelope_core_value(envelope));
}

std::string read_error(const std::string& text) {
  try {
    read_envelope_core_text(text);
  } catch (const json::ParseError& e) {
    return e.what();
  }
  return "";
}

// The six required mirror members, as an object body and as array elements.
const std::string kMirror =
    R"("attestation_id":"a","attesting_key_id":"k1","attestation_type":"scores",)"
    R"("attested_key_id":"k2","cohort_scope":"family")";
const std::string kMirrorWritten =
    R"({"attestation_id":"a","attestation_type":"scores","attested_key_id":"k2",)"
    R"("attesting_key_id":"k1","cohort_scope":"family","subject_key_ids":[]})";

TEST(EnvelopeCoreCodec, ReadsAndWritesBackLosslessly) {
  struct Case {
    std::string input;
    std::string output;  // the value form's text: members in key order
  };
  const Case cases[] = {
      {"{}", "{}"},
      {R"({"dimension":"x","extra":{"a":1.50}})", R"({"dimension":"x","extra":{"a":1.50}})"},
      {R"({"expires_at":null,"row":null,"scope":null,"media":null})", "{}"},
      {R"({"scope":"family"})", R"({"scope":"family"})"},
      {R"({"scope":["family"]})", R"({"scope":["family"]})"},
      {R"({"scope":[]})", R"({"scope":[]})"},
      // Kept members stand among the named ones in key order; a kept null stays.
      {R"({"zeta":true,"dimension":"d","alpha":null})",
       R"({"alpha":null,"dimension":"d","zeta":true})"},
      // A repeated kept member keeps its last value; nested objects come out in key order.
      {R"({"x":1,"x":{"b":2,"a":[1E3,-0]}})", R"({"x":{"a":[1E3,-0],"b":2}})"},
      {R"({"media":{"derived_from":"h","codec":"av1"},"asserted_at":"not a time"})",
       R"({"asserted_at":"not a time","media":{"codec":"av1","derived_from":"h"}})"},
      {R"({"attach_window_secs":0,"witness_cadence_secs":18446744073709551615,)"
       R"("witness_quorum":4294967295,"recovery_commitments":{"h2":"c2","h1":"c1"},)"
       R"("successor_keys":["s1","s2"],"accord_root":"r"})",
       R"({"accord_root":"r","attach_window_secs":0,"recovery_commitments":{"h1":"c1","h2":"c2"},)"
       R"("successor_keys":["s1","s2"],"witness_cadence_secs":18446744073709551615,)"
       R"("witness_quorum":4294967295})"},
      // The mirror: subject list written even when empty, weight digits kept, array form read.
      {"{\"row\":{" + kMirror + "}}", "{\"row\":" + kMirrorWritten + "}"},
      {R"({"row":["a","k1","scores","k2",[],"family"]})", "{\"row\":" + kMirrorWritten + "}"},
      {R"({"row":["a","k1","scores","k2",["s"],"family",0.50]})",
       R"({"row":{"attestation_id":"a","attestation_type":"scores","attested_key_id":"k2",)"
       R"("attesting_key_id":"k1","cohort_scope":"family","subject_key_ids":["s"],"weight":0.50}})"},
      {R"({"row":["a","k1","scores","k2",[],"family",null]})", "{\"row\":" + kMirrorWritten + "}"},
      // A member the mirror refuses is kept when it stands in the envelope itself.
      {R"({"extra":1})", R"({"extra":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EnvelopeCore envelope = read_envelope_core_text(c.input);
    EXPECT_EQ(written(envelope), c.output);
    EXPECT_EQ(read_envelope_core(json::parse(c.input)), envelope);
    EXPECT_EQ(read_envelope_core_text(c.output), envelope);
  }
}

TEST(EnvelopeCoreCodec, TypedMembers) {
  EnvelopeCore envelope = read_envelope_core_text(
      R"({"scope":"family","dimension":"consent:state:granted","extra":{"a":1.50},)"
      R"("row":["a","k1","scores","k2",["s"],"family",0.50]})");
  ASSERT_TRUE(envelope.scope);
  EXPECT_EQ(std::get<std::string>(*envelope.scope), "family");
  EXPECT_EQ(envelope.dimension, "consent:state:granted");
  ASSERT_EQ(envelope.extra.size(), 1u);
  EXPECT_EQ(json::write_compact(envelope.extra.at("extra")), R"({"a":1.50})");
  ASSERT_TRUE(envelope.row);
  EXPECT_EQ(envelope.row->weight, json::Number{"0.50"});
  EXPECT_EQ(envelope.row->subject_key_ids, std::vector<std::string>{"s"});

  envelope = read_envelope_core_text(R"({"scope":["family"]})");
  EXPECT_EQ(std::get<std::vector<std::string>>(*envelope.scope),
            std::vector<std::string>{"family"});
}

TEST(EnvelopeCoreCodec, KeptMembersNeverOverrideNamedOnes) {
  EnvelopeCore envelope;
  envelope.dimension = "typed";
  envelope.extra.emplace("dimension", json::Value("kept"));
  envelope.extra.emplace("expires_at", json::Value("kept"));  // named but none: still not written
  envelope.extra.emplace("other", json::Value(1));
  EXPECT_EQ(written(envelope), R"({"dimension":"typed","other":1})");
}

TEST(EnvelopeCoreCodec, Refusals) {
  const std::string unknown_in_mirror =
      "unknown field `extra`, expected one of `attestation_id`, `attesting_key_id`, "
      "`attestation_type`, `attested_key_id`, `subject_key_ids`, `cohort_scope`, `weight`";
  struct Case {
    std::string input;
    std::string error;
  };
  const Case cases[] = {
      {"[]", "invalid type: sequence, expected struct EnvelopeCore at line 1 column 0"},
      {R"("x")", "invalid type: string \"x\", expected struct EnvelopeCore at line 1 column 3"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{} x", "trailing characters at line 1 column 4"},
      {R"({"dimension":1})", "invalid type: integer `1`, expected a string at line 1 column 14"},
      {R"({"dimension":"a","dimension":"a"})", "duplicate field `dimension` at line 1 column 28"},
      {R"({"scope":7})",
       "data did not match any variant of untagged enum ScopeSet at line 1 column 10"},
      {R"({"scope":["a",1]})",
       "data did not match any variant of untagged enum ScopeSet at line 1 column 16"},
      {R"({"attach_window_secs":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 24"},
      {R"({"attach_window_secs":1.5})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 25"},
      {R"({"witness_quorum":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
      {R"({"recovery_commitments":{"h":1}})",
       "invalid type: integer `1`, expected a string at line 1 column 30"},
      {R"({"successor_keys":"k"})",
       "invalid type: string \"k\", expected a sequence at line 1 column 21"},
      {"{\"row\":{" + kMirror + ",\"extra\":1}}", unknown_in_mirror + " at line 1 column 135"},
      {R"({"row":{"attestation_id":"a"}})", "missing field `attesting_key_id` at line 1 column 29"},
      {R"({"row":["a","k1","scores","k2",[]]})",
       "invalid length 5, expected struct RowMirror with 7 elements at line 1 column 34"},
      {R"({"row":["a","k1","scores","k2",[],"family",1,2]})",
       "trailing characters at line 1 column 46"},
      {R"({"row":["a","k1","scores","k2",null,"family"]})",
       "invalid type: null, expected a sequence at line 1 column 35"},
      {"{\"row\":{" + kMirror + ",\"weight\":\"0.5\"}}",
       "invalid type: string \"0.5\", expected a JSON number at line 1 column 142"},
      {"{\"row\":{" + kMirror + ",\"weight\":true}}",
       "invalid type: boolean `true`, expected a JSON number at line 1 column 141"},
      {"{\"row\":{" + kMirror + ",\"weight\":[1]}}",
       "invalid type: sequence, expected a JSON number at line 1 column 137"},
      {R"({"row":"a"})",
       "invalid type: string \"a\", expected struct RowMirror at line 1 column 10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(read_error(c.input), c.error);
  }
}

TEST(EnvelopeCoreCodec, ValueReadersRefuseAsTheTextReaders) {
  auto value_error = [](const std::string& text, bool mirror) -> std::string {
    try {
      if (mirror) {
        read_row_mirror(json::parse(text));
      } else {
        read_envelope_core(json::parse(text));
      }
    } catch (const ValueReadError& e) {
      return e.what();
    }
    return "";
  };
  EXPECT_EQ(value_error("[]", false), "invalid type: sequence, expected struct EnvelopeCore");
  EXPECT_EQ(value_error(R"({"scope":7})", false),
            "data did not match any variant of untagged enum ScopeSet");
  EXPECT_EQ(value_error(R"({"row":{"x":1}})", false).substr(0, 22), "unknown field `x`, exp");
  EXPECT_EQ(value_error(R"(["a","k1","scores","k2",[],"family",1,2])", true),
            "invalid length 8, expected fewer elements in array");
  EXPECT_EQ(value_error(R"(["a","k1","scores","k2",[]])", true),
            "invalid length 5, expected struct RowMirror with 7 elements");
}

TEST(RowMirrorCodec, StandsAloneInBothForms) {
  RowMirror mirror = read_row_mirror_text(R"(["a","k1","scores","k2",["s1","s2"],"self",-1.25e2])");
  EXPECT_EQ(mirror.attesting_key_id, "k1");
  EXPECT_EQ(mirror.weight, json::Number{"-1.25e2"});
  const std::string text = json::write_compact(row_mirror_value(mirror));
  EXPECT_EQ(text, R"({"attestation_id":"a","attestation_type":"scores","attested_key_id":"k2",)"
                  R"("attesting_key_id":"k1","cohort_scope":"self","subject_key_ids":["s1","s2"],)"
                  R"("weight":-1.25e2})");
  EXPECT_EQ(read_row_mirror_text(text), mirror);
  EXPECT_EQ(read_row_mirror(json::parse(text)), mirror);

  json::Reader reader(R"([{"attestation_id":"a","attesting_key_id":"b","attestation_type":"c",)"
                      R"("attested_key_id":"d","cohort_scope":"e"},1])");
  reader.begin_array();
  ASSERT_TRUE(reader.next_element());
  EXPECT_EQ(read_row_mirror(reader).cohort_scope, "e");
  ASSERT_TRUE(reader.next_element());
  EXPECT_EQ(reader.read_integer<int>(), 1);
}

}  // namespace
}  // namespace fenra::codecs
