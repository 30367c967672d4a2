/*
 * Checks how a local attestation envelope gets its asserted time. check_local_envelope_asserted_at
 * receives a parsed JSON value and a clock reading, and gives back either the time written in the
 * envelope or the clock cut to milliseconds. One table holds envelopes that are accepted, the
 * other holds member texts that must throw FederationError with an exact detail. The clock is
 * passed in as a fixed instant, so no result depends on when the tests run.
 */
#include "fenra/records/local_attestation.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fenra/base/json/reader.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::records {
namespace {

namespace json = base::json;

// Has nine fractional digits so that the cut to milliseconds is visible: .123456789 must become
// .123, the value in kNowMillis.
const base::Instant kNow = base::parse_rfc3339("2026-03-04T12:00:00.123456789Z");
const base::Instant kNowMillis = base::parse_rfc3339("2026-03-04T12:00:00.123Z");

TEST(CheckLocalEnvelopeAssertedAt, TakesTheEnvelopeTimeOrTheClockCutToMilliseconds) {
  struct Case {
    const char* envelope;
    base::Instant expected;
  };
  // The first four rows fall back to the clock: a missing member, a null member, an array that
  // merely lists the name, and a bare null. The others keep their own fraction uncut and are moved
  // to UTC, so 00:00 at -00:30 becomes 00:30. The leap second is held as second 59 with
  // 1,000,000,000 nanoseconds, one more than an ordinary second can reach.
  const Case cases[] = {
      {R"({"dimension":"d"})", kNowMillis},
      {R"({"asserted_at":null})", kNowMillis},
      {R"(["asserted_at"])", kNowMillis},
      {"null", kNowMillis},
      // The fraction is kept as written, the offset taken off.
      {R"({"asserted_at":"2026-01-01T00:00:00.123456+02:00"})",
       base::parse_rfc3339("2025-12-31T22:00:00.123456Z")},
      {R"({"asserted_at":"2026-01-01t00:00:00.123456789z"})",
       base::parse_rfc3339("2026-01-01T00:00:00.123456789Z")},
      {R"({"asserted_at":"2026-01-01 00:00:00-00:30"})",
       base::parse_rfc3339("2026-01-01T00:30:00Z")},
      // The strict reader of trace timestamps: the minus sign U+2212, and a leap second.
      {R"({"asserted_at":"2026-01-01T00:00:00\u221201:00"})",
       base::parse_rfc3339("2026-01-01T01:00:00Z")},
      {R"({"asserted_at":"2016-12-31T23:59:60Z"})",
       base::Instant{base::parse_rfc3339("2016-12-31T23:59:59Z").seconds, 1'000'000'000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.envelope);
    EXPECT_EQ(check_local_envelope_asserted_at(json::parse(c.envelope), kNow), c.expected);
  }
  // Never rounded up, even a nanosecond short of the next millisecond.
  EXPECT_EQ(check_local_envelope_asserted_at(json::Value(nullptr),
                                             base::parse_rfc3339("2026-03-04T12:00:00.999999999Z")),
            base::parse_rfc3339("2026-03-04T12:00:00.999Z"));
}

TEST(CheckLocalEnvelopeAssertedAt, RefusesWhatIsNotAnRfc3339Text) {
  // A string that fails to parse gets this prefix and a reason; a value of another JSON type gets
  // the single fixed text below.
  const std::string not_rfc = "local attestation envelope `asserted_at` is not RFC-3339: ";
  const std::string not_string =
      "local attestation envelope `asserted_at` must be an RFC-3339 string or absent "
      "(FenraPersist#598)";
  struct Case {
    const char* asserted_at;  // the member's JSON text
    std::string detail;
  };
  // The reason tells how the text failed: "yesterday" is too short and counts as a premature end,
  // while the longer text starting with the same word counts as invalid characters. A space after
  // the Z is trailing input, and day 30 of February is well formed but out of range.
  const Case cases[] = {
      {R"("yesterday")", not_rfc + "premature end of input (FenraPersist#598)"},
      {R"("yesterday at 12:00:00Z")",
       not_rfc + "input contains invalid characters (FenraPersist#598)"},
      {R"("2026-01-01T00:00:00")", not_rfc + "premature end of input (FenraPersist#598)"},
      {R"("2026-01-01T00:00:00Z ")", not_rfc + "trailing input (FenraPersist#598)"},
      // Forms the lenient record reader takes, but RFC 3339 does not.
      {R"("2026-1-01T00:00:00Z")",
       not_rfc + "input contains invalid characters (FenraPersist#598)"},
      {R"("2026-01-01T00:00:00 UTC")",
       not_rfc + "input contains invalid characters (FenraPersist#598)"},
      {R"("2026-01-01T00:00:00+0200")",
       not_rfc + "input contains invalid characters (FenraPersist#598)"},
      {R"("2026-01-01T00:00:00.Z")",
       not_rfc + "input contains invalid characters (FenraPersist#598)"},
      {R"("2026-02-30T00:00:00Z")", not_rfc + "input is out of range (FenraPersist#598)"},
      {"17", not_string},
      {"true", not_string},
      {"[]", not_string},
      {R"({"t":"2026-01-01T00:00:00Z"})", not_string},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asserted_at);
    // The row's text is spliced in as raw JSON, so it sets the member's type as well as its
    // content: 17 arrives as a number.
    const json::Value envelope =
        json::parse(std::string(R"({"asserted_at":)") + c.asserted_at + "}");
    try {
      check_local_envelope_asserted_at(envelope, kNow);
      ADD_FAILURE() << "accepted";
    } catch (const FederationError& e) {
      EXPECT_EQ(e.kind(), FederationError::Kind::InvalidArgument);
      EXPECT_EQ(e.kind_token(), "federation_invalid_argument");
      EXPECT_EQ(e.detail(), c.detail);
      // what() is the detail behind a fixed prefix, so a change to either text shows up here.
      EXPECT_EQ(std::string(e.what()), "invalid argument: " + c.detail);
    }
  }
}

}  // namespace
}  // namespace fenra::records
