/*
 * Exercises the trace component codec from JSON text and from an already parsed value, and pins
 * both the exact text it writes and the exact messages it refuses with. Accepted input, whether
 * object or array, becomes a TraceComponent, is written in one canonical form and is read again,
 * so a change in member order, number text or word tables shows up here. The timestamp tests check
 * the received text against the instant it names. Messages from the text path end in a line and
 * column, while those from the value path carry no position.
 */
#include "fenra/codecs/trace_component.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "test_support.hpp"

namespace fenra::codecs {
namespace {

namespace json = base::json;
using records::ComponentType;
using records::ReasoningEventType;
using records::TraceComponent;
using test_support::error_of;

TEST(TraceComponentCodec, ReadsAndWritesBack) {
  struct Case {
    const char* text;
    const char* written;
  };
  // The second case fails if numbers in data pass through a double: 1e400 is beyond its finite
  // range and 1.50 would lose its last zero. A repeated key inside data keeps the later value, so
  // "k" ends as "w", whereas RefusalTexts shows a repeated component_type being refused.
  const Case cases[] = {
      // The offset stays as received.
      {R"({"component_type":"observation","event_type":"THOUGHT_START",)"
       R"("timestamp":"2026-01-01T00:00:00+00:00","data":{}})",
       R"({"component_type":"observation","event_type":"THOUGHT_START",)"
       R"("timestamp":"2026-01-01T00:00:00+00:00","data":{}})"},
      // Members in any order; extra members dropped; data by key with numbers as given; the
      // agent hash last.
      {R"({"step":3,"data":{"b":1.50,"a":1e400,"c":{"z":[1,{"y":0,"x":-0}],"a":null}},)"
       R"("agent_id_hash":"h","timestamp":"2026-01-01 00:00:00.123456789012Z",)"
       R"("event_type":"DMA_RESULTS","component_type":"rationale"})",
       R"({"component_type":"rationale","event_type":"DMA_RESULTS",)"
       R"("timestamp":"2026-01-01 00:00:00.123456789012Z",)"
       R"("data":{"a":1e400,"b":1.50,"c":{"a":null,"z":[1,{"x":-0,"y":0}]}},"agent_id_hash":"h"})"},
      // Words outside the tables are the catch-all, in either enumeration form.
      {R"({"component_type":"Observation","event_type":"ReasoningEventType.THOUGHT_START",)"
       R"("timestamp":"2026-01-01T00:00:00Z","data":{},"agent_id_hash":null})",
       R"({"component_type":"unknown","event_type":"UNKNOWN",)"
       R"("timestamp":"2026-01-01T00:00:00Z","data":{}})"},
      {R"({"component_type":{"deferral_routed":null},"event_type":{"nope":null},)"
       R"("timestamp":"2026-01-01T00:00:00Z","data":{"k":"v","k":"w"}})",
       R"({"component_type":"deferral_routed","event_type":"UNKNOWN",)"
       R"("timestamp":"2026-01-01T00:00:00Z","data":{"k":"w"}})"},
      // The array form; the fifth element may be left off or null.
      {R"(["llm_call","LLM_CALL","2026-01-01T00:00:00Z",{}])",
       R"({"component_type":"llm_call","event_type":"LLM_CALL",)"
       R"("timestamp":"2026-01-01T00:00:00Z","data":{}})"},
      {R"(["action","ACTION_RESULT","2026-01-01T00:00:00Z",{},null])",
       R"({"component_type":"action","event_type":"ACTION_RESULT",)"
       R"("timestamp":"2026-01-01T00:00:00Z","data":{}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TraceComponent component = read_trace_component_text(c.text);
    EXPECT_EQ(write_trace_component(component), c.written);
    // Holds for the catch-all rows too, because "unknown" and "UNKNOWN" read back to the same
    // enumerators that produced them.
    EXPECT_EQ(read_trace_component_text(c.written), component);
    EXPECT_EQ(read_trace_component(json::parse(c.text)), component);
    // The value form has the same members; its text lists them by key.
    json::Value value = trace_component_value(component);
    EXPECT_EQ(read_trace_component(value), component);
    // Sorting by key puts agent_id_hash first here, although the struct writer puts it last, so
    // the two outputs can't be compared without sorting the parsed text.
    EXPECT_EQ(json::write_compact(value), json::write_compact_sorted(json::parse(c.written)));
  }
}

TEST(TraceComponentCodec, HoldsTextAndInstantOfItsTimestamp) {
  TraceComponent c = read_trace_component_text(
      R"(["context","SNAPSHOT_AND_CONTEXT","2026-01-01 00:00:00.123456789012Z",{}])");
  EXPECT_EQ(c.component_type, ComponentType::Context);
  EXPECT_EQ(c.event_type, ReasoningEventType::SnapshotAndContext);
  // Twelve fractional digits arrive and the instant holds the first nine, 123456789. The remaining
  // 012 survives only in the text checked below.
  EXPECT_EQ(c.timestamp.instant.nanos, 123456789u);
  EXPECT_EQ(c.timestamp.text, "2026-01-01 00:00:00.123456789012Z");
  EXPECT_FALSE(c.agent_id_hash);
}

// The timestamp keeps the text it arrived as (escapes resolved) beside the instant it names.
TEST(TraceComponentCodec, TimestampTextStaysAsItArrived) {
  // Takes a raw JSON token, quotes and escapes included, and places it third in the array form.
  // The text before it is 26 characters long, which the error columns at the end of this test
  // count in.
  auto read = [](std::string_view timestamp_json) {
    return read_trace_component_text(std::string(R"(["action","ACTION_RESULT",)") +
                                     std::string(timestamp_json) + ",{}]")
        .timestamp;
  };
  const auto offset = read(R"("2025-03-01T14:00:00+02:00")");
  EXPECT_EQ(offset.text, "2025-03-01T14:00:00+02:00");
  // 14:00 at two hours ahead of UTC is 12:00Z, so only the instant is normalised and the text
  // keeps its offset.
  EXPECT_EQ(offset.instant, base::parse_rfc3339("2025-03-01T12:00:00Z"));

  // The offset may use the Unicode minus sign U+2212. The raw literal passes it as a JSON escape,
  // the expected text holds the character itself, and 10:00 at two hours behind UTC is again
  // 12:00Z.
  const auto minus_sign = read(R"("2025-03-01T10:00:00\u221202:00")");
  EXPECT_EQ(minus_sign.text, "2025-03-01T10:00:00\u221202:00");
  EXPECT_EQ(minus_sign.instant, offset.instant);

  const auto leap = read(R"("2016-12-31T23:59:60\u005A")");
  EXPECT_EQ(leap.text, "2016-12-31T23:59:60Z");
  // Second 60 has to order strictly between the last nanosecond of 23:59:59 and the following
  // midnight. Folding it onto either neighbour would break one of these two checks.
  EXPECT_GT(leap.instant, base::parse_rfc3339("2016-12-31T23:59:59.999999999Z"));
  EXPECT_LT(leap.instant, base::parse_rfc3339("2017-01-01T00:00:00Z"));
  std::string written;
  write_trace_component(read_trace_component_text(
                            R"(["action","ACTION_RESULT","2016-12-31T23:59:60\u005A",{}])"),
                        written);
  // The writer emits the resolved text, so the escaped letter comes out as a plain Z.
  EXPECT_NE(written.find(R"("2016-12-31T23:59:60Z")"), std::string::npos);

  // The token has both an offset hour of 24 and a trailing space, and the trailing space is what
  // gets reported. Column 54 is the closing quote: 26 characters of prefix plus 28 of token.
  EXPECT_EQ(error_of([&] { read(R"("2025-03-01T12:00:00+24:00 ")"); }),
            "trailing input at line 1 column 54");
  EXPECT_EQ(error_of([&] { read("null"); }),
            "invalid type: null, expected a string at line 1 column 30");
}

TEST(TraceComponentCodec, RefusalTexts) {
  // This head is 56 characters and the timestamp key with its colon adds 12, so a timestamp value
  // starts at column 69. Changing the head shifts the columns of the cases built on it.
  const std::string ok_head = R"({"component_type":"action","event_type":"ACTION_RESULT",)";
  struct Case {
    std::string text;
    const char* error;
  };
  // A refused scalar is reported at its last character, so null after "data": ends at column 102.
  // A refused array is reported before its bracket is consumed, at column 98, the colon. A missing
  // member is reported at the closing brace, and a duplicate at the end of the second key, before
  // its value is read.
  const Case cases[] = {
      {ok_head + R"("timestamp":"2026-01-01T00:00:00","data":{}})",
       "premature end of input at line 1 column 89"},
      {ok_head + R"("timestamp":"2026-01-01T00:00:00Zx","data":{}})",
       "trailing input at line 1 column 91"},
      {ok_head + R"("timestamp":"2026-01-01T24:00:00Z","data":{}})",
       "input is out of range at line 1 column 90"},
      {ok_head + R"("timestamp":1,"data":{}})",
       "invalid type: integer `1`, expected a string at line 1 column 69"},
      {ok_head + R"("timestamp":"2026-01-01T00:00:00Z","data":null})",
       "invalid type: null, expected a map at line 1 column 102"},
      {ok_head + R"("timestamp":"2026-01-01T00:00:00Z","data":[]})",
       "invalid type: sequence, expected a map at line 1 column 98"},
      {ok_head + R"("timestamp":"2026-01-01T00:00:00Z"})",
       "missing field `data` at line 1 column 91"},
      {R"({"component_type":"action","data":{}})",
       "missing field `event_type` at line 1 column 37"},
      {ok_head + R"("timestamp":"2026-01-01T00:00:00Z","data":{},"agent_id_hash":7})",
       "invalid type: integer `7`, expected a string at line 1 column 118"},
      {R"({"component_type":"action","component_type":"action"})",
       "duplicate field `component_type` at line 1 column 43"},
      {R"({"component_type":5})",
       "invalid type: integer `5`, expected enum ComponentType at line 1 column 19"},
      {R"(["action","ACTION_RESULT"])",
       "invalid length 2, expected struct TraceComponent with 5 elements at line 1 column 26"},
      {R"(["action","ACTION_RESULT","2026-01-01T00:00:00Z",{},null,1])",
       "trailing characters at line 1 column 58"},
      {R"("action")",
       "invalid type: string \"action\", expected struct TraceComponent at line 1 column 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of([&] { read_trace_component_text(c.text); }), c.error);
  }
}

TEST(TraceComponentCodec, ComponentListFromAValue) {
  EXPECT_TRUE(read_trace_components(json::parse("[]")).empty());
  auto list = read_trace_components(
      json::parse(R"([["action","ACTION_RESULT","2026-01-01T00:00:00Z",{}],)"
                  R"({"component_type":"conscience","event_type":"CONSCIENCE_RESULT",)"
                  R"("timestamp":"2026-01-01T00:00:01Z","data":{"ok":true}}])"));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].component_type, ComponentType::Conscience);

  // Reading from a parsed value gives the same wording as the text path but without a position.
  EXPECT_EQ(error_of([] { read_trace_components(json::parse("{}")); }),
            "invalid type: map, expected a sequence");
  // The same surplus element that the text reader calls "trailing characters" is found here by
  // counting, so the message gives the array's length.
  EXPECT_EQ(error_of([] {
              read_trace_components(
                  json::parse(R"([["action","ACTION_RESULT","2026-01-01T00:00:00Z",{},null,1]])"));
            }),
            "invalid length 6, expected fewer elements in array");
  // The first failing element ends the list.
  EXPECT_EQ(error_of([] {
              read_trace_components(json::parse(R"([["action","ACTION_RESULT","x",{}]])"));
            }),
            "premature end of input");
}

}  // namespace
}  // namespace fenra::codecs
