// The capture records: the in-flight store's folding and numbering, the trace's canonical
// signing forms, the batch document and the correlation metadata.

#include <gtest/gtest.h>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/lens/batch.hpp"
#include "fenra/lens/inflight.hpp"
#include "fenra/lens/trace.hpp"

namespace fenra::lens {
namespace {

namespace json = base::json;

// Builds an event with a fixed agent hash and a default time, so that each test states only what
// it varies.
ComponentEvent event(std::string type, std::string thought,
                     std::string ts = "2026-01-01T00:00:00Z") {
  ComponentEvent e;
  e.event_type = std::move(type);
  e.thought_id = std::move(thought);
  e.timestamp = std::move(ts);
  e.agent_id_hash = "agent-h";
  return e;
}

// The last word is reached by elimination: an alternative added to AccumulateResult would be shown
// as "completed" until it gets its own line here.
std::string answer_word(const AccumulateResult& r) {
  if (std::holds_alternative<Opened>(r)) return "opened";
  if (std::holds_alternative<Appended>(r)) return "appended";
  if (std::holds_alternative<Rejected>(r)) return "rejected:" + std::get<Rejected>(r).raw;
  return "completed";
}

// Sends four events under one key and checks the answer to each, then the sealed trace that the
// last one yields.
TEST(InflightStore, FoldsOneThoughtAndNumbersRepeatsPerEventType) {
  InflightStore store;
  std::vector<std::string> answers;
  ComponentEvent third = event("DMA_RESULTS", "t1");
  third.task_id = "task-3";
  ComponentEvent fourth = event("ReasoningEvent.ACTION_RESULT", "t1", "2026-01-01T00:00:09Z");
  fourth.task_id = "task-4";
  AccumulateResult last;
  for (ComponentEvent e :
       {event("THOUGHT_START", "t1"), event("DMA_RESULTS", "t1"), third, fourth}) {
    // The answer is kept after the loop because the final one carries the sealed trace. The loop
    // variable is a copy, so moving from it leaves the list alone.
    last = store.accumulate(std::move(e), "t1");
    answers.push_back(answer_word(last));
  }
  EXPECT_EQ(answers, (std::vector<std::string>{"opened", "appended", "appended", "completed"}));
  // This reference points into `last`, which must not be assigned again while the trace is being
  // checked.
  const SealedTrace& trace = std::get<Completed>(last).trace;
  ASSERT_EQ(trace.components.size(), 4u);
  std::vector<std::uint32_t> attempts;
  std::vector<std::string> types;
  for (const auto& c : trace.components) {
    attempts.push_back(c.attempt_index);
    types.push_back(c.component_type);
  }
  // The counter runs per event type, not per trace: the second DMA_RESULTS gets 1, while the
  // closing event, though fourth in line, starts at 0.
  EXPECT_EQ(attempts, (std::vector<std::uint32_t>{0, 0, 1, 0}));
  EXPECT_EQ(types, (std::vector<std::string>{"observation", "rationale", "rationale", "action"}));
  // The event was sent as "ReasoningEvent.ACTION_RESULT"; the prefix is gone from the stored type.
  EXPECT_EQ(trace.components[3].event_type, "ACTION_RESULT");
  EXPECT_EQ(trace.task_id, "task-3");  // the first event that carried one decides
  // Taken from the closing event, the only one of the four stamped nine seconds later.
  EXPECT_EQ(trace.completed_at, "2026-01-01T00:00:09Z");
  EXPECT_EQ(trace.trace_schema_version, "3.0.0");
  // Completing a thought removes it from the store, which is what lets the same key be used again
  // below.
  EXPECT_EQ(store.size(), 0u);
  // A later event of the same thought opens a fresh trace, numbered from 0 again.
  store.accumulate(event("THOUGHT_START", "t1"), "t1");
  // "appended" here shows that the call above, whose answer is not looked at, had already opened a
  // trace.
  const auto again = store.accumulate(event("THOUGHT_START", "t1"), "t1");
  EXPECT_EQ(answer_word(again), "appended");
}

// Matching is exact: lower case, a bare prefix and an unknown name behind the prefix are all
// refused. The answer carries the type as it was sent, prefix included.
TEST(InflightStore, RejectsUnknownTypesWithoutState) {
  InflightStore store;
  for (const char* raw :
       {"ROUND_COMPLETE", "UNKNOWN", "thought_start", "ReasoningEvent.", "ReasoningEvent.NOPE"}) {
    EXPECT_EQ(answer_word(store.accumulate(event(raw, "t"), "t")), std::string("rejected:") + raw);
  }
  // Five refused events under one key must not leave an open trace behind.
  EXPECT_EQ(store.size(), 0u);
  // A lone closing event opens and completes at once.
  EXPECT_EQ(answer_word(store.accumulate(event("ACTION_RESULT", "solo"), "solo")), "completed");
}

// Covers four ages at once: well past the limit, on the limit, in the future and not computable.
TEST(InflightStore, PurgeKeepsExactAgeAndFutureDropsUnparsable) {
  InflightStore store;
  store.accumulate(event("THOUGHT_START", "old", "2026-01-01T00:00:00Z"), "old");
  store.accumulate(event("THOUGHT_START", "exact", "2026-01-01T00:00:50Z"), "exact");
  store.accumulate(event("THOUGHT_START", "future", "2026-01-02T00:00:00Z"), "future");
  store.accumulate(event("THOUGHT_START", "junk", "yesterday"), "junk");
  // The half second matters. "exact" is 10.5 s old against a limit of 10 and is still kept, so the
  // age counts in whole seconds and only a larger one is purged. "future" has a negative age and
  // stays.
  const base::Instant now = base::parse_rfc3339("2026-01-01T00:01:00.5Z");
  EXPECT_EQ(store.purge_older_than(10, now), 2u);  // "old" (60 s) and "junk"
  EXPECT_EQ(store.size(), 2u);
}

// Runs two events through a real store to get a sealed trace, then overwrites the schema version,
// so that one trace can be signed under different schemas.
SealedTrace sample_trace(std::string schema = "3.0.0") {
  InflightStore store;
  ComponentEvent first = event("THOUGHT_START", "th");
  // Each part of this data tests something: the keys are out of order, one character is not ASCII,
  // and attempt_index already holds a text that the store's own number has to replace.
  first.data = json::parse(R"({"b":1,"attempt_index":"x","a":"é"})");
  store.accumulate(std::move(first), "th");
  ComponentEvent close = event("ACTION_RESULT", "th");
  close.agent_id_hash = "";
  // Data that is not an object cannot take an attempt_index. The expected text below shows it
  // replaced by an object holding that number alone.
  close.data = json::parse("[1,2]");
  SealedTrace trace = std::get<Completed>(store.accumulate(std::move(close), "th")).trace;
  trace.trace_schema_version = std::move(schema);
  return trace;
}

TEST(SealedTrace, CanonicalFormsBySchemaVersion) {
  // The text stops inside the schema version's opening quote, so each case appends its version and
  // the closing characters. Members are in sorted order at each level.
  const std::string expected_compact =
      R"({"agent_id_hash":"agent-h","completed_at":"2026-01-01T00:00:00Z","components":[)"
      R"({"agent_id_hash":"agent-h","component_type":"observation","data":{"a":"é","attempt_index":0,"b":1},)"
      R"("event_type":"THOUGHT_START","timestamp":"2026-01-01T00:00:00Z"},)"
      R"({"agent_id_hash":"agent-h","component_type":"action","data":{"attempt_index":0},)"
      R"("event_type":"ACTION_RESULT","timestamp":"2026-01-01T00:00:00Z"}],)"
      R"("started_at":"2026-01-01T00:00:00Z","task_id":null,"thought_id":"th","trace_id":"th",)"
      R"("trace_level":null,"trace_schema_version":")";
  // Older schemas are signed in the agents' writer form: every non-ASCII character escaped.
  std::string escaped = expected_compact;
  // One replacement is enough, as the character occurs once in the expected text.
  escaped.replace(escaped.find("é"), std::string("é").size(), "\\u00e9");
  // A version whose first part does not read as a number, such as "v3" or "3a.0", is signed in the
  // older form and is not refused.
  for (const char* legacy : {"2.7.9", "2.7.0", "2.7.legacy", "", "v3", "3a.0"}) {
    EXPECT_EQ(canonical_bytes_for(sample_trace(legacy)), escaped + legacy + "\"}") << legacy;
  }
  // The first part is compared as a number: "10.1" counts as newer than 3, though it would sort
  // before it as text, and a leading plus sign is accepted.
  for (const char* modern : {"3.0.0", "+3", "10.1"}) {
    // RFC 8785 writes the character itself, so the bytes equal the sorted compact text.
    EXPECT_EQ(canonical_bytes_for(sample_trace(modern)), expected_compact + modern + "\"}")
        << modern;
  }
  SealedTrace stamped = sample_trace();
  const std::string before = canonical_bytes_for(stamped);
  const std::vector<std::uint8_t> sig(64, 7), pq(3309, 8), pk(1952, 9);
  stamp_hybrid_signature(stamped, sig, "k-1", pq, pk, "k-1");
  // The signature must stay outside the signed form; if stamping changed these bytes, the
  // signature would no longer match its own trace.
  EXPECT_EQ(canonical_bytes_for(stamped), before);
}

TEST(TraceBatch, DocumentShapeAndRefusals) {
  SealedTrace trace = sample_trace();
  // Set to a different level than the batch's "generic", so that the checks at the end can tell
  // the two apart.
  trace.trace_level = "full_traces";
  BatchParameters p{"T1", "T0", "generic", "3.0.0", std::nullopt};
  try {
    build_batch_bytes({trace}, p);
    // Without this line the test would pass when the call returns normally.
    FAIL() << "unsigned trace batched";
  } catch (const BatchError& e) {
    EXPECT_EQ(std::string(e.what()), "trace th is unsigned (seal + sign before batching)");
  }
  EXPECT_THROW(build_batch_bytes({}, p), BatchError);
  // The second and third values are only a few bytes long, and the batch is still built: neither
  // stamping nor batching checks these lengths.
  const std::vector<std::uint8_t> sig(64, 1), pq(3, 2), pk(2, 3);
  stamp_hybrid_signature(trace, sig, "k-1", pq, pk, "k-1");
  const std::string bytes = build_batch_bytes({trace}, p);
  // The same input must give the same bytes on a second call.
  EXPECT_EQ(bytes, build_batch_bytes({trace}, p));
  const json::Value doc = json::parse(bytes);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.as_object()) keys.push_back(k);
  // Members are compared in document order. With the last parameter left unset, the document has
  // just these five.
  EXPECT_EQ(keys, (std::vector<std::string>{"batch_timestamp", "consent_timestamp", "events",
                                            "trace_level", "trace_schema_version"}));
  const json::Value& ev = doc.find("events")->as_array().at(0);
  EXPECT_EQ(ev.find("trace_level")->as_string(), "generic");
  EXPECT_EQ(ev.find("trace")->find("trace_level")->as_string(), "full_traces");
  EXPECT_EQ(ev.find("trace")->find("pqc_key_id")->as_string(), "k-1");
}

