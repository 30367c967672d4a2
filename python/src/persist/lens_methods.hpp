#pragma once

// The C++ functions named in the `call` column of persist_engine_lens.toml (called with the
// handle first): the lens reads over stored traces (lens_methods.cpp) and the directory
// listings (listing_methods.cpp).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binding/frame_trace_events.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/records/trace_event.hpp"

namespace fenra::py::persist_engine {

// Each decodes its JSON arguments ("<Type> JSON decode: {cause}", a value error), forms the
// caller scope from `caller_occurrence_key_id` and reads the engine's store, PostgreSQL or
// SQLite. Store failures are read errors, raised by their kind token alone.
std::string list_trace_summaries(engine::EngineHandle& h, const std::string& filter_json,
                                 const std::optional<std::string>& cursor_json, std::int64_t limit,
                                 const std::optional<std::string>& caller_occurrence_key_id);
// The tasks of the stored traces, newest first, each with the summaries of its traces, as
// TaskListPage JSON; the caller's scope narrows which events make up a task.
std::string list_tasks(engine::EngineHandle& h, const std::string& filter_json,
                       const std::optional<std::string>& cursor_json, std::int64_t limit,
                       const std::optional<std::string>& caller_occurrence_key_id);
// None when no event of the trace is visible to the caller.
std::optional<std::string> get_trace_summary(
    engine::EngineHandle& h, const std::string& trace_id,
    const std::optional<std::string>& caller_occurrence_key_id);
// None when the trace's summary is not visible to the caller (or its rows went away).
std::optional<std::string> get_trace_detail(
    engine::EngineHandle& h, const std::string& trace_id,
    const std::optional<std::string>& caller_occurrence_key_id);
// The caller's key is resolved (an unresolvable one fails) but does not narrow the calls.
std::string list_llm_calls(engine::EngineHandle& h, const std::string& filter_json,
                           const std::optional<std::string>& cursor_json, std::int64_t limit,
                           const std::optional<std::string>& caller_occurrence_key_id);

// The cost rollup of the calls the filter selects; the caller's key is resolved as for the page.
std::string aggregate_llm_costs(engine::EngineHandle& h, const std::string& filter_json,
                                const std::optional<std::string>& caller_occurrence_key_id);

// One thought's derived columns and the agent trace erasures (trace_record_methods.cpp). The
// JSON arguments are decoded before the store is reached ("Features JSON decode: {cause}",
// "classifications JSON decode: {cause}", value errors); a store failure is a runtime error,
// "read_features: {store error}" and the like for the four column doors, the store error's own
// text for the erasures.
std::optional<std::string> get_features(engine::EngineHandle& h, const std::string& trace_id,
                                        const std::string& thought_id);
void set_features(engine::EngineHandle& h, const std::string& trace_id,
                  const std::string& thought_id, const std::string& features_json);
std::string get_classifications(engine::EngineHandle& h, const std::string& trace_id,
                                const std::string& thought_id);
void set_classifications(engine::EngineHandle& h, const std::string& trace_id,
                         const std::string& thought_id, const std::string& classifications_json);
// The reports as JSON objects, their fields in order.
std::string delete_traces_for_agent(engine::EngineHandle& h, const std::string& agent_id_hash,
                                    const std::string& signature_key_id,
                                    bool include_federation_key);
std::string delete_traces_for_agent_id_hash(engine::EngineHandle& h,
                                            const std::string& agent_id_hash);
// Up to `limit` trace events above `after_event_id` (of `agent_id_hash` only when given), in
// ascending event_id: the stream of the whole corpus, page by page. A negative limit is a value
// error on either store. Store failures keep the store's text.
std::vector<std::pair<std::int64_t, records::TraceEventRow>> fetch_trace_events_page(
    engine::EngineHandle& h, std::int64_t after_event_id, std::int64_t limit,
    const std::optional<std::string>& agent_id_hash);

// The registration of an agent's trace-signing key as the JSON object of its outcome
// (public_key_methods.cpp). An expiry that is not RFC 3339 is a value error "expires_at must be
// ISO-8601 (got {quoted text}): {reason}", raised before anything is written.
std::string register_public_key(engine::EngineHandle& h, const std::string& signature_key_id,
                                const std::string& public_key_b64,
                                const std::optional<std::string>& algorithm,
                                const std::optional<std::string>& description,
                                const std::optional<std::string>& expires_at,
                                const std::optional<std::string>& added_by);

// The directory listings: the page of the engine's store as JSON text. Key records and
// revocations carry no cohort columns, so the caller's key is resolved (an unresolvable one
// fails) and narrows nothing; the attestation listings show only what the caller may see.
std::string list_federation_keys(engine::EngineHandle& h, const std::string& filter_json,
                                 const std::optional<std::string>& cursor_json, std::int64_t limit,
                                 const std::optional<std::string>& caller_occurrence_key_id);
std::string list_revocations(engine::EngineHandle& h, const std::string& filter_json,
                             const std::optional<std::string>& cursor_json, std::int64_t limit,
                             const std::optional<std::string>& caller_occurrence_key_id);
std::string list_attestations(engine::EngineHandle& h, const std::string& filter_json,
                              const std::optional<std::string>& cursor_json, std::int64_t limit,
                              const std::optional<std::string>& caller_occurrence_key_id);
std::string list_attestations_for(engine::EngineHandle& h, const std::string& target_key_id,
                                  const std::optional<std::string>& cursor_json,
                                  std::int64_t limit,
                                  const std::optional<std::string>& caller_occurrence_key_id);

}  // namespace fenra::py::persist_engine
