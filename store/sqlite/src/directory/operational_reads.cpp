// SqliteDirectory: the full-history reads of the planes of signed records that are kept
// append-only per business id: a subject's location proofs, oldest assertion first, and the
// organizations and org memberships of one org_id by attestation_id. Withdrawn and superseded
// rows are part of the history; resolving the current state is the caller's. Each is one
// statement on a reader connection, and a row that does not decode fails the whole answer.

#include <string_view>
#include <vector>

#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "sql/feed_rows.hpp"

namespace fenra::store::sqlite {

namespace {

constexpr std::string_view kLocationProofsFor =
    "SELECT subject_key_id, cell_id, cell_resolution, asserted_at, valid_until, "
    "attestation_evidence, withdrawn_at, persist_row_hash FROM federation_location_proofs WHERE "
    "subject_key_id = ?1 ORDER BY asserted_at ASC";
constexpr std::string_view kOrganizationsFor =
    "SELECT * FROM federation_organizations WHERE org_id = ?1 ORDER BY attestation_id ASC";
constexpr std::string_view kOrgMembershipsFor =
    "SELECT * FROM federation_org_memberships WHERE org_id = ?1 ORDER BY attestation_id ASC";

template <typename Decode>
auto history(SqliteBackend& backend, std::string_view label, std::string_view sql,
             std::string_view id, Decode decode) {
  return backend.read_operation(label, [&](Connection& connection) {
    Statement select = connection.prepare(sql);
    select.bind_all(id);
    std::vector<decltype(decode(select))> rows;
    while (select.step()) rows.push_back(decode(select));
    return rows;
  });
}

}  // namespace

std::vector<records::LocationProof> SqliteDirectory::list_location_proofs_for(
    std::string_view subject_key_id) const {
  return history(*backend_, "list_location_proofs_for: ", kLocationProofsFor, subject_key_id,
                 decode_location_proof_row);
}

std::vector<records::Organization> SqliteDirectory::list_organizations_for(
    std::string_view org_id) const {
  return history(*backend_, "list_organizations_for: ", kOrganizationsFor, org_id,
                 decode_organization_row);
}

std::vector<records::OrgMembership> SqliteDirectory::list_org_memberships_for(
    std::string_view org_id) const {
  return history(*backend_, "list_org_memberships_for: ", kOrgMembershipsFor, org_id,
                 decode_org_membership_row);
}

}  // namespace fenra::store::sqlite