// Members that were not set are left out of the object and not written as null.
TEST(CorrelationMetadata, MembersAndCoordinates) {
  CorrelationMetadata m;
  m.deployment_type = "edge";
  m.agent_role = "helper";
  EXPECT_EQ(json::write_compact_sorted(correlation_metadata_value(m)),
            R"({"agent_role":"helper","deployment_type":"edge"})");
  // Coordinates are rounded to one decimal. 0.25 is an exact tie in binary and goes to the even
  // digit, giving 0.2, and -0.04 keeps its sign when it rounds to zero.
  const std::pair<double, const char*> cases[] = {
      {37.7749, "37.8"}, {-122.4194, "-122.4"}, {0.25, "0.2"},
      {-0.04, "-0.0"},   {51.4779, "51.5"},     {0.35, "0.3"}};  // 0.35 is just below .35 in binary
  for (const auto& [value, text] : cases) EXPECT_EQ(coarse_coordinate(value), text) << value;
  EXPECT_EQ(coarse_coordinate(std::numeric_limits<double>::infinity()), "inf");
}

TEST(TraceLevel, ParsesExactWordsOnly) {
  EXPECT_EQ(parse_trace_level("full_traces"), TraceLevel::FullTraces);
  // Neither case nor surrounding space is forgiven, and the message quotes the word as given,
  // leading space included.
  for (const char* bad : {"Detailed", " detailed"}) {
    try {
      parse_trace_level(bad);
      FAIL();
    } catch (const LensValueError& e) {
      EXPECT_EQ(std::string(e.what()), "invalid trace_level \"" + std::string(bad) +
                                           "\"; expected one of: generic, detailed, full_traces");
    }
  }
}

}  // namespace
}  // namespace fenra::lens
