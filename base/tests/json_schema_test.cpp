// JSON Schema validation over the drafts it reads: each keyword's violation text, what each draft
// changes (boolean exclusive bounds, tuples and prefix items, asserted formats, dependencies, the
// reach of a reference's siblings, conditionals), references by pointer, id and anchor, what
// unevaluated keywords see through the applicators, and the schemas that do not compile.

#include "fenra/base/json/schema.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"

namespace fenra::base::json {
namespace {

// These prefixes are member fragments, not objects: each ends in a comma so that with() can put
// the keywords under test straight after it. A case written without one of them, and without a
// "$schema" of its own, is judged by the 2020-12 rules. That is why the plain cases may use
// "prefixItems" and numeric "exclusiveMinimum".
constexpr const char* kDraft4 = R"("$schema":"http://json-schema.org/draft-04/schema#",)";
// Draft 6 comes before the conditionals: with "if", "then" and "multipleOf":2 the instance 3 stays
// valid here, while the same members under draft 7 report it.
constexpr const char* kDraft6 = R"("$schema":"http://json-schema.org/draft-06/schema#",)";
// The last draft whose formats and content keywords give violations, and one where members beside
// a "$ref" are ignored: "type":"string" next to a reference to {} lets 1 pass, but reports it
// under the default rules.
constexpr const char* kDraft7 = R"("$schema":"http://json-schema.org/draft-07/schema#",)";
// Still reads an array under "items" as a tuple, with "additionalItems" for the rest, yet already
// ignores "dependencies" in favour of "dependentRequired".
constexpr const char* kDraft2019 = R"("$schema":"https://json-schema.org/draft/2019-09/schema",)";

// One row of the table: two JSON texts and the exact messages expected from validating the second
// against the first.
struct Case {
  std::string schema;
  std::string instance;
  // Order counts, since the whole list is compared. In the second row the message for the value of
  // "a" must come before the one for the missing "b".
  std::vector<std::string> violations;  // none: the instance is valid
};

// Builds the schema text for a named draft. The members go in without outer braces and must not be
// empty, because the draft text ends in a comma: kDraft4 with "maximum":2 gives
// {"$schema":"...","maximum":2}.
std::string with(const char* draft, const std::string& members) {
  return "{" + std::string(draft) + members + "}";
}

// Runs a table of schema and instance pairs through validate_json_schema. Numbers are judged by
// quantity but quoted as written: 1.0 satisfies "integer" and matches the enum value 1, and
// [1,1.0] counts as a repeated item, though Value equality holds 1 and 1.0 apart. So the validator
// cannot lean on that equality for "enum", "const" or "uniqueItems". Division has to be exact in
// decimal: 0.0075 is 75 times 0.0001 and passes, 0.00751 is 75.1 times and fails. 1e308 over
// 0.123456789 is about 8.1e308, beyond a double, and must still give a violation.
TEST(JsonSchema, EachKeywordAndDraftGivesItsViolations) {
  // Rows that look alike differ in one rule, so keep such pairs together when editing. With
  // unevaluatedProperties and anyOf, {"a":1,"b":2} fails the first branch because 1 is no string;
  // that branch then marks nothing, the second marks "b", and "a" is reported. In "oneOf", 1 is
  // both an integer and at least 0, which gives the "more than one" text rather than the "not
  // valid under any" text. In a reference, ~1 stands for a slash and %25 for a percent sign, so
  // "#/$defs/c%25d" finds the key "c%d".
  const std::vector<Case> cases = {
      // Types, enumerations and constants.
      {R"({"type":"object","required":["a"]})", R"({"a":1})", {}},
      {R"({"type":"object","properties":{"a":{"type":"string"}},"required":["b"]})", R"({"a":1})",
       {R"(1 is not of type "string")", R"("b" is a required property)"}},
      {R"({"type":["string","null"]})", "1", {R"(1 is not of types "string", "null")"}},
      {R"({"type":"integer"})", "1.0", {}},
      {R"({"type":"integer"})", "1.5", {R"(1.5 is not of type "integer")"}},
      {R"({"enum":[1,"a",null]})", "2", {R"(2 is not one of 1, "a" or null)"}},
      {R"({"enum":[1,2]})", "3", {"3 is not one of 1 or 2"}},
      {R"({"enum":[1,2,3,4,5]})", "6", {"6 is not one of 1, 2 or 3 other candidates"}},
      {R"({"enum":[1]})", "1.0", {}},
      {R"({"const":{"a":1,"b":[2]}})", R"({"b":[2.0],"a":1})", {}},
      {R"({"const":"x"})", R"("y")", {R"("x" was expected)"}},
      // Numbers.
      {R"({"minimum":2})", "1", {"1 is less than the minimum of 2"}},
      {R"({"maximum":2})", "3", {"3 is greater than the maximum of 2"}},
      {R"({"exclusiveMinimum":2})", "2", {"2 is less than or equal to the minimum of 2"}},
      {R"({"exclusiveMaximum":2})", "2", {"2 is greater than or equal to the maximum of 2"}},
      {with(kDraft4, R"("minimum":2,"exclusiveMinimum":true)"), "2",
       {"2 is less than or equal to the minimum of 2"}},
      {with(kDraft4, R"("maximum":2,"exclusiveMaximum":false)"), "2", {}},
      {R"({"multipleOf":0.0001})", "0.0075", {}},
      {R"({"multipleOf":0.0001})", "0.00751", {"0.00751 is not a multiple of 0.0001"}},
      {R"({"multipleOf":2})", "7", {"7 is not a multiple of 2"}},
      {R"({"multipleOf":0.123456789})", "1e308", {"1e308 is not a multiple of 0.123456789"}},
      // Strings: lengths count code points, patterns are not anchored.
      {R"({"minLength":2})", "\"\u00e9\"", {"\"\u00e9\" is shorter than 2 characters"}},
      {R"({"maxLength":1})", R"("ab")", {R"("ab" is longer than 1 character)"}},
      {R"({"pattern":"^a+$"})", R"("ab")", {R"("ab" does not match "^a+$")"}},
      {R"({"pattern":"b"})", R"("abc")", {}},
      // Formats are asserted up to draft 7 and only annotate after it.
      {with(kDraft7, R"("format":"date")"), R"("2021-02-29")", {R"("2021-02-29" is not a "date")"}},
      {with(kDraft7, R"("format":"date-time")"), R"("2020-02-29T23:59:60.5+01:00")", {}},
      {with(kDraft4, R"("format":"ipv4")"), R"("1.2.3.04")", {R"("1.2.3.04" is not a "ipv4")"}},
      {with(kDraft6, R"("format":"ipv6")"), R"("::1")", {}},
      {with(kDraft7, R"("format":"hostname")"), R"("-a.example")",
       {R"("-a.example" is not a "hostname")"}},
      {R"({"format":"date"})", R"("2021-02-29")", {}},
      {with(kDraft7, R"("contentEncoding":"base64")"), R"("!!")",
       {R"("!!" is not compliant with "base64" content encoding)"}},
      {with(kDraft7, R"("contentMediaType":"application/json","contentEncoding":"base64")"),
       R"("e3g=")", {R"("e3g=" is not compliant with "application/json" media type)"}},
      {R"({"contentEncoding":"base64"})", R"("!!")", {}},
      // Arrays.
      {R"({"minItems":1})", "[]", {"[] has less than 1 item"}},
      {R"({"maxItems":2})", "[1,2,3]", {"[1,2,3] has more than 2 items"}},
      {R"({"uniqueItems":true})", "[1,1.0]", {"[1,1.0] has non-unique elements"}},
      {R"({"uniqueItems":true})", R"([{"a":1,"b":2},{"b":2,"a":1}])",
       {R"([{"a":1,"b":2},{"b":2,"a":1}] has non-unique elements)"}},
      {R"({"contains":{"type":"string"}})", "[1]", {"None of [1] are valid under the given schema"}},
      {with(kDraft4, R"("contains":{"type":"string"})"), "[1]", {}},
      {with(kDraft2019, R"("items":[{}],"additionalItems":false)"), "[1,2,3]",
       {"Additional items are not allowed (2, 3 were unexpected)"}},
      {with(kDraft2019, R"("items":[{"type":"string"}])"), R"(["a",1])", {}},
      {R"({"prefixItems":[{}],"items":false})", "[1,2]",
       {"Additional items are not allowed (2 was unexpected)"}},
      {R"({"prefixItems":[{"type":"string"}],"additionalItems":false})", "[1,2]",
       {R"(1 is not of type "string")"}},
      {R"({"prefixItems":[{}],"unevaluatedItems":false})", "[1,2]",
       {"Unevaluated items are not allowed ('2' was unexpected)"}},
      // Objects.
      {R"({"minProperties":2})", R"({"a":1})", {R"({"a":1} has less than 2 properties)"}},
      {R"({"maxProperties":1})", R"({"a":1,"b":2})", {R"({"a":1,"b":2} has more than 1 property)"}},
      {R"({"properties":{"a":{}},"patternProperties":{"^x":{}},"additionalProperties":false})",
       R"({"a":1,"xy":2,"b":3})", {"Additional properties are not allowed ('b' was unexpected)"}},
      {R"({"additionalProperties":false})", R"({"b":1,"c":2})",
       {"Additional properties are not allowed ('b', 'c' were unexpected)"}},
      {R"({"propertyNames":{"maxLength":2}})", R"({"abc":1})",
       {R"("abc" is longer than 2 characters)"}},
      {with(kDraft7, R"("dependencies":{"a":["b"],"c":{"required":["d"]}})"), R"({"a":1,"c":2})",
       {R"("b" is a required property)", R"("d" is a required property)"}},
      {with(kDraft2019, R"("dependencies":{"a":["b"]})"), R"({"a":1})", {}},
      {with(kDraft2019, R"("dependentRequired":{"a":["b"]})"), R"({"a":1})",
       {R"("b" is a required property)"}},
      {R"({"allOf":[{"properties":{"a":{}}}],"unevaluatedProperties":false})", R"({"a":1,"b":2})",
       {"Unevaluated properties are not allowed ('b' was unexpected)"}},
      // A branch that fails evaluates nothing.
      {R"({"anyOf":[{"properties":{"a":{"type":"string"}}},{"properties":{"b":{}}}],)"
       R"("unevaluatedProperties":false})",
       R"({"a":1,"b":2})", {"Unevaluated properties are not allowed ('a' was unexpected)"}},
      {R"({"if":{"required":["a"]},"then":{"properties":{"a":{}}},"unevaluatedProperties":false})",
       R"({"a":1})", {}},
      // Applicators and the false schema.
      {R"({"anyOf":[{"type":"string"},{"minimum":5}]})", "1",
       {"1 is not valid under any of the schemas listed in the 'anyOf' keyword"}},
      {R"({"oneOf":[{"type":"string"},{"type":"boolean"}]})", "1",
       {"1 is not valid under any of the schemas listed in the 'oneOf' keyword"}},
      {R"({"oneOf":[{"type":"integer"},{"minimum":0}]})", "1",
       {"1 is valid under more than one of the schemas listed in the 'oneOf' keyword"}},
      {R"({"not":{"type":"integer"}})", "1", {R"({"type":"integer"} is not allowed for 1)"}},
      {"false", "1", {"False schema does not allow 1"}},
      {R"({"properties":{"a":false}})", R"({"a":[1]})", {"False schema does not allow [1]"}},
      {with(kDraft7, R"("if":{"minimum":0},"then":{"multipleOf":2},"else":{"type":"string"})"), "3",
       {"3 is not a multiple of 2"}},
      {with(kDraft7, R"("if":{"minimum":0},"then":{"multipleOf":2},"else":{"type":"string"})"),
       "-1", {R"(-1 is not of type "string")"}},
      {with(kDraft6, R"("if":{"minimum":0},"then":{"multipleOf":2})"), "3", {}},
      // References: a pointer, a sibling's reach, ids, anchors, escapes and recursion.
      {R"({"$defs":{"pos":{"minimum":0}},"$ref":"#/$defs/pos"})", "-1",
       {"-1 is less than the minimum of 0"}},
      {with(kDraft7, R"("definitions":{"a":{}},"$ref":"#/definitions/a","type":"string")"), "1", {}},
      {R"({"$defs":{"a":{}},"$ref":"#/$defs/a","type":"string"})", "1",
       {R"(1 is not of type "string")"}},
      {R"({"$id":"http://example.com/root.json","$defs":{"a":{"$id":"item.json","type":"string"}},)"
       R"("properties":{"x":{"$ref":"item.json"}}})",
       R"({"x":1})", {R"(1 is not of type "string")"}},
      {with(kDraft4, R"("id":"http://example.com/s","definitions":{"a":{"id":"#n","type":"null"}},)"
                     R"("$ref":"#n")"),
       "1", {R"(1 is not of type "null")"}},
      {R"({"$defs":{"a":{"$anchor":"name","type":"string"}},"$ref":"#name"})", "1",
       {R"(1 is not of type "string")"}},
      {R"({"$defs":{"a/b":{"type":"string"},"c%d":{"type":"null"}},)"
       R"("properties":{"x":{"$ref":"#/$defs/a~1b"},"y":{"$ref":"#/$defs/c%25d"}}})",
       R"({"x":1,"y":1})", {R"(1 is not of type "string")", R"(1 is not of type "null")"}},
      {R"({"type":"object","properties":{"next":{"$ref":"#"}}})", R"({"next":{"next":1}})",
       {R"(1 is not of type "object")"}},
      // The draft: a "$schema" that is no text reads as 2020-12; either scheme, with or without "#".
      {R"({"$schema":7,"prefixItems":[{"type":"string"}]})", "[1]", {R"(1 is not of type "string")"}},
      {R"({"$schema":"https://json-schema.org/draft-07/schema","format":"ipv4"})", R"("1.2.3")",
       {R"("1.2.3" is not a "ipv4")"}},
      {R"({"$schema":"http://json-schema.org/draft/2020-12/schema#","format":"ipv4"})",
       R"("1.2.3")", {}},
      // Schemas that do not compile.
      {R"({"$schema":"http://example.com/s"})", "1",
       {R"(schema compile error: unknown meta-schema "http://example.com/s")"}},
      {R"({"$ref":"#/$defs/none"})", "1",
       {R"(schema compile error: unresolvable reference "#/$defs/none")"}},
      {R"({"minimum":"1"})", "1", {R"(schema compile error: "minimum" must be a number)"}},
      {R"({"items":[{}]})", "[1]",
       {"schema compile error: [{}] is not a schema: a schema is an object or a boolean"}},
      {with(kDraft4, R"("exclusiveMinimum":2)"), "1",
       {R"(schema compile error: "exclusiveMinimum" must be a boolean)"}},
  };
  // Schema and instance are parsed afresh for each row, so no row depends on the one before it.
  for (const Case& c : cases) {
    // The expectations below sit on the same two lines for the whole table, so this text is what
    // tells a reader which row failed.
    SCOPED_TRACE(c.schema + " / " + c.instance);
    // The result is an optional list of messages. A schema that does not compile is reported
    // through the same list, as one message starting with "schema compile error: ", so a caller
    // sees no separate error path.
    const auto got = validate_json_schema(parse(c.schema), parse(c.instance));
    // A valid instance gives no list at all rather than an empty one. An optional holding an empty
    // vector is not equal to nullopt, so the two outcomes need separate comparisons.
    if (c.violations.empty()) {
      EXPECT_EQ(got, std::nullopt);
    } else {
      // An optional without a value never equals a vector, so this also fails when the validator
      // wrongly accepts the instance. Count, order and wording must all match.
      EXPECT_EQ(got, c.violations);
    }
  }
}

// Kept out of the table because the end of the message is left open: the table compares whole
// strings, while here the text after the last colon may vary.
TEST(JsonSchema, AnInvalidPatternDoesNotCompile) {
  // The instance has no properties, so there is nothing to match the pattern "(" against. The
  // error must therefore come from compiling the schema and not from using the pattern.
  const auto got = validate_json_schema(parse(R"({"patternProperties":{"(":{}}})"), parse("{}"));
  // Both assertions stop the test before front() is reached, which would be undefined on a missing
  // or empty list.
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_TRUE(got->front().starts_with(R"(schema compile error: invalid regular expression "(": )"))
      << got->front();
}

}  // namespace
}  // namespace fenra::base::json
