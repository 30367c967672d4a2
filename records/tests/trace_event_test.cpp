/*
 * Checks that the words for trace enums survive a round trip and that the parsers match exactly,
 * refusing other case, prefixes and stray spaces. Timestamps are treated more leniently: variants
 * of the separator are accepted, and unreadable text falls back to the current time.
 */
#include "fenra/records/trace_event.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fenra/records/trace_component.hpp"

namespace fenra::records {
namespace {

TEST(TraceWords, EveryWordParsesBackToItsValueAndNothingElseMatches) {
  for (std::size_t i = 0; i < kReasoningEventTypeWords.size(); ++i) {
    // The table index serves as the enumerator value, so this relies on the enumerators running
    // from 0 without gaps.
    auto type = static_cast<ReasoningEventType>(i);
    EXPECT_EQ(parse_reasoning_event_type(word(type)), type);
  }
  for (std::size_t i = 0; i < kTraceLevelWords.size(); ++i) {
    auto level = static_cast<TraceLevel>(i);
    EXPECT_EQ(parse_trace_level(word(level)), level);
  }
  EXPECT_EQ(parse_verification_source("persist"), VerificationSource::Persist);
  EXPECT_EQ(parse_verification_source("edge"), VerificationSource::Edge);
  EXPECT_EQ(word(ReasoningEventType::VerbSecondPassResult), "VERB_SECOND_PASS_RESULT");
  EXPECT_EQ(word(TraceLevel::FullTraces), "full_traces");

  for (const char* text : {"thought_start", "ReasoningEvent.THOUGHT_START", " THOUGHT_START", ""})
    EXPECT_FALSE(parse_reasoning_event_type(text)) << text;
  for (const char* text : {"Generic", "full", "detailed "}) EXPECT_FALSE(parse_trace_level(text));
  for (const char* text : {"Persist", "relay"}) EXPECT_FALSE(parse_verification_source(text));
}

TEST(TraceWords, StoredTimestampThatDoesNotParseIsTheTimeOfDecoding) {
  // A space may stand in for the T, and 12:00 at +02:00 is 10:00Z.
  EXPECT_EQ(parse_timestamp_or_now("2026-03-01 12:00:00+02:00"),
            base::parse_rfc3339_strict("2026-03-01T10:00:00Z"));
  EXPECT_EQ(parse_timestamp_or_now("2026-03-01t12:00:00Z"),
            base::parse_rfc3339_strict("2026-03-01T12:00:00Z"));

  // The fallback instant cannot be known in advance, so it is bracketed between two clock
  // readings.
  const base::Instant before = base::Instant::now();
  const base::Instant got = parse_timestamp_or_now("yesterday");
  EXPECT_LE(before, got);
  EXPECT_LE(got, base::Instant::now());
}

}  // namespace
}  // namespace fenra::records
