// SqliteDirectory: the reads of federation_attestations by id, by type and by serve position.
// Each is one statement on a borrowed reader (the writer when the store has none); SQLite and
// row-decoding failures are the backend error "<operation>: <cause>".

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/records/attestation.hpp"
#include "fenra/records/attestation_type_census.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/served_record.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "fenra/store/sqlite/sql/attestations.hpp"
#include "sql/feeds.hpp"
#include "sql/signed_row_reads.hpp"
#include "fenra/store/sqlite/trace_rows.hpp"

namespace fenra::store::sqlite {

namespace {

using records::FederationError;

template <typename Read>
auto read_attestations(SqliteBackend& backend, std::string_view operation, Read&& read) {
  return backend.read_operation(std::string(operation) + ": ", std::forward<Read>(read));
}

}  // namespace

std::optional<records::Attestation> SqliteDirectory::get_attestation(
    std::string_view attestation_id) const {
  const std::string id(attestation_id);
  return read_attestations(*backend_, "get_attestation", [&](Connection& connection) {
    return select_attestation_by_id(connection, id);
  });
}

std::vector<records::AttestationTypeCensusRow> SqliteDirectory::attestation_type_census() const {
  return read_attestations(*backend_, "attestation_type_census", [](Connection& connection) {
    return select_attestation_type_census(connection);
  });
}

std::vector<records::ServedAttestation> SqliteDirectory::list_attestations_since(
    const std::optional<records::FeedPosition>& since, std::uint32_t limit) const {
  return read_attestations(*backend_, "list_attestations_since", [&](Connection& connection) {
    return select_attestations_since(connection, since, limit);
  });
}

}  // namespace fenra::store::sqlite
