/*
 * Answers who holds a blob, by its hash, with two queries that each run as one task on a reader
 * connection and rethrow SqliteError and RowError as a backend BlobError prefixed with the
 * operation's name.
 */
#include "fenra/store/sqlite/blob/local_holders.hpp"

#include "fenra/store/sqlite/sql/blobs.hpp"

namespace fenra::store::sqlite {

// No instant goes to this query, so unlike list_holders it applies no freshness window taken from
// the clock here.
std::vector<std::string> list_local_holders(const SqliteBlobStorage& store,
                                            const federation::BlobHash& sha256) {
  try {
    return store.backend()->run_reader_task(
        [&](Connection& reader) { return sqlite::list_local_holders(reader, sha256); });
  } catch (const SqliteError& error) {
    throw federation::BlobError::backend(std::string("list_local_holders: ") + error.what());
  } catch (const RowError& error) {
    // A stored column of an unexpected type arrives as RowError, and callers can tell it from an
    // SQLite failure only by the message text.
    throw federation::BlobError::backend(std::string("list_local_holders: ") + error.what());
  }
}

std::vector<std::string> SqliteBlobStorage::list_holders(const federation::BlobHash& sha256) const {
  const base::Instant now = base::Instant::now();  // the freshness window ends as the call starts
  try {
    // The sqlite:: qualifier is needed: inside this member, plain list_holders would find the
    // member itself, which hides the free function taking a connection.
    return backend()->run_reader_task(
        [&](Connection& reader) { return sqlite::list_holders(reader, sha256, now); });
  } catch (const SqliteError& error) {
    throw federation::BlobError::backend(std::string("list_holders: ") + error.what());
  } catch (const RowError& error) {
    throw federation::BlobError::backend(std::string("list_holders: ") + error.what());
  }
}

}  // namespace fenra::store::sqlite
