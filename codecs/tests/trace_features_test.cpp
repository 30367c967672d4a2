/*
 * Checks that a Features record survives reading and writing, and pins the messages for input the
 * codec refuses. Much of the work is on the model_class member, a tagged value whose kind decides
 * whether it carries a string or null and which may arrive as an object or a two-element array.
 * Inputs are built by joining a shared run of leading members to the part under test, so expected
 * columns are computed from the length of that run or cut off the message. Some cases are also
 * read from a parsed value, where acceptance must match but the wording for surplus elements
 * differs.
 */
#include "fenra/codecs/trace_features.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/detail/kinded_walk.hpp"
#include "fenra/codecs/detail/walk.hpp"

namespace fenra::codecs {
namespace {

namespace json = base::json;
using records::Features;

// The first three members of a Features object, without the opening brace and with a trailing
// comma, so a user adds "{" before it and at least one more member after it. Despite the name,
// agent_role, thought_start and memory_count are set, which lets the round trip cover both filled
// and null entries.
const std::string kNulls =
    R"("declared":{"agent_role":"r","agent_template":null,"deployment_domain":null,)"
    R"("deployment_type":null,"deployment_region":null,"deployment_trust_mode":null},)"
    R"("step_timestamps":{"thought_start":"2025-01-01T00:00:00.120Z","snapshot":null,)"
    R"("dma_results":null,"aspdma":null,"idma":null,"tsaspdma":null,"conscience":null,)"
    R"("action_result":null},"observation_weights":{"memory_count":4,"context_tokens":null,)"
    R"("conversation_turns":null,"alternatives_considered":null,"conscience_checks_count":null},)";

// Returns the parse error's text, or an empty string if the read succeeds, so an input that is
// wrongly accepted fails the comparison with its expected message. Only ParseError is caught;
// another exception type ends the test.
std::string error_of(const std::string& text) {
  try {
    read_features_text(text);
  } catch (const json::ParseError& e) {
    return e.what();
  }
  return "";
}

TEST(FeaturesCodec, RoundTripsWhatGetFeaturesReturns) {
  const std::string text =
      "{" + kNulls +
      R"("models_used":["m1","m2"],"component_blobs":{"a":[1,{"y":1,"x":2}],"b":null},)"
      R"("cost_estimate":0.25,"total_tokens":12,"model_class":{"kind":"Named","value":"gpt"}})";
  const Features f = read_features_text(text);
  EXPECT_EQ(f.model_class.value, "gpt");
  EXPECT_EQ(*f.observation_weights.memory_count, 4u);
  const std::string written = write_features(f);
  EXPECT_EQ(read_features_text(written), f);
  // Nothing but the keys inside component_blobs is reordered: {"y":1,"x":2} comes out with x
  // first. The timestamp keeps its three fractional digits, .120, and null axes are written out
  // instead of being dropped.
  EXPECT_EQ(written, "{" + kNulls +
                         R"("models_used":["m1","m2"],"component_blobs":{"a":[1,{"x":2,"y":1}],)"
                         R"("b":null},"cost_estimate":0.25,"total_tokens":12,)"
                         R"("model_class":{"kind":"Named","value":"gpt"}})");
  // Absent axes and extra members read as null / are dropped.
  const Features sparse = read_features_text(
      R"({"extra":1,"declared":{},"step_timestamps":{},"observation_weights":{},"models_used":[],)"
      R"("component_blobs":{"k":1,"k":2},"cost_estimate":3,"total_tokens":18446744073709551615,)"
      R"("model_class":{"kind":"Unknown"}})");
  // An integer token is accepted for the floating-point cost, while RefusedForms shows that 12.0
  // is not accepted for the integer total_tokens.
  EXPECT_EQ(sparse.cost_estimate, 3.0);
  EXPECT_EQ(sparse.total_tokens, 18446744073709551615u);  // the whole unsigned range
  EXPECT_EQ(json::write_compact(sparse.component_blobs.at("k")), "2");  // the later value wins
  // An Unknown class is written as its kind alone, with no "value" member, and the reader accepts
  // that same short form.
  EXPECT_EQ(json::write_compact(features_value(sparse).as_object().find("model_class")[0]),
            R"({"kind":"Unknown"})");
}

TEST(FeaturesCodec, RefusedForms) {
  const std::string head = "{" + kNulls + R"("models_used":[],"component_blobs":{},)";
  // Columns are counted from the end of head. Here the remaining text is 35 characters long and
  // the missing member is noticed at its last one, the closing brace.
  EXPECT_EQ(error_of(head + R"("cost_estimate":1,"total_tokens":1})"),
            "missing field `model_class` at line 1 column " + std::to_string(head.size() + 35));
  EXPECT_EQ(
      error_of(head + R"("cost_estimate":1,"total_tokens":12.0,"model_class":{"kind":"Unknown"}})"),
      "invalid type: floating point `12.0`, expected u64 at line 1 column " +
          std::to_string(head.size() + 37));
  EXPECT_EQ(error_of(head + R"("cost_estimate":1,"total_tokens":-1,"model_class":{"kind":"Unknown"}})"),
            "invalid value: integer `-1`, expected u64 at line 1 column " +
                std::to_string(head.size() + 35));
  EXPECT_EQ(error_of(R"({"component_blobs":[]})"),
            "invalid type: sequence, expected a map at line 1 column 19");
  // The array form maps elements to members by position, so the lone 1 is tried as the first
  // member, declared, and the message names that member's type.
  EXPECT_EQ(error_of("[1]"),
            "invalid type: integer `1`, expected struct DeclaredCohortAxes at line 1 column 2");
  // Seven elements are readable but the eighth, model_class, is absent. Column 20 is the closing
  // bracket.
  EXPECT_EQ(error_of(R"([{},{},{},[],{},1,1])"),
            "invalid length 7, expected struct Features with 8 elements at line 1 column 20");
}

// The model class's "kind" takes the variant as a string or as an object with the variant's name
// as its one member holding null; anything else is refused with the reader's message.
TEST(FeaturesCodec, ModelClassKindForms) {
  // Ends right after the model_class colon, so each case supplies only the class, and the helpers
  // add the brace that closes the record.
  const std::string head = "{" + kNulls +
                           R"("models_used":[],"component_blobs":{},"cost_estimate":1,)"
                           R"("total_tokens":1,"model_class":)";
  const auto kind_of = [&](const std::string& model_class) {
    return read_features_text(head + model_class + "}").model_class.kind;
  };
  // Drops the position, because the column depends on the length of head and would hide what these
  // cases compare. A message without a position is kept whole.
  const auto refusal_of = [&](const std::string& model_class) {
    const std::string e = error_of(head + model_class + "}");
    return e.substr(0, e.find(" at line "));
  };
  using Kind = records::ModelClass::Kind;
  const struct {
    std::string text;
    Kind kind;
  } read[] = {
      {R"({"kind":"Unknown"})", Kind::Unknown},
      {R"({"kind" :	"Named","value":"m"})", Kind::Named},
      {"{\"kind\"\n:\r\n\"Named\",\"value\":\"m\"}", Kind::Named},
      {R"({"kind":{"Named":null},"value":"m"})", Kind::Named},
      {R"({"kind":{ "Named" : null },"value":"m"})", Kind::Named},
      {R"({"kind":{"Unknown":null}})", Kind::Unknown},
      {R"({"kind":"N\u0061med","value":"m"})", Kind::Named},
      {R"({"kind":{"N\u0061med":null},"value":"m"})", Kind::Named},
      {R"({"value":"m","kind":{"Named":null}})", Kind::Named},
  };
  for (const auto& c : read) EXPECT_EQ(kind_of(c.text), c.kind) << c.text;
  EXPECT_EQ(read_features_text(head + R"({"value":"m","kind":{"Named":null}})" + "}")
                .model_class.value,
            "m");

  // Matching is case-sensitive and has no catch-all. The one-member object form must hold exactly
  // one known name with null: an empty object or a second member gives "expected value", while a
  // string in place of null gives a type message.
  const struct {
    std::string text;
    std::string refusal;
  } refused[] = {
      {R"({"kind":"named"})", "unknown variant `named`, expected `Unknown` or `Named`"},
      {R"({"kind":""})", "unknown variant ``, expected `Unknown` or `Named`"},
      {R"({"kind":null})", "expected value"},
      {R"({"kind":1})", "expected value"},
      {R"({"kind":true})", "expected value"},
      {R"({"kind":false})", "expected value"},
      {R"({"kind":["Named"]})", "expected value"},
      {R"({"kind":{}})", "expected value"},
      {R"({"kind":{"Named":null,"x":1}})", "expected value"},
      {R"({"kind":{"Named":"x"}})", R"(invalid type: string "x", expected unit)"},
      {R"({"kind":{"Named":nul}})", "expected ident"},
      {R"({"kind":{1:null}})", "key must be a string"},
      {R"({"kind":{"Other":null}})", "unknown variant `Other`, expected `Unknown` or `Named`"},
  };
  for (const auto& c : refused) EXPECT_EQ(refusal_of(c.text), c.refusal) << c.text;

  // The input ending inside the kind member.
  for (const auto& [text, refusal] :
       {std::pair{R"({"kind")", "EOF while parsing an object"},
        std::pair{R"({"kind":)", "EOF while parsing a value"},
        std::pair{R"({"kind":{)", "EOF while parsing an object"}}) {
    // No closing brace is added here, since the input has to end inside the kind member. The
    // message depends on where it stops: after the key or an opening brace it names an object,
    // after the colon a value.
    const std::string e = error_of(head + text);
    EXPECT_EQ(e.substr(0, e.find(" at line ")), refusal) << text;
  }
}

// The class as a whole: "kind" and "value" in either order beside skipped members, or the array
// [word, content]; Unknown carries only null. Read alike from text and from a parsed value (the
// PostgreSQL column).
TEST(FeaturesCodec, ModelClassIsAdjacentlyTagged) {
  const std::string head = "{" + kNulls +
                           R"("models_used":[],"component_blobs":{},"cost_estimate":1,)"
                           R"("total_tokens":1,"model_class":)";
  using records::ModelClass;
  using Kind = ModelClass::Kind;
  // In the third row the skipped member x contains its own "kind":1, which must not be taken for
  // the tag of the class.
  const struct {
    std::string text;
    ModelClass read;
  } read[] = {
      {R"({"kind":"Unknown","value":null})", {Kind::Unknown, ""}},
      {R"({"value":null,"kind":"Unknown"})", {Kind::Unknown, ""}},
      {R"({"value":"m","x":{"kind":1},"kind":"Named"})", {Kind::Named, "m"}},
      {R"({"kind":"Named","x":[1],"value":"m"})", {Kind::Named, "m"}},
      {R"(["Named","m"])", {Kind::Named, "m"}},
      {R"([ "Unknown" , null ])", {Kind::Unknown, ""}},
  };
  for (const auto& c : read) {
    const std::string text = head + c.text + "}";
    EXPECT_EQ(read_features_text(text).model_class, c.read) << c.text;
    // Walks the same document as a parsed value with the same field table, so a form accepted from
    // text can't be refused or read differently from a stored value.
    EXPECT_EQ(detail::read_tree(json::parse(text), fields<Features>).model_class, c.read)
        << c.text;
  }

  // Pairs with the two members swapped expect the same message, so a value that comes first is
  // still checked against the kind that follows. Named needs a value, and a repeated value is
  // refused in either order. The one-member object form of the variant name, allowed under "kind",
  // isn't accepted as the first array element.
  const struct {
    std::string text;
    std::string refusal;
  } refused[] = {
      {R"({"kind":"Unknown","value":3})",
       "invalid type: integer `3`, expected unit variant ModelClass::Unknown"},
      {R"({"value":"m","kind":"Unknown"})",
       R"(invalid type: string "m", expected unit variant ModelClass::Unknown)"},
      {R"({"kind":"Named"})", "missing field `value`"},
      {R"({"value":"m"})", "missing field `kind`"},
      {R"({"kind":"Named","value":1})", "invalid type: integer `1`, expected a string"},
      {R"({"value":1,"kind":"Named"})", "invalid type: integer `1`, expected a string"},
      {R"({"kind":"Named","value":"a","value":"b"})", "duplicate field `value`"},
      {R"({"value":"a","kind":"Named","value":"b"})", "duplicate field `value`"},
      {R"({"kind":"Other","value":"a"})", "unknown variant `Other`, expected `Unknown` or `Named`"},
      {R"([])", "invalid length 0, expected adjacently tagged enum ModelClass"},
      {R"(["Unknown"])", "invalid length 1, expected adjacently tagged enum ModelClass"},
      {R"(["Named","m","n"])", "trailing characters"},
      {R"(["Named",1])", "invalid type: integer `1`, expected a string"},
      {R"(["Unknown","m"])", R"(invalid type: string "m", expected unit variant ModelClass::Unknown)"},
      {R"([{"Named":null},"m"])", "invalid type: map, expected variant identifier"},
      {R"("Unknown")", R"(invalid type: string "Unknown", expected adjacently tagged enum ModelClass)"},
      {R"(7)", "invalid type: integer `7`, expected adjacently tagged enum ModelClass"},
  };
  for (const auto& c : refused) {
    const std::string e = error_of(head + c.text + "}");
    EXPECT_EQ(e.substr(0, e.find(" at line ")), c.refusal) << c.text;
  }
  // From a parsed value a surplus element is counted, not met as trailing text.
  try {
    detail::read_tree(json::parse(head + R"(["Named","m","n"]})"), fields<Features>);
    // Without this line, a read that wrongly succeeded would skip the handler and the test would
    // pass.
    ADD_FAILURE() << "a three-element class was read";
  } catch (const ValueReadError& e) {
    EXPECT_EQ(std::string(e.what()), "invalid length 3, expected fewer elements in array");
  }
}

}  // namespace
}  // namespace fenra::codecs
