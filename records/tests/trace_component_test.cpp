#include "fenra/records/trace_component.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fenra/base/instant.hpp"

namespace fenra::records {
namespace {

TEST(StrictRfc3339, AcceptedFormsConvertToUtc) {
  struct Case {
    const char* text;
    const char* utc;  // the same instant in the codec writing form
  };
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
      // A leap second is the first second of the next minute.
      {"2016-12-31T23:59:60.25Z", "2017-01-01T00:00:00.250Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base::format_rfc3339(parse_rfc3339_strict(c.text)), c.utc);
  }
}

TEST(StrictRfc3339, RefusalsUseTheDateParserTexts) {
  struct Case {
    const char* text;
    const char* error;
  };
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
    SCOPED_TRACE(c.text);
    try {
      parse_rfc3339_strict(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const base::InstantParseError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

TEST(StrictRfc3339, TraceTimestampKeepsItsText) {
  TraceTimestamp t = TraceTimestamp::parse("2025-03-01T10:00:00.500+01:00");
  EXPECT_EQ(t.text, "2025-03-01T10:00:00.500+01:00");
  EXPECT_EQ(base::format_rfc3339(t.instant), "2025-03-01T09:00:00.500Z");
  EXPECT_NE(t, TraceTimestamp::parse("2025-03-01T09:00:00.500Z"));  // same instant, other text
  EXPECT_EQ(word(ComponentType::DeferralRouted), "deferral_routed");
}

}  // namespace
}  // namespace fenra::records
