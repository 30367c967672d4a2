// SqliteDirectory: the gated attestation write. The admission gate and its directory reads run
// first, on readers, with no lock held; then the row, its depth entry and its subject rows are
// one transaction on the writer under its mutex: the serve position is taken there (so
// admission instants strictly increase), the insert is ignored for an id already stored, and
// the stored row hash is read back in the same hold, so two writers of one id are serialized and
// the second compares against what the first wrote. The signed wire index follows the commit,
// best effort.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/federation/admission/attestation_gate.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/store/common/attestation_write.hpp"
#include "fenra/store/common/scrubs_text.hpp"
#include "fenra/store/common/wire_index.hpp"
#include "fenra/store/common/wire_reload.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "fenra/store/sqlite/sql/attestations.hpp"
#include "fenra/store/sqlite/sql/common.hpp"
#include "fenra/store/sqlite/wire_index.hpp"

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
  try {
    columns.original_content_hash = base::hex_decode(row.original_content_hash);
  } catch (const base::Error& error) {
    throw FederationError::invalid_argument(std::string("original_content_hash hex decode: ") +
                                            error.what());
  }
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

AttestationInsert insert_admitted(SqliteBackend& backend, const Admit& admit) {
  const records::Attestation& row = admit.row;
  const AdmittedColumns columns = admitted_columns(row);
  const std::optional<std::string> dimension = dimension_of(row);
  try {
    return backend.run_writer_task([&](Connection& writer) {
      Transaction transaction(writer);
      const base::Instant admitted_at =
          select_max_timestamp(writer, "federation_attestations", kAttestationServePosition);
      if (!insert_admitted_attestation_row(writer, row, columns, admitted_at)) {
        // Rolled back: nothing of this offer is written.
        return AttestationInsert{false, select_attestation_row_hash(writer, row.attestation_id)};
      }
      write_attestation_subject_rows(writer, row, dimension, row.tier);
      if (admit.withdraws_depth)
        upsert_withdraws_admission_depth(writer, row.attestation_id, *admit.withdraws_depth);
      transaction.commit();
      return AttestationInsert{true, std::nullopt};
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
  federation::admission::AttestationGateContext context;
  context.now = base::Instant::now();
  const AttestationWriteHooks hooks{
      .insert_admitted = [&](const Admit& admit) { return insert_admitted(*backend_, admit); },
      .repair_withdraws_depth =
          [&](const std::string& id, std::uint32_t depth) {
            backend_->write_operation("withdraws depth repair: ", [&](Connection& writer) {
              repair_withdraws_admission_depth(writer, id, depth);
            });
          },
      // Best effort after the commit; a failure is logged there and never fails the write.
      .refresh_wire_index =
          [&](const std::string& id) {
            upsert_signed_wire_index(*backend_, wire_content_hash_source(*this), "Attestation",
                                     wire_record_key({{"attestation_id", id}}));
          },
  };
  return store::put_attestation(*this, attestation.attestation, origin, context, hooks);
}

}  // namespace fenra::store::sqlite
