#pragma once

// Removing personal data from traces before they are sealed, stored or sent on. A trace is
// walked as a generic JSON document, so any shape works; which texts get the named-entity pass
// is decided by member name, not by the trace schema.
//
// By level: `generic` traces pass untouched; `detailed` ones get the personal-data patterns on
// every non-blank string; `full_traces` ones get the named-entity pass on the free-text members
// and then the patterns on every string. Two last checks refuse a result that still holds a year
// in 1700-2023 or an operator leak probe.
//
// Never scrubbed: object keys, numbers, booleans, null and blank strings.
//
// Both entry points are synchronous, keep no state between calls and may run on several threads
// at once; the process-wide objects they read (the scope-field set, the compiled patterns, the
// named-entity model slot) are built once under a once-guard and then shared read-only.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/error.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/engine/trace/scrub_patterns.hpp"
#include "fenra/records/trace_event.hpp"

namespace fenra::engine::trace {

class ScrubError : public base::Error {
 public:
  enum class Kind {
    InvalidTraceLevel,  // "invalid trace level: {}"
    NerInference,       // "NER inference failed: {}"
    DepthExceeded,      // "walker recursion exceeded depth limit ({})", the depth reached
    YearResidue,        // "year-residue check failed: redacted output still contains {} ..."
    ProbeMatched,       // "operator probe matched in scrubbed output (FENRALENS_LEAK_PROBES)"
    NerModelMissing,    // "NER model not configured — full_traces cannot be scrubbed without it"
  };

  static ScrubError invalid_trace_level(std::string_view level);
  static ScrubError ner_inference(std::string_view message);
  static ScrubError depth_exceeded(std::uint64_t depth);
  static ScrubError year_residue(std::uint64_t matches);
  static ScrubError probe_matched();
  static ScrubError ner_model_missing();

  Kind kind() const noexcept { return kind_; }

 private:
  ScrubError(Kind kind, std::string message) : base::Error(std::move(message)), kind_(kind) {}
  Kind kind_;
};

// The deepest level a walk visits; the root is level 0, and a value one level deeper fails the
// walk rather than being cut.
inline constexpr std::uint64_t MAX_WALK_DEPTH = 30;

// Member names whose values are free text, in the order they were listed. Compared exactly
// (case-sensitive); once inside such a member, everything below it is in scope.
inline constexpr std::array<std::string_view, 42> NER_SCOPE_FIELDS = {
    "task_description",
    "initial_context",
    "thought_content",
    "system_snapshot",
    "gathered_context",
    "relevant_memories",
    "conversation_history",
    "current_thought_summary",
    "reasoning",
    "prompt_used",
    "combined_analysis",
    "flags",
    "alignment_check",
    "conflicts",
    "stakeholders",
    "action_rationale",
    "reasoning_summary",
    "action_parameters",
    "aspdma_prompt",
    "questions",
    "completion_reason",
    "conscience_override_reason",
    "epistemic_data",
    "updated_status_content",
    "entropy_reason",
    "coherence_reason",
    "optimization_veto_justification",
    "epistemic_humility_justification",
    "epistemic_humility_uncertainties",
    "execution_error",
    "intervention_recommendation",
    "next_best_recovery_step",
    "correlation_factors",
    "top_correlation_factors",
    "common_cause_flags",
    "sources_identified",
    "source_ids",
    "source_clusters",
    "source_types",
    "source_type_counts",
    "pairwise_correlation_summary",
    "reasoning_state"};

bool is_ner_scope_field(std::string_view key);

// At most 24 bytes, all ASCII, no upper-case letter and no ASCII white space (vertical tab does
// not count): action names, enumeration words, identifiers. Left to the patterns alone.
bool is_token_like(std::string_view text);

struct ScrubbedTrace {
  base::json::Value trace;
  ScrubStats stats;
  // True when the named-entity pass was applied (at `full_traces`), even to a trace with no text
  // for the model.
  bool ner_ran = false;
  records::TraceLevel level{};
};

// The level a host names by its word; another word is InvalidTraceLevel.
records::TraceLevel parse_scrub_trace_level(std::string_view word);

// Scrubs one trace at `level`. Throws ScrubError; the input is consumed either way.
ScrubbedTrace scrub_trace(base::json::Value trace, records::TraceLevel level);

// Scrubs a list of traces at one level, in input order. At `full_traces` the model sees all
// texts of all traces in one call. Every result carries the one batch-wide ScrubStats. The first
// failure fails the whole call (ScrubError) and no trace is returned.
std::vector<ScrubbedTrace> scrub_traces_batch(std::vector<base::json::Value> traces,
                                              records::TraceLevel level);

// ---- the walks, in the order a `full_traces` call uses them ---------------------------------
//
// Each visits depth first, object members in ascending byte order of their keys, array elements
// in order. A value deeper than MAX_WALK_DEPTH throws DepthExceeded with its depth.

// The patterns on every non-blank string value in place; `fields_modified` counts the strings
// whose text changed. Raises `walker_max_depth` to every depth visited.
void scrub_patterns_walk(base::json::Value& value, ScrubStats& stats, std::uint64_t depth);

// Appends (copies of) the strings the named-entity pass treats: in scope, not blank and not
// token-like.
void collect_ner_texts(const base::json::Value& value, bool in_scope, std::uint64_t depth,
                       std::vector<std::string>& texts);

// The second pass, in the order of collect_ner_texts: each string it collected takes the next of
// `results` (it keeps its text once the results are used up), then every non-blank string gets
// the patterns; `fields_modified` counts every string value visited. Raises `walker_max_depth`.
void apply_scrub(base::json::Value& value, bool in_scope, std::span<const std::string> results,
                 std::size_t& next_result, ScrubStats& stats, std::uint64_t depth);

// The process-wide named-entity model slot.
class NerBackend;
// The loaded model, or nullptr when there is none.
const NerBackend* ner_backend();

// One replacement text per text, same order, from the named-entity model. Throws
// NerModelMissing when the slot holds no model.
std::vector<std::string> ner_scrub_texts(std::vector<std::string> texts, ScrubStats& stats);

}  // namespace fenra::engine::trace
