/*
 * Pins down what NullScrubber does with a batch: it answers with the batch's own level, leaves the
 * envelope equal to what came in and logs a warning when that level is above generic. batch_at
 * builds the input, and a log capture opened before the call collects the events to compare. The
 * second test shares one scrubber between threads and counts the warnings.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "fenra/base/log.hpp"
#include "fenra/engine/trace/scrubber.hpp"

namespace fenra::engine::trace {
namespace {

using records::TraceLevel;

// A batch with one event whose content a real scrubber would change (an email address), so an
// unchanged envelope after the call shows the null scrubber left it alone.
records::BatchEnvelope batch_at(TraceLevel batch_level, TraceLevel event_level) {
  records::TraceComponent component;
  component.component_type = records::ComponentType::Observation;
  component.event_type = records::ReasoningEventType::ThoughtStart;
  component.timestamp = records::TraceTimestamp::parse("2026-03-01T10:00:00Z");
  component.data.emplace("content", base::json::Value("write to jane.doe@example.com"));
  records::BatchEvent event;
  event.trace.trace_id = "trace-1";
  event.trace.thought_id = "thought-1";
  // The event's level is stored on both the trace and the event, apart from the envelope's level,
  // so that a case can make the two disagree.
  event.trace.trace_level = event_level;
  event.trace.components.push_back(component);
  event.trace_level = event_level;
  records::BatchEnvelope envelope;
  envelope.events.push_back(event);
  envelope.trace_level = batch_level;
  envelope.trace_schema_version = "2.7.0";
  return envelope;
}

TEST(NullScrubber, ReportsTheBatchLevelLeavesContentAndWarnsOnlyAboveGeneric) {
  struct Case {
    TraceLevel batch;
    TraceLevel events;  // the events' own levels must not matter
    const char* word;
    const char* warned_as;  // nullptr: no event
  };
  const Case cases[] = {
      {TraceLevel::Generic, TraceLevel::FullTraces, "generic", nullptr},
      {TraceLevel::Detailed, TraceLevel::Generic, "detailed", "Detailed"},
      {TraceLevel::FullTraces, TraceLevel::Generic, "full_traces", "FullTraces"},
  };
  NullScrubber scrubber;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    records::BatchEnvelope envelope = batch_at(c.batch, c.events);
    // scrub takes the envelope by non-const reference, so a copy from before the call is needed to
    // show that nothing was changed in place.
    const records::BatchEnvelope received = envelope;
    // Opened before the call and renewed for each case, so the events read below belong to this
    // one scrub.
    base::log::Capture capture;
    ScrubResult result = scrubber.scrub(envelope);

    ASSERT_TRUE(std::holds_alternative<ScrubOutcome>(result));
    // The outcome is compared whole: even at full_traces it admits that no named-entity pass ran
    // and that no field was modified.
    EXPECT_EQ(std::get<ScrubOutcome>(result), (ScrubOutcome{.applied_trace_level = c.word,
                                                            .model_digest = std::nullopt,
                                                            .fields_modified = 0,
                                                            .ner_ran = false}));
    EXPECT_EQ(envelope, received);

    const std::vector<base::log::Event> events = capture.events();
    if (c.warned_as == nullptr) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    // Stops the test here if the count is wrong, since the lines below index events[0].
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, base::log::Level::kWarn);
    EXPECT_EQ(events[0].target, "fenra_persist::scrub");
    EXPECT_EQ(events[0].message,
              "NullScrubber used at non-GENERIC trace level \u2014 content not scrubbed; wire a "
              "real Scrubber impl in production");
    // The message is the same at both levels; only this field tells them apart, and it spells the
    // level as FullTraces where the outcome says full_traces.
    EXPECT_EQ(events[0].fields,
              (std::vector<base::log::EventField>{{"trace_level", std::string(c.warned_as)}}));
  }
}

TEST(NullScrubber, WarnsOncePerCallUnderConcurrentUse) {
  NullScrubber scrubber;
  // Opened on the main thread before the workers start, yet it has to receive what they log.
  base::log::Capture capture;
  constexpr int kThreads = 4, kCalls = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&scrubber] {
      for (int i = 0; i < kCalls; ++i) {
        // Each call has an envelope of its own, so the threads share the scrubber and the log but
        // no batch.
        records::BatchEnvelope envelope = batch_at(TraceLevel::Detailed, TraceLevel::Detailed);
        ScrubResult result = scrubber.scrub(envelope);
        EXPECT_EQ(std::get<ScrubOutcome>(result).applied_trace_level, "detailed");
      }
    });
  }
  // The count is read only after every worker has finished: 4 threads of 50 calls give 200
  // warnings.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(capture.events().size(), static_cast<std::size_t>(kThreads * kCalls));
}

}  // namespace
}  // namespace fenra::engine::trace
