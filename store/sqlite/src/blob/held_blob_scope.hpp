#pragma once

// The cohort scope of one blob row, read for the blob store's blob_cohort_scope and for the
// directory's rendition placement rule, which both need the same answer with the same failure.

#include <optional>
#include <string>

#include "fenra/federation/blob_storage.hpp"
#include "fenra/store/sqlite/backend.hpp"

namespace fenra::store::sqlite {

// "SELECT cohort_scope FROM federation_blobs WHERE sha256 = ?1" on a reader (the writer under
// its mutex when the store has none): the stored text, none when no row holds the blob. A SQLite
// or decoding failure is BlobError backend "blob_cohort_scope: {cause}".
std::optional<std::string> held_blob_cohort_scope(SqliteBackend& backend,
                                                  const federation::BlobHash& sha256);

}  // namespace fenra::store::sqlite
