#pragma once

// The SQLite store's page reads (fenra/store/page_reads.hpp): each kind of read one statement
// for the whole page.

#include <map>
#include <memory>
#include <vector>

#include "fenra/federation/blob_storage_types.hpp"
#include "fenra/store/page_reads.hpp"

namespace fenra::store::sqlite {

class SqliteBackend;

std::unique_ptr<PageReads> make_page_reads(const std::shared_ptr<SqliteBackend>& backend);

// What get_blob answers for each of `hashes` found, with no access recorded: one statement.
// Fails as get_blob does.
std::map<federation::BlobHash, federation::BlobBody> read_blobs_unstamped(
    SqliteBackend& backend, const std::vector<federation::BlobHash>& hashes);
// The access get_blob records, once for each of `hashes` still held, in one statement.
void record_blob_accesses_once(SqliteBackend& backend,
                               const std::vector<federation::BlobHash>& hashes);

}  // namespace fenra::store::sqlite
