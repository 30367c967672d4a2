// SqliteDirectory: the post-quantum completion of hybrid-pending rows and the batches the sweep
// completes them from.
//
// A completion is a read of the pending row, the checks and the new row hash in the calling
// thread, then one guarded update on the writer. Nothing holds the row between the read and the
// update: the update matches only while pqc_completed_at is NULL, so of two completions of one
// row the second changes nothing and is reported as the concurrent completion it lost to, and
// the first stands. The row hash is computed from the row as read.
//
// Only the key attach verifies what it stores: it also stores the ML-DSA-65 public key, and a
// key that nothing proves possession of would hand the identity's post-quantum half to whoever
// supplied it. The attestation and revocation attaches store the signature as given.

#include "sql/pqc_completion.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/federation/rules/refusals.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/hybrid_pending_row.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/key_registration.hpp"
#include "fenra/records/revocation.hpp"
#include "fenra/records/signed_key_record.hpp"
#include "fenra/store/common/pqc_completion.hpp"
#include "fenra/store/common/wire_reload.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "fenra/store/sqlite/sql/attestations.hpp"
#include "fenra/store/sqlite/trace_rows.hpp"
#include "fenra/store/sqlite/wire_index.hpp"
#include "sql/signed_row_reads.hpp"

namespace fenra::store::sqlite {

namespace {

using records::FederationError;

// The pending rows with their envelopes parsed; the first envelope that is not JSON fails the
// batch with "<envelope column> decode: <parser's message>".
std::vector<records::HybridPendingRow> parsed_pending_rows(std::vector<StoredPendingRow> rows,
                                                           std::string_view envelope_column) {
  std::vector<records::HybridPendingRow> pending;
  pending.reserve(rows.size());
  for (StoredPendingRow& row : rows) {
    base::json::Value envelope;
    try {
      envelope = base::json::parse(row.envelope_text);
    } catch (const base::json::ParseError& error) {
      throw FederationError::backend(std::string(envelope_column) + " decode: " + error.what());
    }
    pending.push_back(
        {std::move(row.id), std::move(envelope), std::move(row.scrub_signature_classical)});
  }
  return pending;
}

}  // namespace

void SqliteDirectory::attach_key_pqc_signature(std::string_view key_id,
                                               std::string_view pubkey_ml_dsa_65_base64,
                                               std::string_view scrub_signature_pqc) const {
  const std::string id(key_id);
  // The lookup's failures keep their own wording ("lookup federation_keys: ...").
  const records::KeyRecord completed =
      store::completed_key_record(*this, lookup_public_key(id), id, pubkey_ml_dsa_65_base64,
                                  scrub_signature_pqc, base::Instant::now());
  const PqcCompletion completion{*completed.pqc_completed_at, completed.persist_row_hash};
  const bool done =
      backend_->write_operation("attach_key_pqc_signature: ", [&](Connection& writer) {
        return complete_key_pqc(writer, id, pubkey_ml_dsa_65_base64, scrub_signature_pqc,
                                completion);
      });
  if (!done) {
    throw FederationError::conflict("federation_keys row was concurrently completed");
  }

  // Best effort after the durable update; a failure is logged there and never fails the attach.
  upsert_key_wire_index(*backend_, wire_content_hash_source(*this), id);
}

void SqliteDirectory::attach_attestation_pqc_signature(std::string_view attestation_id,
                                                       std::string_view scrub_signature_pqc) const {
  const std::string id(attestation_id);
  const records::Attestation completed = store::completed_attestation(
      backend_->read_operation(
          "attach lookup: ",
          [&](Connection& connection) { return select_attestation_by_id(connection, id); }),
      id, scrub_signature_pqc, base::Instant::now());
  const PqcCompletion completion{*completed.pqc_completed_at, completed.persist_row_hash};
  const bool done =
      backend_->write_operation("attach_attestation_pqc_signature: ", [&](Connection& writer) {
        return complete_attestation_pqc(writer, id, scrub_signature_pqc, completion);
      });
  if (!done) {
    throw FederationError::conflict("federation_attestations row was concurrently completed");
  }

  upsert_signed_wire_index(*backend_, wire_content_hash_source(*this), "Attestation",
                           wire_record_key({{"attestation_id", id}}));
}

void SqliteDirectory::attach_revocation_pqc_signature(std::string_view revocation_id,
                                                      std::string_view scrub_signature_pqc) const {
  const std::string id(revocation_id);
  const records::Revocation completed = store::completed_revocation(
      backend_->read_operation(
          "attach lookup: ",
          [&](Connection& connection) { return select_revocation_by_id(connection, id); }),
      id, scrub_signature_pqc, base::Instant::now());
  const PqcCompletion completion{*completed.pqc_completed_at, completed.persist_row_hash};
  // A completed revocation keeps its serve position and its wire index entry.
  const bool done =
      backend_->write_operation("attach_revocation_pqc_signature: ", [&](Connection& writer) {
        return complete_revocation_pqc(writer, id, scrub_signature_pqc, completion);
      });
  if (!done) {
    throw FederationError::conflict("federation_revocations row was concurrently completed");
  }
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
