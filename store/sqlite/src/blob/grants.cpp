// The at-rest grants of self and family blobs and the ledger of content-axis key-grant sets
// admitted before their bytes, on SQLite. Grant rows are only ever added: a (blob, recipient)
// pair that already has a row keeps it exactly as it was.

#include <utility>

#include "fenra/store/sqlite/blob/sqlite_blob_storage.hpp"
#include "fenra/store/sqlite/sql/common.hpp"
#include "sql/key_grants.hpp"

namespace fenra::store::sqlite {

namespace {

constexpr std::string_view kInsertAtRestGrant =
    "INSERT INTO federation_blob_key_grants (at_rest_sha256, recipient_key_id, wrap_algorithm, "
    "wrapped_dek, cohort_scope) VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (at_rest_sha256, "
    "recipient_key_id) DO NOTHING";
constexpr std::string_view kDeletePending =
    "DELETE FROM federation_key_grant_pending WHERE at_rest_sha256 = ?1 AND cohort_scope = ?2 "
    "AND attestation_id = ?3";

}  // namespace

std::uint64_t SqliteBlobStorage::put_at_rest_grants(const BlobHash& at_rest_sha256,
                                                    const std::vector<federation::AtRestGrant>& grants,
                                                    std::string_view cohort_scope) const {
  return write_operation("put_at_rest_grants", [&](Connection& writer) {
    Transaction transaction(writer);
    std::uint64_t inserted = 0;
    for (const federation::AtRestGrant& grant : grants) {
      Statement insert = prepare_with_parameters(writer, kInsertAtRestGrant, 5);
      insert.bind_blob(1, at_rest_sha256)
          .bind(2, grant.recipient_key_id)
          .bind(3, grant.wrap_algorithm)
          .bind(4, grant.wrapped_dek)
          .bind(5, cohort_scope);
      insert.run();
      inserted += static_cast<std::uint64_t>(writer.changes());
    }
    transaction.commit();
    return inserted;
  });
}

void SqliteBlobStorage::put_at_rest_grant(const BlobHash& at_rest_sha256,
                                          std::string_view recipient_key_id,
                                          std::string_view wrap_algorithm,
                                          std::string_view wrapped_dek,
                                          std::string_view cohort_scope) const {
  write_operation("put_at_rest_grant", [&](Connection& writer) {
    Statement insert = prepare_with_parameters(writer, kInsertAtRestGrant, 5);
    insert.bind_blob(1, at_rest_sha256)
        .bind(2, recipient_key_id)
        .bind(3, wrap_algorithm)
        .bind(4, wrapped_dek)
        .bind(5, cohort_scope);
    insert.run();
  });
}

std::vector<federation::PendingKeyGrant> SqliteBlobStorage::key_grant_pending_list(
    const BlobHash& at_rest_sha256, std::string_view cohort_scope) const {
  std::vector<sqlite::PendingKeyGrantRow> rows =
      read_operation("key_grant_pending_list", [&](Connection& connection) {
        return sqlite::key_grant_pending_list(connection, at_rest_sha256, cohort_scope);
      });
  std::vector<federation::PendingKeyGrant> answer;
  answer.reserve(rows.size());
  for (sqlite::PendingKeyGrantRow& row : rows) {
    answer.push_back({std::move(row.attestation_id), std::move(row.signer_key_id)});
  }
  return answer;
}

void SqliteBlobStorage::key_grant_pending_delete(const BlobHash& at_rest_sha256,
                                                 std::string_view cohort_scope,
                                                 std::string_view attestation_id) const {
  write_operation("key_grant_pending_delete", [&](Connection& writer) {
    Statement remove = prepare_with_parameters(writer, kDeletePending, 3);
    remove.bind_blob(1, at_rest_sha256).bind(2, cohort_scope).bind(3, attestation_id);
    remove.run();
  });
}

}  // namespace fenra::store::sqlite
