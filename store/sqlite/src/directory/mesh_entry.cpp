// SqliteDirectory: entering the mesh.
//
// The read, the shared crossing procedure and the write are separate steps; other writes may
// land between them. The write is one transaction under the writer lock: the serve position is
// taken there (so positions strictly increase), the row update matches only a row still at the
// local tier (of two concurrent crossings of one row the second changes nothing and reports the
// conflict), and the row's attestation_subjects rows move with it, so a crossed row never keeps
// local-tier projections. The signed wire index is refreshed after the commit, best effort.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/contextual_integrity.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/mesh_crossing.hpp"
#include "fenra/store/common/directory_base.hpp"
#include "directory/rewritten_row.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "fenra/store/sqlite/sql/attestations.hpp"
#include "fenra/store/sqlite/sql/common.hpp"
#include "fenra/store/sqlite/sql/key_insert.hpp"
#include "fenra/store/common/wire_reload.hpp"
#include "fenra/store/sqlite/wire_index.hpp"

namespace fenra::store::sqlite {

namespace {

using records::FederationError;

constexpr std::string_view kPromoteRow =
    "UPDATE federation_attestations SET attestation_envelope = ?1, original_content_hash = ?2, "
    "scrub_signature_classical = ?3, scrub_signature_pqc = ?4, scrub_key_id = ?5, "
    "scrub_timestamp = ?6, pqc_completed_at = ?7, persist_row_hash = ?8, tier = 'federation', "
    "promoted_at = ?9, additional_scrubs = ?10, admitted_at = ?11 WHERE attestation_id = ?12 AND "
    "tier = 'local'";

constexpr std::string_view kPromoteSubjects =
    "UPDATE attestation_subjects SET tier = 'federation' WHERE attestation_id = ?1";

// The row update and the projection update in one transaction; false when no local-tier row
// matched (nothing is then written).
bool store_crossed_row(Connection& writer, const records::Attestation& row,
                       const RewrittenRowColumns& columns) {
  Transaction transaction(writer, Transaction::Begin::kImmediate);
  const base::Instant position =
      select_max_timestamp(writer, "federation_attestations", kAttestationServePosition);
  prepare_with_parameters(writer, kPromoteRow, 12)
      .bind(1, columns.envelope_text)
      .bind_blob(2, columns.content_hash)
      .bind(3, row.scrub_signature_classical)
      .bind(4, row.scrub_signature_pqc)
      .bind(5, row.scrub_key_id)
      .bind(6, stored_instant_text(row.scrub_timestamp))
      .bind(7, optional_instant_text(row.pqc_completed_at))
      .bind(8, row.persist_row_hash)
      .bind(9, optional_instant_text(row.promoted_at))
      .bind(10, columns.additional_scrubs)
      .bind(11, stored_instant_text(position))
      .bind(12, row.attestation_id)
      .run();
  if (writer.changes() == 0) return false;
  try {
    prepare_with_parameters(writer, kPromoteSubjects, 1).bind(1, row.attestation_id).run();
  } catch (const SqliteError& error) {
    throw FederationError::backend(std::string("enter_mesh projection: ") + error.what());
  }
  transaction.commit();
  return true;
}

}  // namespace

records::MeshCrossingOutcome SqliteDirectory::enter_mesh(
    std::string_view attestation_id, const records::ContextualIntegrity& contextual_integrity,
    const records::TierPromotionCustody& custody) const {
  const MeshEntryHooks hooks{
      .store_crossed_row =
          [&](const records::Attestation& crossed) {
            const RewrittenRowColumns columns =
                rewritten_row_columns(crossed, &FederationError::backend);
            return backend_->write_operation("enter_mesh: ", [&](Connection& writer) {
              return store_crossed_row(writer, crossed, columns);
            });
          },
      // Best effort after the commit; a failure is logged there and never fails the crossing.
      .refresh_wire_index =
          [&](const std::string& id) {
            upsert_signed_wire_index(*backend_, wire_content_hash_source(*this), "Attestation",
                                     wire_record_key({{"attestation_id", id}}));
          },
  };
  return store::enter_mesh(*this, backend_->self_key_id(), attestation_id, contextual_integrity,
                           custody, hooks);
}

}  // namespace fenra::store::sqlite
