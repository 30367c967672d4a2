/*
 * Turns one row of a trace query into a TraceSummary, column by column and by name, so the order
 * of the SELECT list does not matter but the column names do. Each field goes through one helper
 * that reports a failed read as a ReadError naming the column. The trace level takes a second
 * step, from stored text through the codec to its enum. The first failure ends the row, and no
 * partly filled summary is returned.
 */
#include "fenra/store/postgres/trace_summary.hpp"

#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/trace_event.hpp"
#include "fenra/store/common/read_query/read_error.hpp"

namespace fenra::store::postgres {

namespace {

using read_query::ReadError;

// The member pointer chooses both the column type and how NULL is treated, and T follows from it:
// &PgResult::text gives a string, &PgResult::opt_text an optional one.
template <typename T>
T read(const PgResult& result, int row, std::string_view column,
       T (PgResult::*reader)(int, Column) const) {
  try {
    return (result.*reader)(row, column);
  } catch (const PgError& error) {
    // Only a PgError is translated here; other exceptions pass through unchanged.
    throw ReadError::backend("decode column " + std::string(column) + ": " + error.what());
  }
}

records::TraceLevel read_trace_level(const PgResult& result, int row) {
  const std::string text = read(result, row, "trace_level", &PgResult::text);
  // The stored word is read as the JSON string it names, so only the exact words pass (a quote
  // or a backslash in the text fails the string itself).
  try {
    // The text is wrapped without escaping: abc becomes "abc" with its quotes, while a"b would end
    // the JSON string early and be refused.
    return codecs::read_trace_level_text("\"" + text + "\"");
  } catch (const base::Error& error) {
    // This prefix differs from "decode column" above, so the message tells a word the codec
    // refused from a column that could not be read.
    throw ReadError::backend(std::string("trace_level decode: ") + error.what());
  }
}

}  // namespace

read_query::TraceSummary decode_trace_row(const PgResult& r, int row) {
  read_query::TraceSummary s;
  s.trace_level = read_trace_level(r, row);
  s.trace_id = read(r, row, "trace_id", &PgResult::text);
  s.thought_id = read(r, row, "thought_id", &PgResult::text);
  // Columns read with an opt_ reader keep NULL apart from a real value, so an unknown flag is not
  // mistaken for false nor a missing score for 0.
  s.task_id = read(r, row, "task_id", &PgResult::opt_text);
  s.agent_id_hash = read(r, row, "agent_id_hash", &PgResult::text);
  s.agent_key_id = read(r, row, "agent_key_id", &PgResult::opt_text);
  s.agent_name = read(r, row, "agent_name", &PgResult::opt_text);
  s.agent_role = read(r, row, "agent_role", &PgResult::opt_text);
  s.deployment_domain = read(r, row, "deployment_domain", &PgResult::opt_text);
  s.deployment_type = read(r, row, "deployment_type", &PgResult::opt_text);
  s.started_at = read(r, row, "started_at", &PgResult::instant);
  s.completed_at = read(r, row, "completed_at", &PgResult::instant);
  s.admitted_at = read(r, row, "admitted_at", &PgResult::opt_instant);
  s.schema_version = read(r, row, "schema_version", &PgResult::text);
  s.signature_verified = read(r, row, "signature_verified", &PgResult::opt_boolean);
  s.cognitive_state = read(r, row, "cognitive_state", &PgResult::opt_text);
  s.thought_type = read(r, row, "thought_type", &PgResult::opt_text);
  s.thought_depth = read(r, row, "thought_depth", &PgResult::opt_int32);
  s.csdma_plausibility_score = read(r, row, "csdma_plausibility_score", &PgResult::opt_float64);
  s.dsdma_domain_alignment = read(r, row, "dsdma_domain_alignment", &PgResult::opt_float64);
  s.dsdma_domain = read(r, row, "dsdma_domain", &PgResult::opt_text);
  s.idma_k_eff = read(r, row, "idma_k_eff", &PgResult::opt_float64);
  s.idma_correlation_risk = read(r, row, "idma_correlation_risk", &PgResult::opt_float64);
  s.idma_fragility_flag = read(r, row, "idma_fragility_flag", &PgResult::opt_boolean);
  s.idma_phase = read(r, row, "idma_phase", &PgResult::opt_text);
  s.conscience_passed = read(r, row, "conscience_passed", &PgResult::opt_boolean);
  s.action_was_overridden = read(r, row, "action_was_overridden", &PgResult::opt_boolean);
  s.entropy_passed = read(r, row, "entropy_passed", &PgResult::opt_boolean);
  s.coherence_passed = read(r, row, "coherence_passed", &PgResult::opt_boolean);
  s.optimization_veto_passed = read(r, row, "optimization_veto_passed", &PgResult::opt_boolean);
  s.epistemic_humility_passed = read(r, row, "epistemic_humility_passed", &PgResult::opt_boolean);
  s.selected_action = read(r, row, "selected_action", &PgResult::opt_text);
  s.action_success = read(r, row, "action_success", &PgResult::opt_boolean);
  s.llm_calls = read(r, row, "llm_calls", &PgResult::opt_int32);
  s.tokens_total = read(r, row, "tokens_total", &PgResult::opt_int32);
  s.cost_usd = read(r, row, "cost_usd", &PgResult::opt_float64);
  return s;
}

}  // namespace fenra::store::postgres
