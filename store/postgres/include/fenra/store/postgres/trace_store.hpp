#pragma once

// The trace store (fenra/store/trace.hpp) over a PostgreSQL backend, and the statements behind
// its derived columns, erasures and lens reads, each over the pool it is given (their contracts
// are the trace store's operations of the same names).

#include <memory>
#include <optional>
#include <string>

#include "fenra/base/instant.hpp"
#include "fenra/store/trace.hpp"

namespace fenra::store::postgres {

class PgPool;
class PostgresBackend;
class PostgresDirectory;

std::unique_ptr<trace::TraceStore> make_trace_store(
    std::shared_ptr<PostgresBackend> backend, std::shared_ptr<const PostgresDirectory> directory);
std::unique_ptr<trace::TraceRecords> make_trace_records(std::shared_ptr<PostgresBackend> backend);

std::optional<records::Features> read_features(PgPool& pool, const std::string& trace_id,
                                               const std::string& thought_id);
void write_features(PgPool& pool, const std::string& trace_id, const std::string& thought_id,
                    const records::Features& features);
trace::Classifications read_classifications(PgPool& pool, const std::string& trace_id,
                                            const std::string& thought_id);
void write_classifications(PgPool& pool, const std::string& trace_id, const std::string& thought_id,
                           const trace::Classifications& classifications);

trace::DsarDeleteReport delete_traces_for_agent(PgPool& pool, const std::string& agent_id_hash,
                                                const std::string& signature_key_id,
                                                bool include_federation_key);
trace::TraceErasureReport delete_traces_for_agent_id_hash(PgPool& pool,
                                                          const std::string& agent_id_hash,
                                                          base::Instant erased_at);

// Checks as the SQLite page does (read_query::check_trace_page_request); the cursor is "HAVING
// (MIN(ts), trace_id) < ($a, $b)", ids compared and ordered by their bytes as SQLite orders them.
std::string list_trace_summaries(PgPool& pool, const read_query::TraceFilter& filter,
                                 const std::optional<read_query::TraceCursor>& cursor,
                                 std::int64_t limit, const read_query::CallerScope& scope);
std::string list_llm_calls(PgPool& pool, const trace::LlmCallFilter& filter,
                           const std::optional<trace::LlmCallCursor>& cursor, std::int64_t limit);
std::string aggregate_llm_costs(PgPool& pool, const trace::LlmCallFilter& filter);

}  // namespace fenra::store::postgres
