#pragma once

// The two derived columns the post-ingest pipeline fills on the trace events of one thought,
// (trace_id, thought_id): `extracted_features` (one Features) and `classifications` (the list of
// lists of matches). Several events share the pair, so a read takes the first row the database
// meets that holds the column (no ordering) and a write sets the column on every row of the pair
// in one UPDATE outside any transaction; a write never creates a row, and zero rows changed is
// success. What is stored is always this codec's text of a decoded value, never a caller's text.
//
// SQLite reads run on a reader when the backend has any, else on the writer; writes on the writer
// under its mutex. PostgreSQL takes one client with pool_get_with_retry per call. Failures are
// store::StoreError of the backend kind, named by the operation:
//   SQLite      "read_features: {sqlite}", "extracted_features TEXT decode: {reader}",
//               "write_features: {sqlite}" (and the classifications' own names and columns)
//   PostgreSQL  the pool's text, "read_features: {client}", "decode column extracted_features:
//               {client}", "extracted_features JSONB decode: {reader}", "write_features: {client}"

#include <optional>
#include <string>

#include "fenra/engine/trace/content_class_match.hpp"
#include "fenra/records/trace_features.hpp"

namespace fenra::store::sqlite {
class SqliteBackend;
}
namespace fenra::store::postgres {
class PgPool;
}

namespace fenra::engine::trace {

std::optional<records::Features> read_features_sqlite(store::sqlite::SqliteBackend& backend,
                                                      const std::string& trace_id,
                                                      const std::string& thought_id);
void write_features_sqlite(store::sqlite::SqliteBackend& backend, const std::string& trace_id,
                           const std::string& thought_id, const records::Features& features);
// Empty when no row of the pair holds classifications.
Classifications read_classifications_sqlite(store::sqlite::SqliteBackend& backend,
                                            const std::string& trace_id,
                                            const std::string& thought_id);
void write_classifications_sqlite(store::sqlite::SqliteBackend& backend,
                                  const std::string& trace_id, const std::string& thought_id,
                                  const Classifications& classifications);

std::optional<records::Features> read_features_postgres(store::postgres::PgPool& pool,
                                                        const std::string& trace_id,
                                                        const std::string& thought_id);
void write_features_postgres(store::postgres::PgPool& pool, const std::string& trace_id,
                             const std::string& thought_id, const records::Features& features);
Classifications read_classifications_postgres(store::postgres::PgPool& pool,
                                              const std::string& trace_id,
                                              const std::string& thought_id);
void write_classifications_postgres(store::postgres::PgPool& pool, const std::string& trace_id,
                                    const std::string& thought_id,
                                    const Classifications& classifications);

}  // namespace fenra::engine::trace
