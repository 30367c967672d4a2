// The analytics doors (analytics_methods.hpp): argument decoding and the caller's scope, then
// the engine's analytics read.

#include "persist/analytics_methods.hpp"

#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"

#include "fenra/engine/trace/analytics.hpp"
#include "fenra/engine/trace/trace_reads.hpp"
#include "fenra/engine/trace/analytics_scoring.hpp"

namespace fenra::py::persist_engine {

namespace {

namespace an = engine::analytics;
namespace texts = analytics_texts;

// The argument read by `read`, or ValueError "<text><reader message>".
template <typename Read>
auto decode(std::string_view text, const std::string& argument, Read&& read) {
  // Anything the reader throws that derives from base::Error leaves here as invalid argument;
  // other exceptions pass through unchanged. Because text and message are joined with nothing
  // between them, each constant from analytics_texts has to carry its own separator.
  try {
    return read(argument);
  } catch (const base::Error& error) {  // the reader's ParseError or its ValueReadError
    throw engine::EngineError(engine::EngineError::Kind::kInvalidArgument,
                              std::string(text) + error.what());
  }
}

// Used by the four doors that take a filter, so a malformed filter is refused with the same prefix
// in each of them.
an::TraceFilter trace_filter(const std::string& json) {
  return decode(texts::kTraceFilter, json, fenra::engine::trace::read_trace_filter);
}
// The prefix is a parameter because one call may decode two windows, and the message has to tell
// the caller which of them was refused.
an::TimeWindow window(std::string_view text, const std::string& json) {
  return decode(text, json, an::read_time_window);
}
// The scope is resolved afresh on each call and kept nowhere. An absent caller is handed on as
// nullopt, so what it may see is decided by resolve_caller_admission and not here.
an::CallerScope caller_scope(const engine::EngineHandle& h,
                             const std::optional<std::string>& caller) {
  return an::resolve_caller_admission(h.parts(), caller);
}

// Only an absent argument means no baseline. A string that is present, even an empty one, goes to
// the window reader, so a malformed baseline ends the call and is not treated as missing.
std::optional<an::TimeWindow> baseline_window(const std::optional<std::string>& json) {
  if (!json) return std::nullopt;
  return window(texts::kBaselineWindow, *json);
}

// The batch scoring read of the decoded arguments: the agent list, then the window, then the
// baseline, each refused in its own words, and the caller's scope.
std::vector<an::ScoringFactorAggregate> batch_sweep(
    const engine::EngineHandle& h, const std::string& agent_id_hashes_json,
    const std::string& window_json, const std::optional<std::string>& baseline_window_json,
    const std::optional<std::string>& caller_occurrence_key_id) {
  // These three decodes are separate statements so that their order is fixed: with both a bad
  // agent list and a bad window, the caller hears about the agent list. The caller's scope is
  // resolved only after all three have succeeded.
  const std::vector<std::string> hashes =
      decode(texts::kAgentHashes, agent_id_hashes_json, an::read_agent_hashes);
  const an::TimeWindow w = window(texts::kWindow, window_json);
  const std::optional<an::TimeWindow> baseline = baseline_window(baseline_window_json);
  return an::batch_scoring_read(h.parts(), caller_scope(h, caller_occurrence_key_id), hashes, w,
                                baseline);
}

}  // namespace

std::int64_t count_traces(engine::EngineHandle& h, const std::string& filter_json,
                          const std::optional<std::string>& caller_occurrence_key_id) {
  // Decoding into a local before the return statement puts a malformed filter ahead of any failure
  // to resolve the caller. Moved into the argument list below, the two would run in an order C++
  // leaves unspecified.
  const an::TraceFilter filter = trace_filter(filter_json);
  return an::count_traces(h.parts(), caller_scope(h, caller_occurrence_key_id), filter);
}

// Follows the same steps as count_traces, filter first and scope second; only the engine read
// differs.
std::int64_t count_overrides(engine::EngineHandle& h, const std::string& filter_json,
                             const std::optional<std::string>& caller_occurrence_key_id) {
  const an::TraceFilter filter = trace_filter(filter_json);
  return an::count_overrides(h.parts(), caller_scope(h, caller_occurrence_key_id), filter);
}

std::int64_t count_identity_changes(engine::EngineHandle& h, const std::string& filter_json,
                                    const std::optional<std::string>& caller_occurrence_key_id) {
  const an::TraceFilter filter = trace_filter(filter_json);
  return an::count_identity_changes(h.parts(), caller_scope(h, caller_occurrence_key_id), filter);
}

std::string aggregate_audit_chain(engine::EngineHandle& h, const std::string& filter_json,
                                  const std::optional<std::string>& caller_occurrence_key_id) {
  const an::TraceFilter filter = trace_filter(filter_json);
  return an::aggregate_audit_chain(h.parts(), caller_scope(h, caller_occurrence_key_id), filter);
}

std::string cross_agent_divergence(engine::EngineHandle& h, const std::string& deployment_domain,
                                   const std::string& window_json, const std::string& metric,
                                   const std::optional<std::string>& caller_occurrence_key_id) {
  // This door words a refused window with kWindowJson, where the others taking a single window use
  // kWindow.
  const an::TimeWindow w = window(texts::kWindowJson, window_json);
  // The metric goes through the same decode wrapper as the JSON arguments, so a value its reader
  // refuses with a base::Error also becomes invalid argument. The deployment domain is passed on
  // as given.
  const an::DeviationMetric m = decode(texts::kMetric, metric, an::read_deviation_metric);
  return an::cross_agent_divergence(h.parts(), caller_scope(h, caller_occurrence_key_id),
                                    deployment_domain, w, m);
}

std::string temporal_drift(engine::EngineHandle& h, const std::string& agent_id_hash,
                           const std::string& baseline_json, const std::string& comparison_json,
                           const std::optional<std::string>& caller_occurrence_key_id) {
  // With both windows malformed, the baseline is the one reported.
  const an::TimeWindow baseline = window(texts::kBaselineWindow, baseline_json);
  const an::TimeWindow comparison = window(texts::kComparisonWindow, comparison_json);
  return an::temporal_drift(h.parts(), caller_scope(h, caller_occurrence_key_id), agent_id_hash,
                            baseline, comparison);
}

std::string conscience_override_rates(engine::EngineHandle& h, const std::string& deployment_domain,
                                      const std::string& window_json,
                                      const std::optional<std::string>& caller_occurrence_key_id) {
  const an::TimeWindow w = window(texts::kWindow, window_json);
  return an::conscience_override_rates(h.parts(), caller_scope(h, caller_occurrence_key_id),
                                       deployment_domain, w);
}

std::string hash_chain_gaps(engine::EngineHandle& h, const std::string& agent_id_hash,
                            const std::string& window_json,
                            const std::optional<std::string>& caller_occurrence_key_id) {
  const an::TimeWindow w = window(texts::kWindow, window_json);
  // The caller is resolved (a failure ends the call) but the gap read is not narrowed by it.
  caller_scope(h, caller_occurrence_key_id);
  return an::hash_chain_gaps(h.parts(), agent_id_hash, w);
}

std::string aggregate_scoring_factors(engine::EngineHandle& h, const std::string& agent_id_hash,
                                      const std::string& window_json,
                                      const std::optional<std::string>& baseline_window_json,
                                      const std::optional<std::string>& caller_occurrence_key_id) {
  const an::TimeWindow w = window(texts::kWindow, window_json);
  const std::optional<an::TimeWindow> baseline = baseline_window(baseline_window_json);
  // A single agent is scored as a batch of one, so this door and the batch door share one read.
  // The hash goes in directly, without the agent list reader that batch_sweep applies.
  const std::vector<an::ScoringFactorAggregate> aggregates = an::batch_scoring_read(
      h.parts(), caller_scope(h, caller_occurrence_key_id), {agent_id_hash}, w, baseline);
  // Relies on the read returning an entry for the one hash asked for; were the result empty, at()
  // would throw instead of reading past the end.
  return an::write_json(aggregates.at(0));
}

std::string aggregate_scoring_factors_batch(
    engine::EngineHandle& h, const std::string& agent_id_hashes_json,
    const std::string& window_json, const std::optional<std::string>& baseline_window_json,
    const std::optional<std::string>& caller_occurrence_key_id) {
  // Aggregates with a trace count of zero stay in this output, whereas the stream door leaves them
  // out and only counts them.
  return an::write_json(batch_sweep(h, agent_id_hashes_json, window_json, baseline_window_json,
                                     caller_occurrence_key_id));
}

ScoringFactorStreamParts aggregate_scoring_factors_stream(
    engine::EngineHandle& h, const std::string& agent_id_hashes_json,
    const std::string& window_json, const std::optional<std::string>& baseline_window_json,
    const std::optional<std::string>& caller_occurrence_key_id) {
  // The whole sweep runs now, through the batch read and its cache; the stream only replays.
  const std::vector<an::ScoringFactorAggregate> aggregates = batch_sweep(
      h, agent_id_hashes_json, window_json, baseline_window_json, caller_occurrence_key_id);
  ScoringFactorStreamParts parts;
  std::int64_t skipped = 0;
  for (const an::ScoringFactorAggregate& aggregate : aggregates) {
    // An agent without traces yields no item but is still counted, so emitted plus skipped equals
    // the number of aggregates. Trace counts of 5, 0 and 2 give two items, emitted 2 and skipped
    // 1.
    if (aggregate.trace_count == 0) {
      ++skipped;
      continue;
    }
    parts.items.push_back(an::write_json(aggregate));
  }
  // Taken from the full sweep and not from the emitted items, so the first aggregate supplies the
  // cache flag and evaluation time even when it was skipped. With no aggregates the summary
  // reports false and 0.
  const an::ScoringFactorAggregate* first = aggregates.empty() ? nullptr : &aggregates.front();
  base::json::Object summary;
  summary.push_back("emitted", static_cast<std::int64_t>(parts.items.size()));
  summary.push_back("skipped", skipped);
  // Constant because the sweep has already finished by this point; a failure in it throws out of
  // batch_sweep, and then no summary is built.
  summary.push_back("aborted", false);
  summary.push_back("cache_hit", first != nullptr && first->cache_hit);
  summary.push_back("evaluated_at_unix_ms", first != nullptr ? first->evaluated_at_unix_ms : 0);
  parts.summary = base::json::write_compact(base::json::Value(std::move(summary)));
  return parts;
}

}  // namespace fenra::py::persist_engine
