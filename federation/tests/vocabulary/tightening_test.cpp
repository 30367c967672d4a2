// The tightening rule's pure operations: the target's checks in their order, the family and path
// walk of the matcher, the in-place rewrite, the retiring statement's envelope and the target's
// JSON form.

#include "fenra/federation/vocabulary/tightening.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/envelope_core.hpp"

namespace fenra::federation::vocabulary {
namespace {

namespace json = base::json;

// The valid baseline that the tests below copy and then alter, so a refusal or a mismatch comes
// from the altered field. Changing a value here also changes texts spelled out in the expected
// messages and envelopes.
VocabularyTightening wrap_algorithm() {
  VocabularyTightening t;
  t.tightening_id = "wire-2.4.1";
  t.citation = "key-wrap names use underscores";
  // The colon is part of the prefix: it is what keeps a type such as key_grantx out of the family.
  t.family = {TighteningFamily::Kind::Prefix, "key_grant:"};
  t.field_path = "payload.wrap_algorithm";
  t.non_conformant = "x25519-hkdf-sha256";
  t.conformant = "x25519_hkdf_sha256";
  return t;
}

// Splices the payload in as raw JSON, not as a quoted string, so a case can put an object, an
// array or an empty object where the path expects to walk.
json::Value envelope_with(std::string_view payload_json) {
  return json::parse(R"({"dimension":"key_grant:v1","payload":)" + std::string(payload_json) + "}");
}

TEST(VocabularyTightening, ValidationRefusesInOrderAndKeepsValuesUntrimmed) {
  struct Case {
    std::string name;
    void (*edit)(VocabularyTightening&);
    // Holds the exact message expected, or nullopt where the target is valid.
    std::optional<std::string> refusal;
  };
  const std::string empty_segment = " has an empty segment (expected `a` or `a.b.c`)";
  // Cases with two faults pin the order of the checks: the id comes before the path, and the
  // path's segments before the values. Swapping two checks would still refuse those targets, but
  // with the other message, which is what the comparison catches.
  const std::vector<Case> cases = {
      {"valid", [](VocabularyTightening&) {}, std::nullopt},
      {"blank id, blank path: the id is named first",
       [](VocabularyTightening& t) {
         // White space alone counts as empty for the id, as it does for the path; the values
         // further down are held to a looser rule.
         t.tightening_id = " \t";
         t.field_path = " ";
       },
       "vocabulary tightening needs a non-empty tightening_id"},
      {"blank path", [](VocabularyTightening& t) { t.field_path = "  "; },
       "vocabulary tightening needs a non-empty field_path"},
      {"trailing dot", [](VocabularyTightening& t) { t.field_path = "payload."; },
       "field_path \"payload.\"" + empty_segment},
      {"leading dot", [](VocabularyTightening& t) { t.field_path = ".payload"; },
       "field_path \".payload\"" + empty_segment},
      {"two dots", [](VocabularyTightening& t) { t.field_path = "payload..x"; },
       "field_path \"payload..x\"" + empty_segment},
      {"one segment", [](VocabularyTightening& t) { t.field_path = "payload"; }, std::nullopt},
      {"empty conformant, empty segment: the path is named first",
       [](VocabularyTightening& t) {
         // Both the path and the conformant value are at fault here, and the message must name the
         // path.
         t.field_path = "a..b";
         t.conformant.clear();
       },
       "field_path \"a..b\"" + empty_segment},
      {"empty non_conformant", [](VocabularyTightening& t) { t.non_conformant.clear(); },
       "vocabulary tightening needs both a non_conformant and a conformant value"},
      {"empty conformant", [](VocabularyTightening& t) { t.conformant.clear(); },
       "vocabulary tightening needs both a non_conformant and a conformant value"},
      {"white space values are not trimmed",
       [](VocabularyTightening& t) {
         // Two spaces pass as a value because values are compared as exact text, so trimming them
         // would change what the target matches.
         t.non_conformant = "  ";
         t.conformant = "a";
       },
       std::nullopt},
      {"same value", [](VocabularyTightening& t) { t.conformant = t.non_conformant; },
       "non_conformant and conformant are the same value \"x25519-hkdf-sha256\" \u2014 a "
       "tightening that changes nothing would supersede every matching row with a copy of "
       "itself"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps one edit from leaking into the next.
    VocabularyTightening t = wrap_algorithm();
    c.edit(t);
    EXPECT_EQ(validate_tightening(t), c.refusal) << c.name;
  }
}

TEST(VocabularyTightening, MatchesByFamilyAndExactTextAtThePath) {
  // Carries the hyphenated spelling, which is the non-conformant value the target looks for. Cases
  // sharing this envelope therefore differ in the family and type alone.
  const json::Value conforming_input = envelope_with(R"({"wrap_algorithm":"x25519-hkdf-sha256"})");
  struct Case {
    std::string name;
    TighteningFamily family;
    std::string type;
    json::Value envelope;
    bool matches;
  };
  using K = TighteningFamily::Kind;
  // The first five cases vary the family over one matching envelope. The remaining six admit any
  // type, so their refusal can come only from the walk along the path or from the comparison at
  // its end.
  const std::vector<Case> cases = {
      {"prefix admits a longer type",
       {K::Prefix, "key_grant:"},
       "key_grant:wrap",
       conforming_input,
       true},
      {"prefix refuses a type without the colon",
       {K::Prefix, "key_grant:"},
       "key_grantx",
       conforming_input,
       false},
      {"exact admits the identical type",
       {K::Exact, "key_grant:wrap"},
       "key_grant:wrap",
       conforming_input,
       true},
      {"exact refuses a longer type",
       {K::Exact, "key_grant:"},
       "key_grant:wrap",
       conforming_input,
       false},
      {"any admits every type", {K::Any, ""}, "scores", conforming_input, true},
      {"underscore form is another value",
       {K::Any, ""},
       "key_grant:wrap",
       envelope_with(R"({"wrap_algorithm":"x25519_hkdf_sha256"})"),
       false},
      {"case is not folded",
       {K::Any, ""},
       "key_grant:wrap",
       envelope_with(R"({"wrap_algorithm":"X25519-HKDF-SHA256"})"),
       false},
      {"a number at the end",
       {K::Any, ""},
       "key_grant:wrap",
       envelope_with(R"({"wrap_algorithm":7})"),
       false},
      {"an array on the way",
       {K::Any, ""},
       "key_grant:wrap",
       envelope_with(R"([{"wrap_algorithm":"x25519-hkdf-sha256"}])"),
       false},
      {"a missing member",
       {K::Any, ""},
       "key_grant:wrap",
       envelope_with(R"({"other":"x"})"),
       false},
      {"an envelope that is no object",
       {K::Any, ""},
       "key_grant:wrap",
       json::Value("x25519-hkdf-sha256"),
       false},
  };
  for (const Case& c : cases) {
    VocabularyTightening t = wrap_algorithm();
    // The path and both values stay those of the baseline; only the family is swapped.
    t.family = c.family;
    EXPECT_EQ(tightening_matches(t, c.type, c.envelope), c.matches) << c.name;
  }
}

TEST(VocabularyTightening, ApplyRewritesOnlyATextAtThePath) {
  const VocabularyTightening t = wrap_algorithm();
  // The second member is there to show that a sibling of the rewritten text is left as it was.
  json::Value envelope = envelope_with(R"({"wrap_algorithm":"x25519-hkdf-sha256","wrap_key":"k"})");
  // The return value is the text that was replaced, not the new one.
  EXPECT_EQ(apply_tightening(t, envelope), std::optional<std::string>("x25519-hkdf-sha256"));
  // The writer used here does not sort, so the comparison also covers member order: the new text
  // has to sit where the old one was, ahead of wrap_key.
  EXPECT_EQ(json::write_compact(envelope),
            R"({"dimension":"key_grant:v1","payload":{"wrap_algorithm":"x25519_hkdf_sha256",)"
            R"("wrap_key":"k"}})");

  // The old value is not re-checked: any text at the path is replaced.
  json::Value other = envelope_with(R"({"wrap_algorithm":"aes-kw"})");
  // This value would fail tightening_matches, which compares the text exactly, yet it is
  // rewritten. A caller that wants only matching rows changed has to ask tightening_matches first.
  EXPECT_EQ(apply_tightening(t, other), std::optional<std::string>("aes-kw"));

  // Three ways for the walk to find no text: a number at the end, an array where an object is
  // needed, and a missing member.
  for (const char* payload : {R"({"wrap_algorithm":7})", R"(["x25519-hkdf-sha256"])", R"({})"}) {
    json::Value untouched = envelope_with(payload);
    const json::Value before = untouched;
    EXPECT_EQ(apply_tightening(t, untouched), std::nullopt) << payload;
    // Compared with a copy taken beforehand, because nullopt alone would not show a partial
    // change, such as a missing member created on the way.
    EXPECT_EQ(untouched, before) << payload;
  }
}

TEST(VocabularyTightening, SupersedesEnvelopeCarriesOnlyTheReferenceReasonAndSixTexts) {
  VocabularyTightening t = wrap_algorithm();
  // Quotes in the value separate the two ways it is carried: tightened_from holds it raw, while
  // the reason holds it as a quoted string with its inner quotes escaped. That is why the expected
  // reason below needs a second level of backslashes.
  t.non_conformant = "x25519-\"hkdf\"";
  const records::EnvelopeCore envelope = tightening_supersedes_envelope(t, "old-1", "new-2");
  // Sorting both sides takes member order out of the comparison, but a member too many or too few
  // still fails it.
  EXPECT_EQ(json::write_compact_sorted(codecs::envelope_core_value(envelope)),
            json::write_compact_sorted(json::parse(R"({
      "references_attestation_id": "old-1",
      "withdrawal_reason": "vocabulary tightening wire-2.4.1 (key-wrap names use underscores): \"x25519-\\\"hkdf\\\"\" is non-conformant at payload.wrap_algorithm",
      "vocabulary_tightening_id": "wire-2.4.1",
      "vocabulary_tightening_citation": "key-wrap names use underscores",
      "tightened_field_path": "payload.wrap_algorithm",
      "tightened_from": "x25519-\"hkdf\"",
      "tightened_to": "x25519_hkdf_sha256",
      "replacement_attestation_id": "new-2"})")));
}

TEST(VocabularyTightening, ReadsTheTargetsJsonForm) {
  // The family gives its value before its kind here, so the reader cannot depend on the kind
  // coming first.
  const VocabularyTightening read = read_vocabulary_tightening(R"({
      "tightening_id": "wire-2.4.1", "citation": "key-wrap names use underscores",
      "family": {"value": "key_grant:", "kind": "prefix"},
      "field_path": "payload.wrap_algorithm",
      "non_conformant": "x25519-hkdf-sha256", "conformant": "x25519_hkdf_sha256"})");
  EXPECT_EQ(read, wrap_algorithm());

  const VocabularyTightening any = read_vocabulary_tightening(R"({
      "tightening_id": "t", "citation": "c", "family": {"kind": "any"},
      "field_path": "a", "non_conformant": "x", "conformant": "y"})");
  // The extra parentheses keep the comma inside the braces from being read by the preprocessor as
  // a further macro argument.
  EXPECT_EQ(any.family, (TighteningFamily{TighteningFamily::Kind::Any, ""}));

  // In turn: an exact family without its value, a kind outside the known three, and a target
  // without a citation.
  for (const char* refused :
       {R"({"tightening_id":"t","citation":"c","family":{"kind":"exact"},"field_path":"a",)"
        R"("non_conformant":"x","conformant":"y"})",
        R"({"tightening_id":"t","citation":"c","family":{"kind":"suffix","value":"v"},)"
        R"("field_path":"a","non_conformant":"x","conformant":"y"})",
        R"({"tightening_id":"t","family":{"kind":"any"},"field_path":"a",)"
        R"("non_conformant":"x","conformant":"y"})"}) {
    EXPECT_THROW(read_vocabulary_tightening(refused), json::ParseError) << refused;
  }
}

// The family as the target carries it: `kind` and `value` side by side in either order (a
// `value` met first is held until the kind says how to read it), or the pair as a two-element
// array; the bare message of each refusal.
TEST(VocabularyTightening, ReadsTheFamilyInEveryFormAndRefusesWithTheReadersTexts) {
  using K = TighteningFamily::Kind;
  // The text around the family is fixed and valid, so a refusal comes from the family under test.
  const auto read = [](const std::string& family) {
    const std::string text = R"({"tightening_id":"t","citation":"c","family":)" + family +
                             R"(,"field_path":"a","non_conformant":"x","conformant":"y"})";
    return read_vocabulary_tightening(text).family;
  };
  // Besides the plain pair, the kind may be an object whose single member names the variant and
  // holds null. Unknown members are skipped whole, so the kind nested inside note does not count
  // as the family's own, and for any the value may be absent or null.
  const std::vector<std::pair<std::string, TighteningFamily>> read_as = {
      {R"({"kind":"exact","value":"a:b"})", {K::Exact, "a:b"}},
      {R"({"value":"a:b","kind":"exact"})", {K::Exact, "a:b"}},
      {R"({"kind":"any"})", {K::Any, ""}},
      {R"({"kind":"any","value":null})", {K::Any, ""}},
      {R"({"value":null,"kind":"any"})", {K::Any, ""}},
      {R"({"kind":"exact","note":"ignored","value":"d"})", {K::Exact, "d"}},
      {R"({"note":{"kind":1},"value":"d","kind":"prefix"})", {K::Prefix, "d"}},
      {R"({"kind":{"prefix":null},"value":"p"})", {K::Prefix, "p"}},
      {R"({"kind":{"any":null}})", {K::Any, ""}},
      {R"(["prefix","key_grant:"])", {K::Prefix, "key_grant:"}},
      {R"(["any",null])", {K::Any, ""}},
  };
  for (const auto& [family, expected] : read_as) {
    SCOPED_TRACE(family);
    EXPECT_EQ(read(family), expected);
  }

  const std::string adjacent = "adjacently tagged enum TighteningFamily";
  // The messages show when a fault is noticed. With value 1 ahead of kind any, the complaint about
  // the integer already names the Any variant, so it is made after the kind is known. A repeated
  // member is refused even if both copies agree, and variant names are case-sensitive, so Any is
  // unknown where any is accepted.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"kind":"any","value":""})",
       R"(invalid type: string "", expected unit variant TighteningFamily::Any)"},
      {R"({"value":1,"kind":"any"})",
       "invalid type: integer `1`, expected unit variant TighteningFamily::Any"},
      {R"({"kind":"prefix"})", "missing field `value`"},
      {R"({"value":"x"})", "missing field `kind`"},
      {R"({})", "missing field `kind`"},
      {R"({"kind":"exact","value":"a","value":"b"})", "duplicate field `value`"},
      {R"({"value":"a","value":"b","kind":"exact"})", "duplicate field `value`"},
      {R"({"kind":"exact","kind":"prefix"})", "duplicate field `kind`"},
      {R"({"kind":"exact","value":"a","kind":"exact"})", "duplicate field `kind`"},
      {R"({"kind":"suffix","value":"v"})",
       "unknown variant `suffix`, expected one of `exact`, `prefix`, `any`"},
      {R"({"kind":{"Any":null}})",
       "unknown variant `Any`, expected one of `exact`, `prefix`, `any`"},
      {R"({"kind":5})", "invalid type: integer `5`, expected variant identifier"},
      {R"({"kind":"exact","value":5})", "invalid type: integer `5`, expected a string"},
      {R"({"value":[],"kind":"prefix"})", "invalid type: sequence, expected a string"},
      {R"(["any"])", "invalid length 1, expected " + adjacent},
      {R"([])", "invalid length 0, expected " + adjacent},
      {R"("exact")", R"(invalid type: string "exact", expected )" + adjacent},
      {R"(null)", "invalid type: null, expected " + adjacent},
  };
  for (const auto& [family, message] : refused) {
    // Names the input in a failure report, since the loop reaches the same assertions for every
    // entry.
    SCOPED_TRACE(family);
    try {
      read(family);
      // Without this, an input that was wrongly accepted would skip the catch block and the case
      // would pass unnoticed.
      ADD_FAILURE() << "read";
    } catch (const json::ParseError& error) {
      // Compares the whole message, so a change of wording in the reader shows up here even when
      // the input is still refused.
      EXPECT_EQ(error.message(), message);
    }
  }
  // A third element is the reader's own trailing-data refusal.
  EXPECT_THROW(read(R"(["exact","a","b"])"), json::ParseError);
}

}  // namespace
}  // namespace fenra::federation::vocabulary
