/*
 * Collects the events of one thought into an open trace and hands the trace out when the closing
 * event arrives. Two maps carry the state: traces_ holds the open traces by thought id, and
 * attempts_ counts events by thought id and event type. Both have to be cleared together, which
 * accumulate does on completion and purge_older_than does for traces that grew too old.
 */
#include <cstring>

#include "fenra/lens/inflight.hpp"

namespace fenra::lens {

namespace {

struct EventKind {
  const char* word;
  const char* component;
};
// Matched exactly, case included. A word missing from this table makes accumulate reject the
// event.
constexpr EventKind kKinds[] = {
    {"THOUGHT_START", "observation"},
    {"SNAPSHOT_AND_CONTEXT", "context"},
    {"DMA_RESULTS", "rationale"},
    {"IDMA_RESULT", "rationale"},
    {"ASPDMA_RESULT", "rationale"},
    {"TSASPDMA_RESULT", "rationale"},
    {"VERB_SECOND_PASS_RESULT", "verb_second_pass"},
    {"CONSCIENCE_RESULT", "conscience"},
    {"ACTION_RESULT", "action"},
    {"LLM_CALL", "llm_call"},
    {"DEFERRAL_ROUTED", "deferral_routed"},
    {"DEFERRAL_RECEIVED", "deferral_received"},
    {"DEFERRAL_RESOLVED", "deferral_resolved"},
    {"GRATITUDE_SIGNALED", "gratitude_signaled"},
    {"CREDIT_GENERATED", "credit_generated"},
};
constexpr std::string_view kPrefix = "ReasoningEvent.";
constexpr std::string_view kClosing = "ACTION_RESULT";

}  // namespace

const char* component_type_of(std::string_view event_type) {
  for (const EventKind& kind : kKinds) {
    if (event_type == kind.word) return kind.component;
  }
  return nullptr;
}

AccumulateResult InflightStore::accumulate(ComponentEvent event, const std::string& trace_id) {
  std::string_view word = event.event_type;
  // The short form is what gets looked up, counted and stored: "ReasoningEvent.LLM_CALL" becomes
  // "LLM_CALL", so both spellings share one attempt counter.
  if (word.size() > 14 && word.starts_with(kPrefix)) word.remove_prefix(kPrefix.size());
  const char* component_type = component_type_of(word);
  // Returns before either map is touched, so an unknown event opens no trace and uses up no
  // attempt number.
  if (component_type == nullptr) return Rejected{event.event_type};
  const std::string type(word);

  // operator[] starts a new counter at 0, so the first LLM_CALL of a thought is attempt 0 and the
  // second is attempt 1.
  std::uint32_t& counter = attempts_[{event.thought_id, type}];
  const std::uint32_t attempt = counter++;

  auto found = traces_.find(event.thought_id);
  const bool opened = found == traces_.end();
  if (opened) {
    SealedTrace trace;
    trace.trace_id = trace_id;
    trace.thought_id = event.thought_id;
    trace.agent_id_hash = event.agent_id_hash;
    trace.started_at = event.timestamp;
    trace.task_id = event.task_id;
    trace.trace_level = event.trace_level;
    found = traces_.emplace(event.thought_id, std::move(trace)).first;
  }
  SealedTrace& trace = found->second;
  // The first event that carries a value fixes it; later ones do not overwrite it.
  if (!trace.task_id && event.task_id) trace.task_id = event.task_id;
  if (!trace.trace_level && event.trace_level) trace.trace_level = event.trace_level;
  trace.components.push_back(TraceComponent{event.timestamp, event.agent_id_hash,
                                            std::move(event.data), attempt, component_type, type});

  // A closing event that also opened the trace still returns Completed, not Opened.
  if (type != kClosing) {
    if (opened) return Opened{};
    return Appended{};
  }
  trace.completed_at = event.timestamp;
  // Keys sort by thought id and then type, and the empty type sorts first, so the walk begins at
  // the thought's first counter.
  for (auto it = attempts_.lower_bound({event.thought_id, std::string()});
       it != attempts_.end() && it->first.first == event.thought_id;) {
    it = attempts_.erase(it);
  }
  // trace refers into the map node, so it is moved out before the erase destroys that node.
  Completed done{std::move(trace)};
  traces_.erase(found);
  return done;
}

std::uint64_t InflightStore::purge_older_than(std::uint64_t max_age_secs, base::Instant now) {
  const std::int64_t limit = max_age_secs > static_cast<std::uint64_t>(INT64_MAX)
                                 ? INT64_MAX
                                 : static_cast<std::int64_t>(max_age_secs);
  std::uint64_t purged = 0;
  for (auto it = traces_.begin(); it != traces_.end();) {
    bool drop = false;
    try {
      const base::Instant started = base::parse_rfc3339(it->second.started_at);
      const __int128 age_ns = now.unix_nanos() - started.unix_nanos();
      // Whole seconds, strictly greater: with a limit of 60, an age of 60.9 s stays and 61 s goes.
      // A start in the future stays.
      drop = age_ns > 0 && age_ns / 1'000'000'000 > limit;
    } catch (const base::InstantParseError&) {
      // Without a readable start the trace has no age and would stay open through every purge, so
      // it goes now.
      drop = true;
    }
    if (!drop) {
      ++it;
      continue;
    }
    const std::string thought = it->first;
    for (auto c = attempts_.lower_bound({thought, std::string()});
         c != attempts_.end() && c->first.first == thought;) {
      c = attempts_.erase(c);
    }
    it = traces_.erase(it);
    ++purged;
  }
  return purged;
}

}  // namespace fenra::lens
