/*
 * Runs the cohort-scope lookup as a reader task and turns a SQLite or row-decoding failure into a
 * backend BlobError with one shared prefix, so callers handle a single error type; other
 * exceptions pass through unchanged.
 */
#include "blob/held_blob_scope.hpp"

#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/sql/blobs.hpp"
#include "fenra/store/sqlite/trace_rows.hpp"

namespace fenra::store::sqlite {

std::optional<std::string> held_blob_cohort_scope(SqliteBackend& backend,
                                                  const federation::BlobHash& sha256) {
  try {
    return backend.run_reader_task(
        [&](Connection& connection) { return blob_cohort_scope(connection, sha256); });
  } catch (const SqliteError& error) {
    throw federation::BlobError::backend(std::string("blob_cohort_scope: ") + error.what());
  } catch (const RowError& error) {
    throw federation::BlobError::backend(std::string("blob_cohort_scope: ") + error.what());
  }
}

}  // namespace fenra::store::sqlite
