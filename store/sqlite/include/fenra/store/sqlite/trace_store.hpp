/*
 * Declares two factories that wrap a backend in the trace interfaces, and free functions that each
 * run one operation against a backend they are handed. The factories take the backend as a
 * shared_ptr, while the free functions take a plain reference, so their caller must keep the
 * backend alive for the whole call. The derived columns are addressed by trace_id and thought_id
 * together.
 */
#pragma once

// The trace store (fenra/store/trace.hpp) over a SQLite backend, and the statements behind its
// derived columns, erasures and LLM-call reads, each over the backend it is given (their
// contracts are the trace store's operations of the same names).

#include <memory>
#include <optional>
#include <string>

#include "fenra/base/instant.hpp"
#include "fenra/store/trace.hpp"

namespace fenra::store::sqlite {

// Forward declarations are enough for the references and shared_ptr parameters below. Code that
// creates a backend or calls its methods must include the backend's own header.
class SqliteBackend;
class SqliteDirectory;

std::unique_ptr<trace::TraceStore> make_trace_store(
    std::shared_ptr<SqliteBackend> backend, std::shared_ptr<const SqliteDirectory> directory);
std::unique_ptr<trace::TraceRecords> make_trace_records(std::shared_ptr<SqliteBackend> backend);

std::optional<records::Features> read_features(SqliteBackend& backend, const std::string& trace_id,
                                               const std::string& thought_id);
void write_features(SqliteBackend& backend, const std::string& trace_id,
                    const std::string& thought_id, const records::Features& features);
trace::Classifications read_classifications(SqliteBackend& backend, const std::string& trace_id,
                                            const std::string& thought_id);
void write_classifications(SqliteBackend& backend, const std::string& trace_id,
                           const std::string& thought_id,
                           const trace::Classifications& classifications);

trace::DsarDeleteReport delete_traces_for_agent(SqliteBackend& backend,
                                                const std::string& agent_id_hash,
                                                const std::string& signature_key_id,
                                                bool include_federation_key);
// The caller passes the erasure time in, so one instant can be shared with other work of the same
// request.
trace::TraceErasureReport delete_traces_for_agent_id_hash(SqliteBackend& backend,
                                                          const std::string& agent_id_hash,
                                                          base::Instant erased_at);

// The page comes back as text, not as typed records.
std::string list_llm_calls(SqliteBackend& backend, const trace::LlmCallFilter& filter,
                           const std::optional<trace::LlmCallCursor>& cursor, std::int64_t limit);
std::string aggregate_llm_costs(SqliteBackend& backend, const trace::LlmCallFilter& filter);

}  // namespace fenra::store::sqlite
