// SqliteDirectory: the gated attestation write. The admission gate and its directory reads run
// first, on readers, with no lock held; then the row, its depth entry and its subject rows are
// one transaction on the writer under its mutex: the serve position is taken there (so
// admission instants strictly increase), the insert is ignored for an id already stored, and
// the stored row hash is read back in the same hold, so two writers of one id are serialized and
// the second compares against what the first wrote. A federation-tier row's signed wire index
// entry is the transaction's last statement, best effort: its content hash is read back from the
// row as stored (on the writer, inside the transaction), a failing upsert undoes only itself, and
// a failure that takes the transaction with it, or a commit that fails with the entry in it,
// writes the row again without its entry. The entry never undoes the row.

#include "fenra/store/common/attestation_write.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "blob/held_blob_scope.hpp"
#include "fenra/federation/admission/attestation_gate.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/store/common/scrubs_text.hpp"
#include "fenra/store/common/content_hash_hex.hpp"
#include "fenra/store/common/wire_index.hpp"
#include "fenra/store/common/wire_reload.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "fenra/store/sqlite/sql/attestations.hpp"
#include "fenra/store/sqlite/sql/common.hpp"
#include "fenra/store/sqlite/wire_index.hpp"
#include "sql/renditions.hpp"
#include "sql/consent_peers.hpp"
#include "sql/signed_row_reads.hpp"

namespace fenra::store::sqlite {

namespace {

namespace json = base::json;
using federation::admission::attestation_admission::Admit;
using records::FederationError;

AdmittedColumns admitted_columns(const records::Attestation& row) {
  AdmittedColumns columns;
  try {
    columns.envelope_text = json::write_compact(row.attestation_envelope);
  } catch (const base::Error& error) {
    throw FederationError::backend(std::string("envelope serialize: ") + error.what());
  }
  columns.original_content_hash = decode_original_content_hash(row.original_content_hash);
  json::Array subjects;
  subjects.reserve(row.subject_key_ids.size());
  for (const std::string& id : row.subject_key_ids) subjects.emplace_back(id);
  columns.subject_key_ids = json::write_compact(json::Value(std::move(subjects)));
  columns.additional_scrubs = additional_scrubs_text(row.additional_scrubs);
  return columns;
}

std::optional<std::string> dimension_of(const records::Attestation& row) {
  if (!row.attestation_envelope.is_object()) return std::nullopt;
  const json::Value* dimension = row.attestation_envelope.find("dimension");
  if (dimension == nullptr || !dimension->is_string()) return std::nullopt;
  return dimension->as_string();
}

constexpr std::string_view kWireKind = "Attestation";

// The wire index entry of the row just written in the writer's open transaction. False when the
// transaction was lost on the way (the row must be written again without the entry); every
// other failure is logged and absorbed.
bool index_in_transaction(Connection& writer, const std::string& attestation_id,
                          const std::string& record_key) {
  std::optional<std::string> hash;
  try {
    hash = attestation_wire_content_hash(select_attestation_by_id(writer, attestation_id));
  } catch (const SqliteError& error) {
    log_signed_wire_index_failure(
        kWireKind, record_key,
        FederationError::backend(std::string("get_attestation: ") + error.what()).what());
    return writer.in_transaction();
  } catch (const RowError& error) {
    log_signed_wire_index_failure(
        kWireKind, record_key,
        FederationError::backend(std::string("get_attestation: ") + error.what()).what());
    return writer.in_transaction();
  } catch (const base::Error& error) {
    log_signed_wire_index_failure(kWireKind, record_key, error.what());
    return writer.in_transaction();
  }
  if (!hash) return true;
  return upsert_signed_wire_index_in_transaction(writer, kWireKind, *hash, record_key);
}

AttestationInsert insert_admitted(SqliteBackend& backend, const Admit& admit) {
  const records::Attestation& row = admit.row;
  const AdmittedColumns columns = admitted_columns(row);
  const std::optional<std::string> dimension = dimension_of(row);
  const std::optional<std::string> record_key =
      admit.wire_key
          ? std::optional<std::string>(wire_record_key({{"attestation_id", row.attestation_id}}))
          : std::nullopt;
  try {
    return backend.run_writer_task([&](Connection& writer) {
      // Once with the entry; a second time without it when the entry lost the transaction.
      bool with_entry = record_key.has_value();
      for (;;) {
        Transaction transaction(writer, Transaction::Begin::kImmediate);
        const base::Instant admitted_at =
            select_max_timestamp(writer, "federation_attestations", kAttestationServePosition);
        if (!insert_admitted_attestation_row(writer, row, columns, admitted_at)) {
          // Rolled back: nothing of this offer is written.
          return AttestationInsert{false, select_attestation_row_hash(writer, row.attestation_id)};
        }
        write_attestation_subject_rows(writer, row, dimension, row.tier);
        project_consent_peer_set(writer, row);
        record_blob_rendition(writer, row);
        if (admit.withdraws_depth)
          upsert_withdraws_admission_depth(writer, row.attestation_id, *admit.withdraws_depth);
        if (with_entry) {
          if (!index_in_transaction(writer, row.attestation_id, *record_key)) {
            with_entry = false;
            continue;
          }
          try {
            transaction.commit();
          } catch (const SqliteError& error) {
            log_signed_wire_index_failure(kWireKind, *record_key, error.what());
            with_entry = false;
            continue;
          }
        } else {
          transaction.commit();
        }
        return AttestationInsert{true, std::nullopt};
      }
    });
  } catch (const SqliteError& error) {
    const std::string text = error.what();
    if (text.find("FOREIGN KEY") != std::string::npos)
      throw FederationError::invalid_argument("FK constraint violated on attestation insert: " +
                                              text);
    throw FederationError::backend("insert attestation: " + text);
  } catch (const RowError& error) {
    throw FederationError::backend(std::string("insert attestation: ") + error.what());
  }
}

}  // namespace

records::AttestationOutcome SqliteDirectory::put_attestation_with_origin(
    const records::SignedAttestation& attestation,
    const federation::AttestationWriteOrigin& origin) const {
  // The installed trust gate is read once and held for the whole write.
  const std::shared_ptr<const federation::AdmissionGate> gate = backend_->admission_gate();
  federation::admission::AttestationGateContext context;
  context.now = base::Instant::now();
  context.budgets = &backend_->peer_write_quota();
  context.trust_gate = gate.get();
  context.self_key_id = backend_->self_key_id();
  context.held_blob_scope = [backend = backend_](const federation::BlobHash& sha256) {
    return held_blob_cohort_scope(*backend, sha256);
  };
  const AttestationWriteHooks hooks{
      .insert_admitted = [&](const Admit& admit) { return insert_admitted(*backend_, admit); },
      .repair_withdraws_depth =
          [&](const std::string& id, std::uint32_t depth) {
            backend_->write_operation("withdraws depth repair: ", [&](Connection& writer) {
              repair_withdraws_admission_depth(writer, id, depth);
            });
          },
      // The store step enters the wire index itself, in the row's own transaction.
      .refresh_wire_index = nullptr,
  };
  return store::put_attestation(*this, attestation.attestation, origin, context, hooks);
}

}  // namespace fenra::store::sqlite
