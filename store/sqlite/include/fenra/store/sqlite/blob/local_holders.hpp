#pragma once

// The live holders of a blob this node holds, as the serve path of a peer fetch consults them
// before it hands the bytes out: the attesters of the standing holds_bytes claims that cite the
// blob, each once, in the order first met (sql::list_local_holders). Empty when no row for the
// blob is stored. Reads only, on a reader connection.

#include <string>
#include <vector>

#include "fenra/federation/blob_storage.hpp"
#include "fenra/store/sqlite/blob/sqlite_blob_storage.hpp"

namespace fenra::store::sqlite {

// Throws BlobError backend "list_local_holders: {SQLite error}".
std::vector<std::string> list_local_holders(const SqliteBlobStorage& store,
                                            const federation::BlobHash& sha256);

}  // namespace fenra::store::sqlite
