// The lens read doors: argument decoding and the caller scope. The reads themselves are the
// trace store's (fenra/store/trace.hpp); every failure leaves this file as the exception the
// frame converts.

#include <string_view>

#include "fenra/base/json/reader.hpp"
#include "fenra/engine/trace/analytics.hpp"
#include "fenra/engine/trace/trace_reads.hpp"
#include "fenra/engine/trace/trace_store.hpp"
#include "persist/engine_methods.hpp"

namespace fenra::py::persist_engine {

namespace {

namespace et = engine::trace;
namespace rq = store::read_query;

// Reads one JSON argument; a text that does not decode is a value error "<type> JSON decode:
// <reader's text at line L column C>".
template <typename Read>
auto decode(std::string_view type, const std::string& text, Read read) {
  try {
    return read(text);
  } catch (const base::json::ParseError& error) {
    throw engine::EngineError(engine::EngineError::Kind::kInvalidArgument,
                              std::string(type) + " JSON decode: " + error.what());
  }
}

template <typename Read>
auto decode_cursor(std::string_view type, const std::optional<std::string>& text, Read read)
    -> std::optional<decltype(read(std::string()))> {
  if (!text) return std::nullopt;
  return decode(type, *text, read);
}

// The caller's scope by the engine's one rule: the store's own directory is opened only for a
// caller that names a key.
rq::CallerScope caller_scope(const engine::EngineHandle& h,
                             const std::optional<std::string>& caller_occurrence_key_id) {
  return engine::analytics::resolve_caller_admission(h.parts(), caller_occurrence_key_id);
}

}  // namespace

std::string list_trace_summaries(engine::EngineHandle& h, const std::string& filter_json,
                                 const std::optional<std::string>& cursor_json, std::int64_t limit,
                                 const std::optional<std::string>& caller_occurrence_key_id) {
  const rq::TraceFilter filter = decode("TraceFilter", filter_json, et::read_trace_filter);
  const std::optional<rq::TraceCursor> cursor =
      decode_cursor("TraceCursor", cursor_json, et::read_trace_cursor);
  const rq::CallerScope scope = caller_scope(h, caller_occurrence_key_id);
  return et::trace_records_of(h.parts())->list_trace_summaries(filter, cursor, limit, scope);
}

std::string list_tasks(engine::EngineHandle& h, const std::string& filter_json,
                       const std::optional<std::string>& cursor_json, std::int64_t limit,
                       const std::optional<std::string>& caller_occurrence_key_id) {
  const rq::TaskFilter filter = decode("TaskFilter", filter_json, et::read_task_filter);
  const std::optional<rq::TaskCursor> cursor =
      decode_cursor("TaskCursor", cursor_json, et::read_task_cursor);
  const rq::CallerScope scope = caller_scope(h, caller_occurrence_key_id);
  return et::trace_records_of(h.parts())->list_tasks(filter, cursor, limit, scope);
}

std::optional<std::string> get_trace_summary(
    engine::EngineHandle& h, const std::string& trace_id,
    const std::optional<std::string>& caller_occurrence_key_id) {
  const rq::CallerScope scope = caller_scope(h, caller_occurrence_key_id);
  return et::trace_records_of(h.parts())->get_trace_summary(trace_id, scope);
}

std::optional<std::string> get_trace_detail(
    engine::EngineHandle& h, const std::string& trace_id,
    const std::optional<std::string>& caller_occurrence_key_id) {
  const rq::CallerScope scope = caller_scope(h, caller_occurrence_key_id);
  return et::trace_records_of(h.parts())->get_trace_detail(trace_id, scope);
}

std::string list_llm_calls(engine::EngineHandle& h, const std::string& filter_json,
                           const std::optional<std::string>& cursor_json, std::int64_t limit,
                           const std::optional<std::string>& caller_occurrence_key_id) {
  const et::LlmCallFilter filter = decode("LlmCallFilter", filter_json, et::read_llm_call_filter);
  const std::optional<et::LlmCallCursor> cursor =
      decode_cursor("LlmCallCursor", cursor_json, et::read_llm_call_cursor);
  // Resolved so that an unresolvable key fails as it does everywhere; the calls carry no
  // cohort columns to narrow.
  (void)caller_scope(h, caller_occurrence_key_id);
  return et::trace_records_of(h.parts())->list_llm_calls(filter, cursor, limit);
}

std::string aggregate_llm_costs(engine::EngineHandle& h, const std::string& filter_json,
                                const std::optional<std::string>& caller_occurrence_key_id) {
  const et::LlmCallFilter filter = decode("LlmCallFilter", filter_json, et::read_llm_call_filter);
  (void)caller_scope(h, caller_occurrence_key_id);
  return et::trace_records_of(h.parts())->aggregate_llm_costs(filter);
}

}  // namespace fenra::py::persist_engine
