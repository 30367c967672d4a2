// SqliteDirectory: the key-record reads of federation_keys.

#include <string>
#include <utility>

#include "fenra/records/federation_error.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "fenra/store/sqlite/sql/key_reads.hpp"
#include "fenra/store/sqlite/trace_rows.hpp"

namespace fenra::store::sqlite {

namespace {}  // namespace

std::optional<records::KeyRecord> SqliteDirectory::lookup_public_key(
    std::string_view key_id) const {
  // One key's row, read most often by the admission checks just ahead of a write: a row
  // reader (ReadKind).
  return backend_->read_operation(ReadKind::kRows,
                                  "lookup federation_keys: ", [&](Connection& connection) {
                                    return select_key_record(connection, key_id);
                                  });
}

std::vector<records::KeyRecord> SqliteDirectory::lookup_keys_for_identity(
    std::string_view identity_ref) const {
  // This uses the read_operation overload without a ReadKind, unlike lookup_public_key, which asks
  // for a row reader.
  return backend_->read_operation("lookup_keys_for_identity: ", [&](Connection& connection) {
    return select_keys_for_identity(connection, identity_ref);
  });
}

std::vector<records::KeyRecord> SqliteDirectory::list_keys_by_identity_type(
    std::string_view identity_type) const {
  return backend_->read_operation("list_keys_by_identity_type: ", [&](Connection& connection) {
    return select_keys_by_identity_type(connection, identity_type);
  });
}

// Works in two steps: the statement fetches candidates, then each one's identity_type is tested in
// code. The candidates may be wider than the answer, so they must not be returned unfiltered.
std::vector<records::KeyRecord> SqliteDirectory::list_canonical_servers() const {
  std::vector<records::KeyRecord> candidates = backend_->read_operation(
      "list_canonical_servers: ",
      [](Connection& connection) { return select_canonical_server_candidates(connection); });
  std::vector<records::KeyRecord> servers;
  for (records::KeyRecord& record : candidates) {
    // The test asks for "canonical" as a member of identity_type, and a candidate that fails it is
    // dropped silently. The relative order of the kept records is that of the statement.
    if (identity_type_has_member(record.identity_type, "canonical")) {
      // Moving empties the candidate, which is why the loop takes a non-const reference;
      // candidates is not read again afterwards.
      servers.push_back(std::move(record));
    }
  }
  return servers;
}

}  // namespace fenra::store::sqlite
