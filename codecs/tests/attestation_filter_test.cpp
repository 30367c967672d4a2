/*
 * Fixes how attestation filters are read from and written to JSON, in object and array form. Seven
 * members are written even for an empty filter and the other nine only when they differ from their
 * defaults, so the text of the empty filter is the base from which expected outputs are built.
 * Refusals are checked through a helper that returns the full error text with its position, except
 * in the array length test, which compares the message alone. Absence, null and an explicit value
 * are kept apart, because members treat them differently.
 */
#include "fenra/codecs/attestation_filter.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "test_support.hpp"

namespace fenra::codecs {
namespace {

namespace json = base::json;
using records::AttestationFilter;
using records::LifecycleFilter;
using records::TierFilter;
namespace af = records::attester_filter;

// Holds the members written even when unset: null for single values and `[]` for the two key
// lists. `lifecycle` is missing although it has a value, because `Live` is its default.
constexpr const char* kEmptyWritten =
    R"({"attesting_key_id":null,"attested_key_id":null,"attesting_key_ids":[],)"
    R"("attested_key_ids":[],"attestation_type":null,"pqc_completed":null,"cohort_scope":null})";

// Catches only ParseError, so another exception type fails the test; an empty return means the
// filter was accepted.
std::string read_error(const std::string& text) {
  try {
    read_attestation_filter_bytes(text);
  } catch (const json::ParseError& e) {
    return e.what();
  }
  return "";
}

TEST(AttestationFilterCodec, EmptyObjectIsTheFilterWithoutConditions) {
  const AttestationFilter filter = read_attestation_filter_text("{}");
  EXPECT_EQ(filter, AttestationFilter{});
  EXPECT_EQ(filter.lifecycle, LifecycleFilter::Live);
  EXPECT_EQ(write_attestation_filter(filter), kEmptyWritten);
  EXPECT_EQ(read_attestation_filter_text(kEmptyWritten), filter);
  // Unknown members of any kind are skipped.
  EXPECT_EQ(read_attestation_filter_text(R"({"x":{"y":[1,{"z":null}]},"w":"v"})"), filter);
}

TEST(AttestationFilterCodec, EveryFieldRoundTripsByteForByte) {
  AttestationFilter filter;
  filter.attesting_key_id = "a";
  filter.attested_key_id = "s";
  filter.attesting_key_ids = {"b", "a"};
  filter.attested_key_ids = {"t"};
  filter.attestation_type = "scores";
  // False is a set condition and is written as such, unlike the null of an unset flag.
  filter.pqc_completed = false;
  filter.dimension_prefixes = {"trust.", "skill."};
  filter.valid_at = base::parse_rfc3339("2026-03-01T10:00:00.120Z");
  filter.confidence_floor = 0.25;
  filter.subject_key_id = "subj";
  filter.dimension_exact = "trust.code";
  // The second bound is written with six fraction digits, although four would do; the array form
  // below gives it as `.1234` and must read equal.
  filter.window = {base::parse_rfc3339("2026-01-01T00:00:00Z"),
                   base::parse_rfc3339("2026-02-01T00:00:00.123400Z")};
  filter.tier = TierFilter::Federation;
  filter.lifecycle = LifecycleFilter::IncludeRecanted;
  filter.cohort_scope = "public";
  filter.attester_filter = af::Explicit{{"k1", "k2"}};
  const std::string written =
      R"({"attesting_key_id":"a","attested_key_id":"s","attesting_key_ids":["b","a"],)"
      R"("attested_key_ids":["t"],"attestation_type":"scores","pqc_completed":false,)"
      R"("dimension_prefixes":["trust.","skill."],"valid_at":"2026-03-01T10:00:00.120Z",)"
      R"("confidence_floor":0.25,"subject_key_id":"subj","dimension_exact":"trust.code",)"
      R"("window":["2026-01-01T00:00:00Z","2026-02-01T00:00:00.123400Z"],"tier":"Federation",)"
      R"("lifecycle":"IncludeRecanted","cohort_scope":"public",)"
      R"("attester_filter":{"Explicit":["k1","k2"]}})";
  EXPECT_EQ(write_attestation_filter(filter), written);
  EXPECT_EQ(read_attestation_filter_bytes(written), filter);

  // The array form of the same sixteen values reads the same.
  const std::string array =
      R"(["a","s",["b","a"],["t"],"scores",false,["trust.","skill."],)"
      R"("2026-03-01T11:00:00.12+01:00",0.25,"subj","trust.code",)"
      R"(["2026-01-01T00:00:00Z","2026-02-01T00:00:00.1234Z"],"Federation","IncludeRecanted",)"
      R"("public",{"Explicit":["k1","k2"]}])";
  // 11:00:00.12+01:00 is the same instant as 10:00:00.120Z, so equality here shows that the offset
  // is not kept.
  EXPECT_EQ(read_attestation_filter_text(array), filter);
}

TEST(AttestationFilterCodec, EnumerationFormsAndTheirWrittenWords) {
  struct Case {
    const char* input;
    const char* written;  // the members that differ from the empty filter's
  };
  // Unit variants may be a bare word or an object holding null. For `tier`, `Any` is a stored
  // choice and differs from null, which leaves it unset; likewise an empty `Explicit` list is
  // written, while an empty prefix list is dropped.
  const Case cases[] = {
      {R"({"tier":"Any"})", R"("tier":"Any")"},
      {R"({"tier":{"Any":null}})", R"("tier":"Any")"},
      {R"({"tier":null})", ""},
      {R"({"lifecycle":"Live"})", ""},
      {R"({"lifecycle":{"All":null}})", R"("lifecycle":"All")"},
      {R"({"attester_filter":"All"})", R"("attester_filter":"All")"},
      {R"({"attester_filter":{"All":null}})", R"("attester_filter":"All")"},
      {R"({"attester_filter":{"Explicit":[]}})", R"("attester_filter":{"Explicit":[]})"},
      {R"({"attester_filter":null})", ""},
      {R"({"window":null})", ""},
      {R"({"dimension_prefixes":[]})", ""},
      {R"({"confidence_floor":1})", R"("confidence_floor":1.0)"},
      {R"({"confidence_floor":-2.5e-1})", R"("confidence_floor":-0.25)"},
  };
  const std::string empty = kEmptyWritten;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const std::string written = write_attestation_filter(read_attestation_filter_text(c.input));
    std::string expected = empty;
    // An empty `written` means that the input gives the same text as the default filter.
    if (*c.written != '\0') {
      // Optional members stand between pqc_completed and cohort_scope, attester_filter last.
      const std::string member = c.written;
      if (member.rfind("\"attester_filter\"", 0) == 0) {
        // Goes in before the closing brace, the last character, because this member follows
        // `cohort_scope`.
        expected.insert(expected.size() - 1, "," + member);
      } else {
        // Goes in before the comma that leads `cohort_scope`; one insertion is enough because each
        // case sets a single member.
        expected.insert(expected.find(",\"cohort_scope\""), "," + member);
      }
    }
    EXPECT_EQ(written, expected);
  }
  EXPECT_EQ(read_attestation_filter_text(R"({"confidence_floor":1})").confidence_floor, 1.0);
}

TEST(AttestationFilterCodec, RefusalsCarryTheReaderTextAndPosition) {
  struct Case {
    const char* input;
    const char* error;
  };
  // Null is accepted for `tier` but refused for `lifecycle`, which takes its default by absence.
  // The short date in `window` fails inside the timestamp and is reported at its closing quote in
  // column 23. 0xc3 opens a two-byte UTF-8 sequence, and the quote after it, in column 22, cannot
  // continue it.
  const Case cases[] = {
      {R"({"tier":"local"})",
       "unknown variant `local`, expected one of `Local`, `Federation`, `Any` at line 1 "
       "column 15"},
      {R"({"tier":5})", "expected value at line 1 column 9"},
      {R"({"lifecycle":null})", "expected value at line 1 column 14"},
      {R"({"lifecycle":[]})", "expected value at line 1 column 14"},
      {R"({"lifecycle":"Dead"})",
       "unknown variant `Dead`, expected one of `Live`, `IncludeSuperseded`, "
       "`IncludeWithdrawn`, `IncludeRecanted`, `All` at line 1 column 19"},
      {R"({"attester_filter":"Explicit"})",
       "invalid type: unit variant, expected newtype variant at line 1 column 29"},
      {R"({"attester_filter":{"Explicit":null}})",
       "invalid type: null, expected a sequence at line 1 column 35"},
      {R"({"attester_filter":{"Some":[]}})",
       "unknown variant `Some`, expected `All` or `Explicit` at line 1 column 26"},
      {R"({"attester_filter":{"All":1}})",
       "invalid type: integer `1`, expected unit variant at line 1 column 27"},
      {R"({"attester_filter":true})", "expected value at line 1 column 20"},
      {R"({"window":["2026-01-01T00:00:00Z"]})",
       "invalid length 1, expected a tuple of size 2 at line 1 column 34"},
      {R"({"window":[]})", "invalid length 0, expected a tuple of size 2 at line 1 column 12"},
      {R"({"window":["2026-01-01T00:00:00Z","2026-01-02T00:00:00Z","x"]})",
       "trailing characters at line 1 column 58"},
      {R"({"window":["2026-01-01",null]})", "premature end of input at line 1 column 23"},
      {R"({"confidence_floor":"1"})",
       "invalid type: string \"1\", expected f64 at line 1 column 23"},
      {R"({"dimension_prefixes":null})",
       "invalid type: null, expected a sequence at line 1 column 26"},
      {R"({"attesting_key_ids":null})",
       "invalid type: null, expected a sequence at line 1 column 25"},
      {R"({"pqc_completed":"yes"})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 22"},
      {R"({"attesting_key_id":7})",
       "invalid type: integer `7`, expected a string at line 1 "
       "column 21"},
      {R"({"valid_at":1})",
       "invalid type: integer `1`, expected an RFC 3339 formatted date and time string at line "
       "1 column 13"},
      {R"({"cohort_scope":"a","cohort_scope":"a"})",
       "duplicate field `cohort_scope` at line 1 column 34"},
      {R"({"tier":"Any"} x)", "trailing characters at line 1 column 16"},
      {"{\"dimension_exact\":\"\xc3\"}", "invalid unicode code point at line 1 column 22"},
      {"7", "invalid type: integer `7`, expected struct AttestationFilter at line 1 column 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(read_error(c.input), c.error);
  }
}

TEST(AttestationFilterCodec, ArrayFormMustReachCohortScope) {
  // Elements, in order, for a full filter whose optional fields are unset.
  const std::string elements[] = {"null", "null",     "[]",   "[]",   "null", "null",
                                  "[]",   "null",     "null", "null", "null", "null",
                                  "null", "\"Live\"", "null", "null"};
  // The position the invalid-length text reports for each shorter array.
  const int reported[] = {0, 1, 4, 4, 4, 5, 14, 14, 14, 14, 14, 14, 14, 14, 14};
  // Each `reported` entry is the index of the first absent element that cannot be left out. With
  // two elements, the key lists at 2 and 3 are passed over and the gap is found at 4; from six on,
  // the elements up to 13 may be absent, so `cohort_scope` at 14 is reported.
  for (int n = 0; n <= 16; ++n) {
    std::string text = "[";
    for (int i = 0; i < n; ++i) text += (i ? "," : "") + elements[i];
    text += "]";
    SCOPED_TRACE(text);
    // Fifteen elements reach `cohort_scope`, and only the optional `attester_filter` is then
    // absent.
    if (n >= 15) {
      EXPECT_EQ(read_attestation_filter_text(text), AttestationFilter{});
    } else {
      EXPECT_EQ(test_support::parse_message_of([&] { read_attestation_filter_text(text); }),
                "invalid length " + std::to_string(reported[n]) +
                    ", expected struct AttestationFilter with 16 elements");
    }
  }
  // Seventeen elements, one more than the struct has; the surplus is refused, not skipped as an
  // unknown object member would be.
  EXPECT_EQ(test_support::parse_message_of([&] {
              read_attestation_filter_text(
                  R"([null,null,[],[],null,null,[],null,null,null,null,null,null,"Live",null,)"
                  R"(null,null])");
            }),
            "trailing characters");
}

}  // namespace
}  // namespace fenra::codecs
