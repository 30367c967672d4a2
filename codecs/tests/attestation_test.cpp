/*
 * Checks how attestations move between JSON and the record type: text, bytes, a parsed json::Value
 * and positional arrays on the way in, compact text and a json::Value on the way out. Two shared
 * literals drive the tests: kRequired, a bare member list that cases extend and wrap with
 * object(), and kFull, a complete object. Reading one and comparing the written bytes pins member
 * order and omitted defaults along with the values. The same record then passes through the signed
 * wrapper, the list form and the row hash, which is computed from the value form.
 */
#include "fenra/codecs/attestation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/records/row_hash.hpp"

namespace fenra::codecs {
namespace {

namespace json = base::json;
using records::Attestation;
using records::SignedAttestation;

// The eleven required fields, in table order (persist_row_hash last of them and of the first 15).
const std::string kRequired =
    R"("attestation_id":"a1","attesting_key_id":"k1","attested_key_id":"k2",)"
    R"("attestation_type":"scores","asserted_at":"2026-06-23T03:16:34Z",)"
    R"("attestation_envelope":{"dimension":"d"},"original_content_hash":"ab",)"
    R"("scrub_signature_classical":"sig","scrub_key_id":"k1",)"
    R"("scrub_timestamp":"2026-06-23T03:16:34.500Z","persist_row_hash":"h")";

// Every field, in table order, as the writer emits it.
const std::string kFull =
    R"({"attestation_id":"a1","attesting_key_id":"k1","attested_key_id":"k2",)"
    R"("attestation_type":"withdraws","weight":0.75,"asserted_at":"2026-06-23T03:16:34Z",)"
    R"("expires_at":"2027-01-01T00:00:00.123456789Z","attestation_envelope":{"a":[1.50,{"x":1,"y":2}],"b":null},)"
    R"("original_content_hash":"ab","scrub_signature_classical":"sig","scrub_signature_pqc":"pq",)"
    R"("scrub_key_id":"k1","scrub_timestamp":"2026-06-23T03:16:34.500Z",)"
    R"("pqc_completed_at":"2026-06-24T00:00:00.000001Z","persist_row_hash":"h",)"
    R"("subject_key_ids":["s1","s2"],"withdraws_admission_rule":2,"cohort_scope":"family",)"
    R"("tier":"local","promoted_at":"2026-07-01T00:00:00Z",)"
    R"("additional_scrubs":[{"scrub_key_id":"o","scrub_signature_classical":"oc"}]})";

// kRequired carries no braces, so a case can append further members, each starting with a comma,
// before wrapping. kFull already has its braces and must not be passed here.
std::string object(const std::string& members) { return "{" + members + "}"; }

// Gives the full what() text, position included, or an empty string when the input reads. An input
// that is accepted by mistake therefore shows up as a mismatch against the expected message.
std::string read_error(const std::string& text) {
  try {
    read_attestation_text(text);
  } catch (const json::ParseError& e) {
    return e.what();
  }
  return "";
}

TEST(AttestationCodec, RequiredOnlyTakesTheDefaultsAndWritesExactlyThoseKeys) {
  Attestation a = read_attestation_text(object(kRequired));
  // The optionals are joined with ||, so a single one that is set makes the expectation fail.
  EXPECT_FALSE(a.weight || a.expires_at || a.scrub_signature_pqc || a.pqc_completed_at ||
               a.withdraws_admission_rule || a.promoted_at);
  EXPECT_TRUE(a.subject_key_ids.empty() && a.additional_scrubs.empty());
  // These two are plain strings rather than optionals: an absent member becomes the word
  // "federation", not an empty string.
  EXPECT_EQ(a.cohort_scope, "federation");
  EXPECT_EQ(a.tier, "federation");
  EXPECT_EQ(write_attestation(a), object(kRequired));
  // The value form leaves out the same defaults as the text writer, so just the eleven required
  // members remain.
  EXPECT_EQ(attestation_value(a).as_object().size(), 11u);
}

TEST(AttestationCodec, FullRecordRoundTripsThroughEveryReaderAndWriter) {
  Attestation a = read_attestation_text(kFull);
  // Byte equality also pins the spelling of values: the envelope's 1.50 keeps its trailing zero,
  // null stays inside it, and the fractions .500, .000001 and .123456789 keep their digits.
  EXPECT_EQ(write_attestation(a), kFull);
  EXPECT_EQ(a.weight, 0.75);
  EXPECT_EQ(a.withdraws_admission_rule, 2);
  EXPECT_EQ(a.expires_at->nanos, 123456789u);
  EXPECT_EQ(read_attestation_bytes(kFull), a);

  // The value form: the same 21 members, in key order; it reads back to the same record.
  json::Value value = attestation_value(a);
  EXPECT_EQ(value.as_object().size(), 21u);
  const std::string value_text = json::write_compact(value);
  // Position 0 shows the sorting: additional_scrubs is last in kFull but first by key.
  EXPECT_EQ(value_text.find(R"({"additional_scrubs":)"), 0u);
  EXPECT_EQ(read_attestation(value), a);
  // This text is sorted by key, so reading it also shows that the object form does not depend on
  // member order.
  EXPECT_EQ(read_attestation_text(value_text), a);

  // The array form in declaration order reads the same record.
  json::Array elements;
  const json::Value parsed = json::parse(kFull);
  // Iteration has to follow the order of the text, because each value's position decides which
  // field it fills. kFull is in declaration order, so its values land in the right slots.
  for (const auto& [key, v] : parsed.as_object()) elements.push_back(v);
  EXPECT_EQ(read_attestation_text(json::write_compact(json::Value(elements))), a);
}

// Members beside the required ones, and what is written after them. Every case reads back to
// the record it came from.
TEST(AttestationCodec, OmissionsDependOnTheValueOnly) {
  // Both strings go straight after the required members, so each is either empty or starts with a
  // comma.
  struct Case {
    const char* extra;
    const char* written;
  };
  // Output follows table order, not input order: the case giving withdraws_admission_rule before
  // subject_key_ids gets them back swapped. A rule of 0 is still written, since it is the presence
  // of the optional that counts and not its value.
  const Case cases[] = {
      {R"(,"cohort_scope":"family","tier":"local")", R"(,"cohort_scope":"family","tier":"local")"},
      {R"(,"cohort_scope":"federation","tier":"federation","subject_key_ids":[],)"
       R"("additional_scrubs":[])",
       ""},
      // Compared byte for byte: only the exact word is left out.
      {R"(,"cohort_scope":"","tier":"Federation")", R"(,"cohort_scope":"","tier":"Federation")"},
      {R"(,"cohort_scope":"federation ")", R"(,"cohort_scope":"federation ")"},
      {R"(,"weight":null,"expires_at":null,"scrub_signature_pqc":null,"pqc_completed_at":null,)"
       R"("withdraws_admission_rule":null,"promoted_at":null)",
       ""},
      {R"(,"withdraws_admission_rule":5)", R"(,"withdraws_admission_rule":5)"},
      {R"(,"withdraws_admission_rule":0,"subject_key_ids":["s"])",
       R"(,"subject_key_ids":["s"],"withdraws_admission_rule":0)"},
      // Unknown keys, another case or another word included, are skipped and never written.
      {R"(,"Tier":"local","cohort":"family","admitted_at":"t","consent_role":"r",)"
       R"("zz":[{"deep":[[]]}])",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    Attestation a = read_attestation_text(object(kRequired + c.extra));
    // Comparing by suffix works just for members placed after persist_row_hash. A weight that is
    // set would be written between attestation_type and asserted_at, so it cannot be a case here.
    EXPECT_EQ(write_attestation(a), object(kRequired + c.written));
    EXPECT_EQ(read_attestation_text(write_attestation(a)), a);
  }
}

// The row hash is taken over the value form. Defaults must be left out there, or two equal records
// would hash differently depending on how their sender spelled them.
TEST(AttestationCodec, SpelledOutDefaultsHashTheSameAsLeftOutOnes) {
  const Attestation plain = read_attestation_text(object(kRequired));
  const Attestation spelled = read_attestation_text(
      object(kRequired + R"(,"cohort_scope":"federation","tier":"federation",)"
                         R"("subject_key_ids":[],"additional_scrubs":[],"weight":null)"));
  EXPECT_EQ(records::compute_persist_row_hash(attestation_value(plain)),
            records::compute_persist_row_hash(attestation_value(spelled)));
  // A tier other than the default adds a member to the value form, so the hash has to change.
  const Attestation local = read_attestation_text(object(kRequired + R"(,"tier":"local")"));
  EXPECT_NE(records::compute_persist_row_hash(attestation_value(plain)),
            records::compute_persist_row_hash(attestation_value(local)));
}

TEST(AttestationCodec, WeightAndEnvelopeValues) {
  // An integer literal is accepted for the floating point field.
  Attestation a = read_attestation_text(object(kRequired + R"(,"weight":1)"));
  EXPECT_EQ(a.weight, 1.0);

  std::string text = object(kRequired);
  // 17 is the length of {"dimension":"d"}, so exactly the envelope's value is replaced and the
  // comma after it stays.
  text.replace(text.find(R"({"dimension":"d"})"), 17, "null");
  a = read_attestation_text(text);
  // A null envelope counts as present and is kept as a JSON null. Leaving the member out is an
  // error instead, as the Refusals cases show.
  EXPECT_TRUE(a.attestation_envelope.is_null());
  EXPECT_NE(write_attestation(a).find(R"("attestation_envelope":null,)"), std::string::npos);
  // Unlike an unset optional, the null envelope must stay as a member of the value form.
  EXPECT_TRUE(attestation_value(a).as_object().find("attestation_envelope")->is_null());

  // A weight that cannot be written as a number is written as null, which reads as none.
  for (double w : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    a.weight = w;
    const std::string out = write_attestation(a);
    // The weight is set, so its member is still written, though only as null. The text read back
    // therefore gives a record without a weight, and whole records cannot be compared here.
    EXPECT_NE(out.find(R"("weight":null,)"), std::string::npos);
    EXPECT_FALSE(read_attestation_text(out).weight);
    EXPECT_FALSE(read_attestation(attestation_value(a)).weight);
  }
}

TEST(AttestationCodec, Refusals) {
  // Drops one member through a parsed tree and writes the rest back as compact text. Cases that
  // need a bad value for that member insert it again at index 1, just behind the opening brace.
  auto without = [](const std::string& key) {
    json::Value v = json::parse(object(kRequired));
    v.as_object().erase(key);
    return json::write_compact(v);
  };
  // Builds the positional form from the first n values of kFull. With n at 21 the array is
  // complete, and the case that uses it adds one more element before the closing bracket.
  auto array_of = [](std::size_t n) {
    json::Array elements;
    const json::Value parsed = json::parse(kFull);
    for (const auto& [key, v] : parsed.as_object()) {
      if (elements.size() == n) break;
      elements.push_back(v);
    }
    return json::write_compact(json::Value(elements));
  };
  struct Case {
    std::string input;
    std::string error;  // without the position
  };
  // For short arrays the reported length is the zero-based index of the first required element
  // that is missing, because optional ones before it are passed over. Four elements give 5: index
  // 4 is the optional weight, index 5 is asserted_at. In the same way 6, 10 and 13 elements give
  // 7, 11 and 14. The repeated asserted_at has no offset and would fail by itself, yet the
  // duplicate is reported, so the key is checked before its value is read.
  const Case cases[] = {
      {"{}", "missing field `attestation_id`"},
      {without("persist_row_hash"), "missing field `persist_row_hash`"},
      {without("attestation_envelope"), "missing field `attestation_envelope`"},
      {R"(["a","b","c","d"])", "invalid length 5, expected struct Attestation with 21 elements"},
      {array_of(6), "invalid length 7, expected struct Attestation with 21 elements"},
      {array_of(10), "invalid length 11, expected struct Attestation with 21 elements"},
      {array_of(13), "invalid length 14, expected struct Attestation with 21 elements"},
      {"[]", "invalid length 0, expected struct Attestation with 21 elements"},
      {array_of(21).insert(array_of(21).size() - 1, ",1"), "trailing characters"},
      {object(kRequired + R"(,"withdraws_admission_rule":256)"),
       "invalid value: integer `256`, expected u8"},
      {object(kRequired + R"(,"withdraws_admission_rule":-1)"),
       "invalid value: integer `-1`, expected u8"},
      {object(kRequired + R"(,"withdraws_admission_rule":2.0)"),
       "invalid type: floating point `2.0`, expected u8"},
      {object(kRequired + R"(,"withdraws_admission_rule":"1")"),
       "invalid type: string \"1\", expected u8"},
      {object(kRequired + R"(,"withdraws_admission_rule":true)"),
       "invalid type: boolean `true`, expected u8"},
      {object(kRequired + R"(,"weight":"1")"), "invalid type: string \"1\", expected f64"},
      {object(kRequired + R"(,"subject_key_ids":null)"), "invalid type: null, expected a sequence"},
      {object(kRequired + R"(,"cohort_scope":null)"), "invalid type: null, expected a string"},
      {object(kRequired + R"(,"tier":null)"), "invalid type: null, expected a string"},
      {object(kRequired + R"(,"additional_scrubs":null)"),
       "invalid type: null, expected a sequence"},
      {object(kRequired + R"(,"additional_scrubs":[{"scrub_key_id":"o"}])"),
       "missing field `scrub_signature_classical`"},
      {object(kRequired + R"(,"weight":1,"weight":1)"), "duplicate field `weight`"},
      {object(kRequired + R"(,"asserted_at":"2026-06-23T03:16:34")"),
       "duplicate field `asserted_at`"},
      {without("asserted_at").insert(1, R"("asserted_at":"2026-06-23T03:16:34",)"),
       "premature end of input"},
      {without("asserted_at").insert(1, R"("asserted_at":5,)"),
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
      {R"("a")", "invalid type: string \"a\", expected struct Attestation"},
      {object(kRequired) + " x", "trailing characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const std::string error = read_error(c.input);
    // Cuts off the position. When the input was read, error is empty, rfind returns npos and the
    // result stays empty, which matches none of the expected messages.
    EXPECT_EQ(error.substr(0, error.rfind(" at line ")), c.error);
  }
  // One case keeps its position: the brace, the 16 characters of the quoted key and the colon fill
  // columns 1 to 18, so the offending digit is at 19.
  EXPECT_EQ(read_error(R"({"attestation_id":1})"),
            "invalid type: integer `1`, expected a string at line 1 column 19");
}

// The positional form may end once persist_row_hash has been read. The elements after it then take
// the same defaults as absent members of an object.
TEST(AttestationCodec, ArrayFormStopsAfterTheLastRequiredField) {
  json::Array elements;
  const json::Value parsed = json::parse(object(kRequired));
  for (const auto& [key, v] : parsed.as_object()) {
    elements.push_back(v);
    // Nulls for the optional fields among the first fifteen.
    if (key == "attestation_type" || key == "asserted_at" || key == "scrub_signature_classical" ||
        key == "scrub_timestamp")
      elements.emplace_back(nullptr);
  }
  // Eleven required values plus four nulls, for weight, expires_at, scrub_signature_pqc and
  // pqc_completed_at. If this count were off, later values would sit in the wrong fields.
  ASSERT_EQ(elements.size(), 15u);
  const Attestation from_object = read_attestation_text(object(kRequired));
  EXPECT_EQ(read_attestation_text(json::write_compact(json::Value(elements))), from_object);
  // A sixteenth element fills subject_key_ids. An empty list equals the default, so the record
  // must not change.
  elements.emplace_back(json::Array{});
  EXPECT_EQ(read_attestation_text(json::write_compact(json::Value(elements))), from_object);
  EXPECT_EQ(read_attestation(json::Value(elements)), from_object);
}

TEST(AttestationCodec, BytesAreCheckedForUtf8) {
  std::string text = object(kRequired);
  // The four characters replaced include the quotes. The byte 0xff cannot occur in UTF-8 at all.
  text.replace(text.find("\"a1\""), 4, "\"a\xff\"");
  // The text reader does not check the encoding and hands the byte through unchanged.
  EXPECT_EQ(read_attestation_text(text).attestation_id, "a\xff");
  try {
    read_attestation_bytes(text);
    FAIL() << "malformed UTF-8 was read";
  } catch (const json::ParseError& e) {
    // message() carries no position, unlike what(), so it can be compared whole.
    EXPECT_EQ(e.message(), "invalid unicode code point");
  }
}

TEST(SignedAttestationCodec, WrapsOneAttestation) {
  const Attestation a = read_attestation_text(kFull);
  const std::string written = write_signed_attestation(SignedAttestation{a});
  // The inner attestation is written exactly as it is on its own, with no reordering or extra
  // spacing.
  EXPECT_EQ(written, R"({"attestation":)" + kFull + "}");
  EXPECT_EQ(read_signed_attestation_text(written).attestation, a);
  EXPECT_EQ(read_signed_attestation_bytes(written).attestation, a);
  // Unknown members are skipped both before and after the attestation, whatever their type.
  EXPECT_EQ(read_signed_attestation_text(R"({"admitted_at":1,"attestation":)" + kFull +
                                         R"(,"other":{"x":[]}})")
                .attestation,
            a);
  EXPECT_EQ(read_signed_attestation_text("[" + kFull + "]").attestation, a);
  // In the value form the inner members are in key order, so the result is compared with
  // attestation_value() and not with kFull.
  EXPECT_EQ(json::write_compact(signed_attestation_value(SignedAttestation{a})),
            R"({"attestation":)" + json::write_compact(attestation_value(a)) + "}");

  // Keeps the position, because the expectations below check the column as well.
  auto error = [](const std::string& text) -> std::string {
    try {
      read_signed_attestation_text(text);
    } catch (const json::ParseError& e) {
      return e.what();
    }
    return "";
  };
  EXPECT_EQ(
      error("[]"),
      "invalid length 0, expected struct SignedAttestation with 1 element at line 1 column 2");
  // The missing member is noticed at the closing brace, which is the eleventh character.
  EXPECT_EQ(error(R"({"other":1})"), "missing field `attestation` at line 1 column 11");
  // The bracket is column 1, kFull takes the next size() columns and the comma follows, so the
  // surplus element starts at size() + 3.
  EXPECT_EQ(error("[" + kFull + ",1]"),
            "trailing characters at line 1 column " + std::to_string(kFull.size() + 3));
  // The error comes from the inner object and points at its own closing brace, column 17.
  EXPECT_EQ(error(R"({"attestation":{}})"), "missing field `attestation_id` at line 1 column 17");
}

TEST(AttestationListCodec, ReadsAndWritesArrays) {
  EXPECT_TRUE(read_attestation_list_text("[]").empty());
  EXPECT_EQ(write_attestation_list({}), "[]");
  const Attestation a = read_attestation_text(kFull);
  const Attestation b = read_attestation_text(object(kRequired));
  const std::string text = write_attestation_list({a, b});
  // Each element follows the omission rules by itself: the second one stays at its eleven members
  // although the first has 21.
  EXPECT_EQ(text, "[" + kFull + "," + object(kRequired) + "]");
  EXPECT_EQ(read_attestation_list_bytes(text), (std::vector<Attestation>{a, b}));
  EXPECT_EQ(attestation_list_value({a, b}).as_array().at(1), attestation_value(b));
  // One unreadable element fails the whole list rather than being dropped.
  EXPECT_THROW(read_attestation_list_text("[{}]"), json::ParseError);
}

}  // namespace
}  // namespace fenra::codecs
