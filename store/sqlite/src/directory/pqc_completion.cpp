// SqliteDirectory: the post-quantum completion of hybrid-pending rows and the batches the sweep
// completes them from.
//
// A completion is a read of the pending row, the shared checks and the new row hash
// (store/common/pqc_completion.hpp) in the calling thread, then one guarded update on the
// writer. Nothing holds the row between the read and the update: the update matches only while
// pqc_completed_at is NULL, so of two completions of one row the second changes nothing and is
// reported as the concurrent completion it lost to, and the first stands. The row hash is
// computed from the row as read.

#include "sql/pqc_completion.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/hybrid_pending_row.hpp"
#include "fenra/records/revocation.hpp"
#include "fenra/store/common/pqc_completion.hpp"
#include "fenra/store/common/wire_reload.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "fenra/store/sqlite/sql/attestations.hpp"
#include "fenra/store/sqlite/trace_rows.hpp"
#include "fenra/store/sqlite/wire_index.hpp"
#include "sql/signed_row_reads.hpp"

namespace fenra::store::sqlite {

void SqliteDirectory::attach_key_pqc_signature(std::string_view key_id,
                                               std::string_view pubkey_ml_dsa_65_base64,
                                               std::string_view scrub_signature_pqc) const {
  const std::string id(key_id);
  const records::KeyRecord completed = completed_key_row(*this, id, pubkey_ml_dsa_65_base64,
                                                         scrub_signature_pqc, base::Instant::now());
  const PqcCompletion completion{*completed.pqc_completed_at, completed.persist_row_hash};
  const bool done =
      backend_->write_operation("attach_key_pqc_signature: ", [&](Connection& writer) {
        return complete_key_pqc(writer, id, pubkey_ml_dsa_65_base64, scrub_signature_pqc,
                                completion);
      });
  if (!done) throw_concurrently_completed("federation_keys");

  // Best effort after the durable update; a failure is logged there and never fails the attach.
  upsert_key_wire_index(*backend_, point_wire_content_hash_source(*backend_, *this), id);
}

void SqliteDirectory::attach_attestation_pqc_signature(std::string_view attestation_id,
                                                       std::string_view scrub_signature_pqc) const {
  const std::string id(attestation_id);
  std::optional<records::Attestation> row = backend_->read_operation(
      "attach lookup: ",
      [&](Connection& connection) { return select_attestation_by_id(connection, id); });
  const records::Attestation completed =
      completed_attestation_row(std::move(row), id, scrub_signature_pqc, base::Instant::now());
  const PqcCompletion completion{*completed.pqc_completed_at, completed.persist_row_hash};
  const bool done =
      backend_->write_operation("attach_attestation_pqc_signature: ", [&](Connection& writer) {
        return complete_attestation_pqc(writer, id, scrub_signature_pqc, completion);
      });
  if (!done) throw_concurrently_completed("federation_attestations");

  upsert_signed_wire_index(*backend_, wire_content_hash_source(*this), "Attestation",
                           wire_record_key({{"attestation_id", id}}));
}

void SqliteDirectory::attach_revocation_pqc_signature(std::string_view revocation_id,
                                                      std::string_view scrub_signature_pqc) const {
  const std::string id(revocation_id);
  std::optional<records::Revocation> row = backend_->read_operation(
      "attach lookup: ",
      [&](Connection& connection) { return select_revocation_by_id(connection, id); });
  const records::Revocation completed =
      completed_revocation_row(std::move(row), id, scrub_signature_pqc, base::Instant::now());
  const PqcCompletion completion{*completed.pqc_completed_at, completed.persist_row_hash};
  // A completed revocation keeps its serve position and its wire index entry.
  const bool done =
      backend_->write_operation("attach_revocation_pqc_signature: ", [&](Connection& writer) {
        return complete_revocation_pqc(writer, id, scrub_signature_pqc, completion);
      });
  if (!done) throw_concurrently_completed("federation_revocations");
}

std::vector<records::HybridPendingRow> SqliteDirectory::list_hybrid_pending_keys(
    std::int64_t limit) const {
  std::vector<StoredPendingRow> rows = backend_->read_operation(
      "list_hybrid_pending_keys: ",
      [&](Connection& connection) { return select_hybrid_pending_keys(connection, limit); });
  return parsed_pending_rows(std::move(rows), "registration_envelope");
}

std::vector<records::HybridPendingRow> SqliteDirectory::list_hybrid_pending_attestations(
    std::int64_t limit) const {
  std::vector<PendingAttestationRow> stored =
      backend_->read_operation("list_hybrid_pending_attestations: ", [&](Connection& connection) {
        return select_hybrid_pending_attestations(connection, limit);
      });
  std::vector<StoredPendingRow> rows;
  rows.reserve(stored.size());
  for (PendingAttestationRow& row : stored) {
    rows.push_back({std::move(row.attestation_id), std::move(row.envelope_text),
                    std::move(row.scrub_signature_classical)});
  }
  return parsed_pending_rows(std::move(rows), "attestation_envelope");
}

std::vector<records::HybridPendingRow> SqliteDirectory::list_hybrid_pending_revocations(
    std::int64_t limit) const {
  std::vector<StoredPendingRow> rows = backend_->read_operation(
      "list_hybrid_pending_revocations: ",
      [&](Connection& connection) { return select_hybrid_pending_revocations(connection, limit); });
  return parsed_pending_rows(std::move(rows), "revocation_envelope");
}

}  // namespace fenra::store::sqlite
