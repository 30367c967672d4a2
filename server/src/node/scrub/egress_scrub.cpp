/*
 * Scrubs the traces of a batch at the level the batch asks for, or at detailed when it asks for
 * full_traces and no model is loaded. The in-memory entry point does the work on the envelope it
 * is given; the text entry point parses, calls it and serializes the result. The outcome tells the
 * caller which level was really applied, whether the model took part and how many fields changed.
 */
#include "fenra/server/egress_scrub.hpp"

#include "fenra/base/error.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/complete_trace.hpp"
#include "fenra/codecs/trace_batch.hpp"
#include "fenra/engine/trace/scrub_walk.hpp"
#include "fenra/records/trace_batch.hpp"

namespace fenra::server::scrub {

namespace {

constexpr std::string_view kTarget = "fenra_server::scrub";

std::string_view level_word(records::TraceLevel level) {
  switch (level) {
    case records::TraceLevel::Generic:
      return "generic";
    case records::TraceLevel::Detailed:
      return "detailed";
    case records::TraceLevel::FullTraces:
      return "full_traces";
  }
  // Reached only by a value outside the listed enumerators.
  return "generic";
}

}  // namespace

ScrubOutcome scrub_envelope(records::BatchEnvelope& envelope) {
  // The first use in the process loads the model (or finds none configured), at every level.
  const bool model_loaded = engine::trace::ner_backend() != nullptr;
  const records::TraceLevel requested = envelope.trace_level;
  records::TraceLevel applied = requested;
  // Only this pair lowers the level. A detailed batch without a model stays detailed and logs
  // nothing here, and full_traces with a model stays full_traces.
  if (requested == records::TraceLevel::FullTraces && !model_loaded) {
    base::log::warn(
        kTarget,
        "NO NER MODEL LOADED \u2014 this batch asked for full_traces and got the regex/walker "
        "pass only. Multilingual entity coverage is NOT applied, and the trace_level is being "
        "rewritten to `detailed` so the corpus does not carry rows claiming a scrub they never "
        "received. Stage a model (FENRALENS_NER_MODEL_DIR) to restore full_traces.",
        {{"requested", "full_traces"}, {"applied", "detailed"}});
    applied = records::TraceLevel::Detailed;
    envelope.trace_level = applied;
  }
  ScrubOutcome outcome;
  // A loaded model is not enough: at generic or detailed this is false even with one, since only
  // full_traces counts as a model run.
  outcome.ner_ran = applied == records::TraceLevel::FullTraces && model_loaded;
  outcome.applied_trace_level = std::string(level_word(applied));
  // Scrub into copies: the envelope's traces are replaced only once every one has passed.
  std::vector<records::CompleteTrace> scrubbed;
  scrubbed.reserve(envelope.events.size());
  for (const records::BatchEvent& event : envelope.events) {
    engine::trace::ScrubbedTrace result =
        engine::trace::scrub_trace(codecs::complete_trace_to_value(event.trace), applied);
    outcome.fields_modified += result.stats.fields_modified;
    // Only the read-back is wrapped. It can fail if the scrubbed value no longer parses as a
    // trace, and the throw then leaves the events as they were.
    try {
      scrubbed.push_back(codecs::read_complete_trace(result.trace));
    } catch (const std::exception& e) {
      throw base::Error(e.what());
    }
  }
  // Each event pushed exactly one trace above, so index i pairs an event with its own scrubbed
  // copy.
  for (std::size_t i = 0; i < envelope.events.size(); ++i) {
    envelope.events[i].trace_level = applied;
    envelope.events[i].trace = std::move(scrubbed[i]);
  }
  if (outcome.fields_modified > 0) {
    base::log::debug(kTarget, "egress scrub redacted content before it could be sealed and federated",
                     {{"trace_level", outcome.applied_trace_level},
                      {"fields_redacted", outcome.fields_modified},
                      {"events", static_cast<std::uint64_t>(envelope.events.size())}});
  }
  return outcome;
}

ScrubbedEnvelope scrub_envelope_json(std::string_view text) {
  records::BatchEnvelope envelope;
  try {
    envelope = codecs::read_batch_envelope_text(text);
  } catch (const std::exception& e) {
    throw base::Error(e.what());
  }
  // The label is saved because the scrub may lower it, and it is put back before writing. For
  // full_traces without a model, the batch label is full_traces again while each event and the
  // outcome hold detailed.
  const records::TraceLevel label = envelope.trace_level;
  ScrubbedEnvelope out;
  out.outcome = scrub_envelope(envelope);
  envelope.trace_level = label;
  out.envelope_json = codecs::write_batch_envelope(envelope);
  return out;
}

}  // namespace fenra::server::scrub
