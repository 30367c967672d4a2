/*
 * Checks the conversions between RFC 3339 text and an instant held as seconds from the Unix epoch
 * plus nanoseconds. Two readers are covered: a lenient one that takes loose spacing, short fields
 * and signed years, and a strict one that refuses those but accepts leap seconds. Accepted texts
 * are mostly checked by writing the instant back in its canonical UTC form, so these tests rely on
 * reader and writer together, while the epoch tests pin the numbers themselves. Refusals are
 * compared by error kind for the lenient reader and by message for the strict one.
 */
#include "fenra/base/instant.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>

namespace fenra::base {
namespace {

using Kind = InstantParseError::Kind;

TEST(Rfc3339, ReadsLenientFormsAndWritesTheCanonicalOne) {
  // The offset is subtracted to reach UTC: midnight at +23:59 is 00:01 on the day before. In the
  // written form, years 0000 to 9999 have four digits and no sign, and years outside that range
  // carry one, so crossing the end of 9999 changes the shape of the text.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"2024-02-29T12:00:00Z", "2024-02-29T12:00:00Z"},
      // A space separator and +01:00: one hour earlier in UTC, written with T and Z.
      {"2024-03-01 01:30:00+01:00", "2024-03-01T00:30:00Z"},
      {"2024-03-01 00:30:00-01:00", "2024-03-01T01:30:00Z"},
      {"2024-01-01T00:00:00+23:59", "2023-12-31T00:01:00Z"},
      {"2024-01-01T00:00:00-05 30", "2024-01-01T05:30:00Z"},
      {"2024-01-01T00:00:00+0530", "2023-12-31T18:30:00Z"},
      {"2024-01-01T00:00:00-00:00", "2024-01-01T00:00:00Z"},
      // Fractions: 0, 3, 6 or 9 digits as the nanoseconds need; beyond nine are dropped.
      {"2024-05-06T07:08:09.120Z", "2024-05-06T07:08:09.120Z"},
      {"2024-05-06T07:08:09.123400Z", "2024-05-06T07:08:09.123400Z"},
      {"2024-05-06T07:08:09.1234567Z", "2024-05-06T07:08:09.123456700Z"},
      {"2024-05-06T07:08:09.123456789987Z", "2024-05-06T07:08:09.123456789Z"},
      {"2024-05-06T07:08:09.000Z", "2024-05-06T07:08:09Z"},
      {"2024-05-06T07:08:09.5z", "2024-05-06T07:08:09.500Z"},
      // One-digit fields, lower-case separator and zone, whitespace where allowed.
      {"1-2-3t4:5:6z", "0001-02-03T04:05:06Z"},
      {"2024 -01\t-02T03 :04  :05 Z  ", "2024-01-02T03:04:05Z"},
      {"2024-01-01T00:00:00utc", "2024-01-01T00:00:00Z"},
      {"2024-01-01T00:00:00 UtC\n", "2024-01-01T00:00:00Z"},
      {"2024-01-01T00:00:00\u00a0Z\u3000", "2024-01-01T00:00:00Z"},
      // Signed years with any number of digits.
      {"+002024-01-01T00:00:00Z", "2024-01-01T00:00:00Z"},
      {"+10000-01-01T00:00:00Z", "+10000-01-01T00:00:00Z"},
      {"-0001-12-31T23:59:59Z", "-0001-12-31T23:59:59Z"},
      {"-12345-06-07T00:00:00Z", "-12345-06-07T00:00:00Z"},
      {"0000-02-29T00:00:00Z", "0000-02-29T00:00:00Z"},
      {"9999-12-31T23:59:59+00:00", "9999-12-31T23:59:59Z"},
      {"9999-12-31T23:59:59-00:01", "+10000-01-01T00:00:59Z"},
      // Leap days.
      {"2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
      {"2024-02-29T23:30:00-01:00", "2024-03-01T00:30:00Z"},
  };
  for (const auto& [text, written] : cases) {
    try {
      EXPECT_EQ(format_rfc3339(parse_rfc3339(text)), written) << text;
      // Each expected text ends in 'Z', so dropping the last char and adding "+00:00" gives what
      // the offset form must write for the same instant.
      const std::string offset = std::string(written).substr(0, std::string(written).size() - 1);
      EXPECT_EQ(format_rfc3339_offset(parse_rfc3339(text)), offset + "+00:00") << text;
    } catch (const InstantParseError& e) {
      ADD_FAILURE() << text << ": " << e.what();
    }
  }
}

TEST(Rfc3339, CountsFromTheEpoch) {
  // These rows fix the stored numbers, which a round trip cannot do: a reader and a writer that
  // were wrong by the same amount would still agree with each other.
  EXPECT_EQ(parse_rfc3339("1970-01-01T00:00:00Z"), (Instant{0, 0}));
  EXPECT_EQ(parse_rfc3339("1970-01-01T01:00:00.5+01:00"), (Instant{0, 500'000'000}));
  // Nanoseconds count forward from the second even before the epoch, so one nanosecond before it
  // is second -1 plus 999,999,999, not a negative fraction.
  EXPECT_EQ(parse_rfc3339("1969-12-31T23:59:59.999999999Z"), (Instant{-1, 999'999'999}));
  EXPECT_EQ(parse_rfc3339("2001-09-09T01:46:40Z"), (Instant{1'000'000'000, 0}));
  // Year 0000 is an ordinary leap year here, and the calendar rules run backwards unchanged:
  // 719,528 days of 86,400 seconds lie between this date and the epoch.
  EXPECT_EQ(parse_rfc3339("0000-01-01T00:00:00Z"), (Instant{-62'167'219'200, 0}));
}

TEST(Rfc3339, RefusalsCarryTheParserTexts) {
  struct Case {
    std::string_view text;
    Kind kind;
  };
  // The kinds separate text that stops early, a byte that does not fit, extra text, and bad
  // values. Day 32 fits no month and is OutOfRange; 30 February passes the field check and is
  // Impossible. 1900 had no leap day, being divisible by 100 but not by 400.
  const Case cases[] = {
      // The input runs out where more is needed.
      {"", Kind::TooShort},
      {"2024", Kind::TooShort},
      {"2024-01-01", Kind::TooShort},
      {"2024-01-01T00:00", Kind::TooShort},
      {"2024-01-01T00:00:00", Kind::TooShort},  // no offset
      {"2024-01-01T00:00:00  ", Kind::TooShort},
      {"2024-01-01T00:00:00.", Kind::TooShort},
      {"2024-01-01T00:00:00+01", Kind::TooShort},
      {"2024-01-01T00:00:00+01:0", Kind::TooShort},
      {"2024-01-01T00:00:00ut", Kind::TooShort},
      {"+", Kind::TooShort},
      // A byte that cannot stand where it is.
      {"x", Kind::Invalid},
      {"12345-01-01T00:00:00Z", Kind::Invalid},  // five digits need a sign
      {"2024/01/01T00:00:00Z", Kind::Invalid},
      {"2024- 01-01T00:00:00Z", Kind::Invalid},  // whitespace only before the hyphen
      {"2024-011-01T00:00:00Z", Kind::Invalid},
      {"2024-01-01X00:00:00Z", Kind::Invalid},
      {"2024-01-01  00:00:00Z", Kind::Invalid},  // one separator only
      {"2024-01-01T00:00:00.Z", Kind::Invalid},
      {"2024-01-01T00:00:00,5Z", Kind::Invalid},
      {"2024-01-01T00:00:00+1:00", Kind::Invalid},
      {"2024-01-01T00:00:00+01::00", Kind::Invalid},
      {"2024-01-01T00:00:00UTX", Kind::Invalid},
      {"2024-01-01T00:00:00GMT", Kind::Invalid},
      {"+-2024-01-01T00:00:00Z", Kind::Invalid},
      // Something after the offset.
      {"2024-01-01T00:00:00Zx", Kind::TooLong},
      {"2024-01-01T00:00:00+01:00 1", Kind::TooLong},
      {"2024-02-30T00:00:00Z junk", Kind::TooLong},  // read whole before the calendar check
      // Fields beyond their ranges.
      {"2024-13-01T00:00:00Z", Kind::OutOfRange},
      {"2024-00-01T00:00:00Z", Kind::OutOfRange},
      {"2024-01-32T00:00:00Z", Kind::OutOfRange},
      {"2024-01-00T00:00:00Z", Kind::OutOfRange},
      {"2024-01-01T24:00:00Z", Kind::OutOfRange},
      {"2024-01-01T25:00:00Z", Kind::OutOfRange},
      {"2024-01-01T00:60:00Z", Kind::OutOfRange},
      {"2016-12-31T23:59:60Z", Kind::OutOfRange},  // no leap seconds
      {"2024-01-01T00:00:00+24:00", Kind::OutOfRange},
      {"2024-01-01T00:00:00-99:00", Kind::OutOfRange},
      {"2024-01-01T00:00:00+01:60", Kind::OutOfRange},
      {"+99999999999999999999999-01-01T00:00:00Z", Kind::OutOfRange},
      {"+300000000000-01-01T00:00:00Z", Kind::OutOfRange},  // beyond the instant range
      // Every field in range, but no such day.
      {"2024-02-30T00:00:00Z", Kind::Impossible},
      {"2023-02-29T00:00:00Z", Kind::Impossible},
      {"1900-02-29T00:00:00Z", Kind::Impossible},
      {"2024-04-31T00:00:00Z", Kind::Impossible},
  };
  for (const Case& c : cases) {
    try {
      const Instant i = parse_rfc3339(c.text);
      ADD_FAILURE() << "\"" << c.text << "\" read as " << format_rfc3339(i);
    } catch (const InstantParseError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.text << ": " << e.what();
    }
  }
}

TEST(Rfc3339, ErrorTexts) {
  // The errors are built directly from their kind, which also covers NotEnough, a kind that no row
  // of the refusal table expects.
  const std::pair<Kind, std::string_view> texts[] = {
      {Kind::Invalid, "input contains invalid characters"},
      {Kind::TooShort, "premature end of input"},
      {Kind::TooLong, "trailing input"},
      {Kind::OutOfRange, "input is out of range"},
      {Kind::Impossible, "no possible date and time matching input"},
      {Kind::NotEnough, "input is not enough for unique date and time"},
  };
  for (const auto& [kind, text] : texts) {
    EXPECT_STREQ(InstantParseError(kind).what(), std::string(text).c_str());
  }
  // Catches by the base type, so callers that handle only Error still receive the parser's own
  // message.
  try {
    parse_rfc3339("2024-02-30T00:00:00Z");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "no possible date and time matching input");
  }
}

TEST(Rfc3339, RoundTripsRandomInstants) {
  std::mt19937_64 rng(42);
  // The spans reach about 127 years, 12,700 years and 1.27 million years either side of 1970, then
  // the whole 64-bit range. The second is wide enough to leave the four-digit years in both
  // directions, which uniform 64-bit values would almost never land in.
  const std::int64_t spans[] = {4'000'000'000, 400'000'000'000, 40'000'000'000'000,
                                std::numeric_limits<std::int64_t>::max()};
  for (int round = 0; round < 20000; ++round) {
    const std::int64_t span = spans[round % 4];
    // The generator yields unsigned 64-bit values; the cast makes the upper half negative, so
    // instants before the epoch are tested as well.
    const auto raw = static_cast<std::int64_t>(rng());
    // The remainder takes the sign of `raw`, so results lie strictly between -span and span. For
    // the widest span `raw` is used as it is, because a remainder by the maximum could never yield
    // the two extreme values.
    const std::int64_t seconds =
        span == std::numeric_limits<std::int64_t>::max() ? raw : raw % span;
    std::uint32_t nanos = static_cast<std::uint32_t>(rng() % 1'000'000'000);
    // Rounds the nanoseconds so that each length of fraction is written: none, three, six or nine
    // digits. From 123,456,789, case 1 leaves 123,000,000 and case 2 leaves 123,456,000. Left
    // fully random, the value would nearly always need nine.
    switch (rng() % 4) {
      case 0:
        nanos = 0;
        break;
      case 1:
        nanos -= nanos % 1'000'000;
        break;
      case 2:
        nanos -= nanos % 1'000;
        break;
      default:
        break;
    }
    const Instant instant{seconds, nanos};
    const std::string text = format_rfc3339(instant);
    try {
      ASSERT_EQ(parse_rfc3339(text), instant) << text;
    } catch (const InstantParseError& e) {
      FAIL() << text << ": " << e.what();
    }
  }
}

TEST(Rfc3339, ExtremeInstants) {
  // The lowest second count has no positive counterpart in 64 bits, so calendar code that negates
  // it, or multiplies days back into seconds carelessly, would overflow at this end first.
  const Instant lowest{std::numeric_limits<std::int64_t>::min(), 0};
  const Instant highest{std::numeric_limits<std::int64_t>::max(), 999'999'999};
  EXPECT_EQ(format_rfc3339(highest), "+292277026596-12-04T15:30:07.999999999Z");
  EXPECT_EQ(format_rfc3339(lowest), "-292277022657-01-27T08:29:52Z");
  // Both ends must also read back, which means the reader has to reach the limits without
  // overflowing on the way.
  EXPECT_EQ(parse_rfc3339(format_rfc3339(highest)), highest);
  EXPECT_EQ(parse_rfc3339(format_rfc3339(lowest)), lowest);
  // One second past either end is out of range.
  EXPECT_THROW(parse_rfc3339("+292277026596-12-04T15:30:08Z"), InstantParseError);
  // One second below the lowest instant, whose text ends in 08:29:52.
  EXPECT_THROW(parse_rfc3339("-292277022657-01-27T08:29:51Z"), InstantParseError);
  // The offset is applied before the range check: this local time names the lowest instant.
  EXPECT_EQ(parse_rfc3339("-292277022657-01-27T09:29:52+01:00"), lowest);
}

// The strict reader's refusal text for `text`, or "accepted".
std::string strict_refusal(const char* text) {
  try {
    parse_rfc3339_strict(text);
    // No parser message reads "accepted", so a text that is wrongly taken shows up as a plain
    // mismatch in the comparing tests.
    return "accepted";
  } catch (const InstantParseError& e) {
    // The message is copied into the returned string, since the pointer from what() must not
    // outlive the exception.
    return e.what();
  }
}

TEST(StrictRfc3339, AcceptedFormsConvertToUtc) {
  struct Case {
    const char* text;
    const char* utc;  // the same instant in the codec writing form
  };
  // The offset may use the Unicode minus sign U+2212 in place of '-', so 12:00 at one hour behind
  // is 13:00 UTC. For the leap second at +01:30, minute 01:29 becomes 23:59 of the previous day
  // and second 60 is carried over unchanged.
  const Case cases[] = {
      {"2026-01-01T00:00:00+00:00", "2026-01-01T00:00:00Z"},
      {"2026-03-01T12:00:00+02:00", "2026-03-01T10:00:00Z"},
      {"2025-03-01T10:00:00.500+01:00", "2025-03-01T09:00:00.500Z"},
      {"2026-03-01t12:00:00z", "2026-03-01T12:00:00Z"},
      {"2026-03-01 23:30:00-01:45", "2026-03-02T01:15:00Z"},
      {"2026-03-01T12:00:00\u221201:00", "2026-03-01T13:00:00Z"},
      // Digits after the ninth are read and ignored.
      {"2026-03-01 12:00:00.123456789012Z", "2026-03-01T12:00:00.123456789Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      {"0000-02-29T00:00:00Z", "0000-02-29T00:00:00Z"},
      // A leap second keeps its place, after second 59 of its minute, whatever the offset.
      {"2016-12-31T23:59:60.25Z", "2016-12-31T23:59:60.250Z"},
      {"2017-01-01T01:29:60+01:30", "2016-12-31T23:59:60Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Getting ":60" back shows that the instant itself records the leap second and does not fold
    // it into the next minute.
    EXPECT_EQ(format_rfc3339(parse_rfc3339_strict(c.text)), c.utc);
  }
}

TEST(StrictRfc3339, RefusalsUseTheDateParserTexts) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The strict reader has no separate text for a missing calendar day: 30 February gives "input is
  // out of range", where the lenient reader reports it as Impossible. Second 60 is the highest
  // accepted, so 61 is refused.
  const Case cases[] = {
      {"2026-01-01T00:00:00", "premature end of input"},
      {"2026-01-01", "premature end of input"},
      {"2026-01-01T00:00:00Zx", "trailing input"},
      {"2026-01-01T00:00:00+01:00 ", "trailing input"},
      {"2026-01-01T24:00:00Z", "input is out of range"},
      {"2026-13-01T00:00:00Z", "input is out of range"},
      {"2026-02-30T00:00:00Z", "input is out of range"},
      {"2026-01-01T00:00:61Z", "input is out of range"},
      {"2026-01-01T00:00:00+24:00", "input is out of range"},
      {"2026-01-01T00:00:00+01:60", "input is out of range"},
      // The lenient reader's extras are refused here.
      {"2026-1-01T00:00:00Z", "input contains invalid characters"},
      {"2026-01-01T00:00:00UTC", "input contains invalid characters"},
      {"2026-01-01T00:00:00+0100", "input contains invalid characters"},
      {"2026-01-01T00:00:00 Z", "input contains invalid characters"},
      {"2026-01-01  00:00:00Z", "input contains invalid characters"},
      {"+2026-01-01T00:00:00Z", "input contains invalid characters"},
      {"2026-01-01T00:00:00.Z", "input contains invalid characters"},
      {"2026-01-01T00:00:00+01", "premature end of input"},
  };
  for (const auto& c : cases) {
    // Adds the input text to failures reported within this pass of the loop; the comparison alone
    // would show only the two messages.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(strict_refusal(c.text), c.error);
  }
}

TEST(StrictRfc3339, ALeapSecondLiesBetweenSecond59AndTheNextMinute) {
  const Instant leap = parse_rfc3339_strict("2016-12-31T23:59:60Z");
  // Ordering has to hold on both sides: after the last nanosecond of second 59 and before the next
  // midnight, with fractions of the leap second in order among themselves.
  EXPECT_GT(leap, parse_rfc3339_strict("2016-12-31T23:59:59.999999999Z"));
  EXPECT_LT(leap, parse_rfc3339_strict("2017-01-01T00:00:00Z"));
  EXPECT_LT(leap, parse_rfc3339_strict("2016-12-31T23:59:60.000000001Z"));
  EXPECT_EQ(format_rfc3339_offset(leap), "2016-12-31T23:59:60+00:00");
  // utc_text keeps second 60 too, with a space in place of 'T' and " UTC" in place of 'Z'.
  EXPECT_EQ(utc_text(parse_rfc3339_strict("2016-12-31T23:59:60.5Z")),
            "2016-12-31 23:59:60.500 UTC");
}

// A text with several faults is refused for the one met first in the reader's order: length,
// shape of the date, the date existing, shape of the time, the fraction, the time's ranges,
// the offset, anything after it, and the offset's size last.
TEST(StrictRfc3339, TheFirstFaultInOrderDecidesTheText) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Most rows combine two faults so that the message shows which check ran first. "+24:00" alone
  // is out of range, but with a space after it the text is refused as trailing input; "+01:60"
  // with the same space stays out of range, as offset minutes are checked earlier. The bytes e2 88
  // are the first two of the three that encode U+2212.
  const Case cases[] = {
      {"2026-02-30Tx", "premature end of input"},                      // short before bad time
      {"2026-02-30T00:00:00", "input is out of range"},                // no date before no offset
      {"2026-02-29T00:00:00+0100", "input is out of range"},           // 2026 is no leap year
      {"2026-04-31T00:00:00Z ", "input is out of range"},              // before trailing input
      {"2026-01-01T25:0a:00Z", "input contains invalid characters"},   // shape before range
      {"2026-01-01T24:00:00.Z", "input contains invalid characters"},  // fraction before range
      {"2026-01-01T24:00:00.", "premature end of input"},
      {"2026-01-01T23:00:00+24:00 ", "trailing input"},         // trailing before size
      {"2026-01-01T23:00:00+01:60 ", "input is out of range"},  // minutes before trailing
      {"2026-01-01T23:00:00+1", "premature end of input"},
      {"2026-01-01T23:00:00+1x:00", "input contains invalid characters"},
      {"2026-01-01T23:00:00\xe2\x88", "input contains invalid characters"},  // cut U+2212
      {"2026-01-01T23:00:00\u221224:00", "input is out of range"},
      {" 2025-03-01T12:00:00Z", "input contains invalid characters"},
      {"2025-03-01T12:00:00 UTC", "input contains invalid characters"},
      {"2025-03-01T12:00:00", "premature end of input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(strict_refusal(c.text), c.error);
  }
}

TEST(InstantTest, FromUnixNanosFloors) {
  EXPECT_EQ(Instant::from_unix_nanos(0), (Instant{0, 0}));
  EXPECT_EQ(Instant::from_unix_nanos(1'500'000'000), (Instant{1, 500'000'000}));
  // Division rounds down, not towards zero, so that the nanoseconds are never negative.
  EXPECT_EQ(Instant::from_unix_nanos(-1), (Instant{-1, 999'999'999}));
  // A whole negative second stays at -1 with no nanoseconds; rounding down must not take one more
  // second off.
  EXPECT_EQ(Instant::from_unix_nanos(-1'000'000'000), (Instant{-1, 0}));
  // Floors to second -1235 plus 432,109,877 nanoseconds. Rounding towards zero would give -1234
  // and a remainder of -567,890,123; going back through unix_nanos must restore the exact input.
  const Instant i = Instant::from_unix_nanos(-1'234'567'890'123);
  EXPECT_EQ(i.unix_nanos(), -1'234'567'890'123);
}

TEST(InstantTest, NowIsOnTheSystemClock) {
  const Instant a = Instant::now();
  const Instant b = Instant::now();
  // Equal values are allowed, since two reads in a row can fall on the same clock tick.
  EXPECT_LE(a, b);
  // The wide bounds catch a wrong epoch or unit, such as milliseconds taken for seconds, and need
  // the machine's clock to be set between 2024 and 2200.
  EXPECT_GT(a, parse_rfc3339("2024-01-01T00:00:00Z"));
  EXPECT_LT(a, parse_rfc3339("2200-01-01T00:00:00Z"));
}

}  // namespace
}  // namespace fenra::base
