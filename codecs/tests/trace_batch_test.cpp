/*
 * Pins the codec of batch envelopes and of the events inside them, which carry a complete trace
 * and are recognised by their `event_type` tag. The tag may stand anywhere in an object, so
 * members met before it have to be held until it is known. Sample texts are built up from kTrace
 * to kEvent to whole envelopes, each with a separate expected written form. Text and tree readers
 * are run on the same inputs and must give equal records, and mostly equal messages once positions
 * are removed.
 */
#include "fenra/codecs/trace_batch.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/complete_trace.hpp"
#include "test_support.hpp"

namespace fenra::codecs {
namespace {

namespace json = base::json;
using records::BatchEnvelope;
using records::BatchEvent;
using records::TraceLevel;
using test_support::error_of;
using test_support::without_position;

const std::string kTrace =
    R"({"trace_id":"tr","thought_id":"th","agent_id_hash":"ah",)"
    R"("started_at":"2026-01-01T00:00:00+00:00","completed_at":"2026-01-01T00:00:01Z",)"
    R"("trace_level":"detailed","components":[],"signature":"s","signature_key_id":"k"})";
// Differs from kTrace only in the default `trace_schema_version`. The trace's timestamps keep the
// spelling they came with, +00:00 included, whereas the envelope's own timestamps are rewritten.
const std::string kTraceWritten =
    R"({"trace_id":"tr","thought_id":"th","agent_id_hash":"ah",)"
    R"("started_at":"2026-01-01T00:00:00+00:00","completed_at":"2026-01-01T00:00:01Z",)"
    R"("trace_level":"detailed","trace_schema_version":"2.7.legacy","components":[],)"
    R"("signature":"s","signature_key_id":"k"})";
// Built from kTrace during initialisation, which runs in order of definition within a source file,
// so it has to stay below it.
const std::string kEvent =
    R"({"event_type":"complete_trace","trace":)" + kTrace + R"(,"trace_level":"detailed"})";
const std::string kEventWritten =
    R"({"event_type":"complete_trace","trace":)" + kTraceWritten + R"(,"trace_level":"detailed"})";

// Reads `text` as one event by both readers.
BatchEvent read_both(const std::string& text) {
  json::Reader reader(text);
  BatchEvent event = read_batch_event(reader);
  reader.finish();
  // The check sits in the helper, so every text passed through it also proves that the tree reader
  // agrees with the text reader.
  EXPECT_EQ(read_batch_event(json::parse(text)), event);
  return event;
}

std::string text_error(const std::string& text) {
  return error_of([&] {
    json::Reader reader(text);
    // There is no finish() call here, so the error comes from reading the event itself and not
    // from what follows it.
    read_batch_event(reader);
  });
}

TEST(BatchEventCodec, TagAnywhereOrFirstOfAnArray) {
  const BatchEvent expected = read_both(kEvent);
  EXPECT_EQ(expected.trace_level, TraceLevel::Detailed);
  EXPECT_EQ(expected.trace.trace_id, "tr");
  // In the first two texts the trace comes before the tag and has to wait for it; the second also
  // has an unknown member to skip. In the array form the tag must be the first element.
  const std::string same[] = {
      R"({"trace":)" + kTrace + R"(,"trace_level":"detailed","event_type":"complete_trace"})",
      R"({"trace_level":"detailed","x":[1],"trace":)" + kTrace +
          R"(,"event_type":"complete_trace"})",
      R"(["complete_trace",)" + kTrace + R"(,"detailed"])",
  };
  for (const auto& text : same) {
    SCOPED_TRACE(text);
    EXPECT_EQ(read_both(text), expected);
  }
}

TEST(BatchEventCodec, RefusalTexts) {
  struct Case {
    std::string text;
    std::string error;  // without the position
    bool value_too;     // a parsed tree cannot hold a repeated key
  };
  // Array lengths leave out the tag: `["complete_trace"]` counts as 0 and a trace plus two more
  // elements as 3. An unknown tag is reported before the missing `trace_level`, and `trace` before
  // `trace_level` when both are missing. The substr call cuts the trace's closing brace so that a
  // second `signature` can be added inside it. The trace with only a date for `started_at` fails
  // on that value before its other missing fields are noticed.
  const Case cases[] = {
      {R"({"event_type":"thought","trace":)" + kTrace + "}",
       "unknown variant `thought`, expected `complete_trace`", true},
      {R"({"event_type":1})", "invalid type: integer `1`, expected variant identifier", true},
      {R"({"trace":)" + kTrace + "}", "missing field `event_type`", true},
      {R"({"event_type":"complete_trace","trace":)" + kTrace + "}", "missing field `trace_level`",
       true},
      {R"({"event_type":"complete_trace"})", "missing field `trace`", true},
      {R"({"event_type":"complete_trace","event_type":"complete_trace"})",
       "duplicate field `event_type`", false},
      {R"({"event_type":"complete_trace","trace_level":"generic","trace_level":"generic"})",
       "duplicate field `trace_level`", false},
      // Held members keep a repeated key, so the trace inside still refuses it.
      {R"({"event_type":"complete_trace","trace_level":"generic","trace":)" +
           kTrace.substr(0, kTrace.size() - 1) + R"(,"signature":"t"}})",
       "duplicate field `signature`", false},
      {"[]", "missing field `event_type`", true},
      {R"(["complete_trace"])",
       "invalid length 0, expected struct variant BatchEvent::CompleteTrace with 2 elements", true},
      {R"(["complete_trace",)" + kTrace + "]",
       "invalid length 1, expected struct variant BatchEvent::CompleteTrace with 2 elements", true},
      {R"(["complete_trace",)" + kTrace + R"(,"generic",1])",
       "invalid length 3, expected 2 elements in sequence", true},
      {R"(["complete_trace",["tr","th",null,"ah","2026-01-01T00:00:00Z","2026-01-01T00:00:00Z",)"
       R"("generic","3.0.0",[],null,"self",null,"s","k","m","p","q",1],"generic"])",
       "invalid length 18, expected 17 elements in sequence", true},
      {R"({"event_type":"complete_trace","trace_level":"generic","trace":)"
       R"({"started_at":"2026-01-01"}})",
       "premature end of input", true},
      {R"("complete_trace")",
       "invalid type: string \"complete_trace\", expected internally tagged enum BatchEvent", true},
      {"null", "invalid type: null, expected internally tagged enum BatchEvent", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Positions are cut here because a tree read has none, which lets one expected text serve both
    // readers; positions are checked separately below.
    EXPECT_EQ(without_position(text_error(c.text)), c.error);
    if (c.value_too) {
      EXPECT_EQ(error_of([&] { read_batch_event(json::parse(c.text)); }), c.error);
    }
  }
  // A fault inside a held member stands just after the event; the tag's own faults where they are.
  const std::string held_fault = R"({"trace":{},"event_type":"complete_trace"})";
  // The empty trace closes at column 11, yet the fault is given at column 42, the end of the whole
  // event, because the held trace is only read once the tag is known.
  EXPECT_EQ(text_error(held_fault),
            "missing field `trace_id` at line 1 column " + std::to_string(held_fault.size()));
  EXPECT_EQ(text_error(R"({"event_type":"x","trace":{}})"),
            "unknown variant `x`, expected `complete_trace` at line 1 column 17");
  // Column 43 is the closing quote of the second key, so the repeat is refused before its value.
  EXPECT_EQ(text_error(R"({"event_type":"complete_trace","event_type":"complete_trace"})"),
            "duplicate field `event_type` at line 1 column 43");
}

// A fragment without braces, to be placed before or after other members. Its odd spellings are
// deliberate input for the writer: .5+00:00 comes back as .500Z, and the space between date and
// time becomes a T.
const std::string kEnvelopeHead =
    R"("batch_timestamp":"2026-05-01T12:00:00.5+00:00","consent_timestamp":"2026-04-01 00:00:00Z",)"
    R"("trace_level":"generic")";

TEST(BatchEnvelopeCodec, ReadsAndWritesBack) {
  struct Case {
    std::string text;
    std::string written;
  };
  // The unknown `batch_id` is dropped, null metadata is omitted, and an absent schema version is
  // written as 2.7.legacy. The envelope's 9.9.9 isn't passed down: the event's trace still gets
  // its own default. In array form the last two of six elements may be left out, and `["eu"]`
  // shows that metadata can be positional too, with `deployment_region` first.
  const Case cases[] = {
      {R"({"events":[],)" + kEnvelopeHead + "}",
       R"({"events":[],"batch_timestamp":"2026-05-01T12:00:00.500Z",)"
       R"("consent_timestamp":"2026-04-01T00:00:00Z","trace_level":"generic",)"
       R"("trace_schema_version":"2.7.legacy"})"},
      {R"({"batch_id":7,"correlation_metadata":null,"trace_schema_version":"9.9.9",)" +
           kEnvelopeHead + R"(,"events":[)" + kEvent + "]}",
       R"({"events":[)" + kEventWritten +
           R"(],"batch_timestamp":"2026-05-01T12:00:00.500Z",)"
           R"("consent_timestamp":"2026-04-01T00:00:00Z","trace_level":"generic",)"
           R"("trace_schema_version":"9.9.9"})"},
      {R"({"events":[],"correlation_metadata":{"user_timezone":"UTC"},)" + kEnvelopeHead + "}",
       R"({"events":[],"batch_timestamp":"2026-05-01T12:00:00.500Z",)"
       R"("consent_timestamp":"2026-04-01T00:00:00Z","trace_level":"generic",)"
       R"("trace_schema_version":"2.7.legacy","correlation_metadata":{"user_timezone":"UTC"}})"},
      {R"([[],"2026-05-01T12:00:00Z","2026-05-01T12:00:00Z","full_traces"])",
       R"({"events":[],"batch_timestamp":"2026-05-01T12:00:00Z",)"
       R"("consent_timestamp":"2026-05-01T12:00:00Z","trace_level":"full_traces",)"
       R"("trace_schema_version":"2.7.legacy"})"},
      {R"([[],"2026-05-01T12:00:00Z","2026-05-01T12:00:00Z","generic","3.0.0",["eu"]])",
       R"({"events":[],"batch_timestamp":"2026-05-01T12:00:00Z",)"
       R"("consent_timestamp":"2026-05-01T12:00:00Z","trace_level":"generic",)"
       R"("trace_schema_version":"3.0.0","correlation_metadata":{"deployment_region":"eu"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    BatchEnvelope envelope = read_batch_envelope_text(c.text);
    EXPECT_EQ(write_batch_envelope(envelope), c.written);
    EXPECT_EQ(read_batch_envelope(json::parse(c.text)), envelope);
    // The value form lists every object's members by key.
    json::Value value = batch_envelope_value(envelope);
    // The expected text is in declaration order, so it is parsed and written sorted before being
    // compared with the tree.
    EXPECT_EQ(json::write_compact(value), json::write_compact_sorted(json::parse(c.written)));
    EXPECT_EQ(read_batch_envelope(value), envelope);
  }
}

TEST(BatchEnvelopeCodec, RefusalTexts) {
  struct Case {
    std::string text;
    std::string error;
  };
  // A null schema version is refused although an absent one has a default. When several members
  // are missing, the first in declaration order is named. The three-element array is told of 6
  // elements, the full count, even though four are enough.
  const Case cases[] = {
      {R"({"events":[],"trace_schema_version":null,)" + kEnvelopeHead + "}",
       "invalid type: null, expected a string"},
      {R"({"batch_timestamp":"2026-05-01T12:00:00Z"})", "missing field `events`"},
      {R"({"events":[],"batch_timestamp":"2026-05-01T12:00:00Z",)"
       R"("consent_timestamp":"2026-05-01T12:00:00Z"})",
       "missing field `trace_level`"},
      {R"({"events":{},)" + kEnvelopeHead + "}", "invalid type: map, expected a sequence"},
      {R"({"events":[{"event_type":"thought"}],)" + kEnvelopeHead + "}",
       "unknown variant `thought`, expected `complete_trace`"},
      {R"([[],"2026-05-01T12:00:00Z","2026-05-01T12:00:00Z"])",
       "invalid length 3, expected struct BatchEnvelope with 6 elements"},
      {"1", "invalid type: integer `1`, expected struct BatchEnvelope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(without_position(error_of([&] { read_batch_envelope_text(c.text); })), c.error);
    EXPECT_EQ(error_of([&] { read_batch_envelope(json::parse(c.text)); }), c.error);
  }
  // One element too many is where the two readers part: the tree reader knows the full count of 7,
  // while the text reader has its six fields and meets something other than the closing bracket.
  const std::string seven =
      R"([[],"2026-05-01T12:00:00Z","2026-05-01T12:00:00Z","generic","3.0.0",null,1])";
  EXPECT_EQ(error_of([&] { read_batch_envelope(json::parse(seven)); }),
            "invalid length 7, expected fewer elements in array");
  EXPECT_EQ(without_position(error_of([&] { read_batch_envelope_text(seven); })),
            "trailing characters");
}

TEST(BatchEnvelopeCodec, EventsStraightFromText) {
  const std::string text = "[" + kEvent + "," + kEvent + "]";
  json::Reader reader(text);
  // Reads from a Reader already set up by the caller, without going through an envelope or a tree.
  auto events = read_batch_events(reader);
  reader.finish();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], read_both(kEvent));

  json::Reader not_a_list(R"({"a":1})");
  // Column 0 shows that the refusal comes before the opening brace has been consumed.
  EXPECT_EQ(error_of([&] { read_batch_events(not_a_list); }),
            "invalid type: map, expected a sequence at line 1 column 0");
  // The nesting budget still counts inside held members.
  std::string deep = R"([{"event_type":"complete_trace","x":)" + std::string(126, '[') +
                     std::string(126, ']') + "}]";
  // The 126 arrays sit inside an event object inside the list, 128 open levels in all. The member
  // `x` is unknown and would be dropped, but its depth counts all the same.
  json::Reader too_deep(deep);
  EXPECT_EQ(without_position(error_of([&] { read_batch_events(too_deep); })),
            "recursion limit exceeded");
}

}  // namespace
}  // namespace fenra::codecs
