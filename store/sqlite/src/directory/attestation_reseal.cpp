// SqliteDirectory: the re-seal of a stored attestation. The read and the shared re-seal rule run
// first, on readers, with no lock held; the write is one transaction on the writer under its
// mutex: the serve position is taken there (a consumer whose cursor passed the row is served it
// again), the row's seal and instants are rewritten and its subject rows take the new
// asserted_at. A row deleted in between changes nothing and answers false. The signed wire index
// entry is refreshed after the commit, best effort.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/store/common/attestation_reseal.hpp"
#include "fenra/store/common/scrubs_text.hpp"
#include "fenra/store/common/wire_reload.hpp"
#include "directory/rewritten_row.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "fenra/store/sqlite/sql/attestations.hpp"
#include "fenra/store/sqlite/sql/common.hpp"
#include "fenra/store/sqlite/wire_index.hpp"

namespace fenra::store::sqlite {

namespace {

using records::FederationError;

constexpr std::string_view kResealRow =
    "UPDATE federation_attestations SET attestation_envelope = ?2, original_content_hash = ?3, "
    "scrub_signature_classical = ?4, scrub_signature_pqc = ?5, scrub_key_id = ?6, "
    "scrub_timestamp = ?7, pqc_completed_at = ?8, additional_scrubs = ?9, asserted_at = ?10, "
    "expires_at = ?11, persist_row_hash = ?12, admitted_at = ?13 WHERE attestation_id = ?1";
constexpr std::string_view kResealSubjects =
    "UPDATE attestation_subjects SET asserted_at = ?2 WHERE attestation_id = ?1";

bool write_resealed_row(Connection& writer, const records::Attestation& row,
                        const RewrittenRowColumns& columns) {
  Transaction transaction(writer, Transaction::Begin::kImmediate);
  const base::Instant position =
      select_max_timestamp(writer, "federation_attestations", kAttestationServePosition);
  const std::string asserted_at = stored_instant_text(row.asserted_at);
  prepare_with_parameters(writer, kResealRow, 13)
      .bind(1, row.attestation_id)
      .bind(2, columns.envelope_text)
      .bind_blob(3, columns.content_hash)
      .bind(4, row.scrub_signature_classical)
      .bind(5, row.scrub_signature_pqc)
      .bind(6, row.scrub_key_id)
      .bind(7, stored_instant_text(row.scrub_timestamp))
      .bind(8, optional_instant_text(row.pqc_completed_at))
      .bind(9, columns.additional_scrubs)
      .bind(10, asserted_at)
      .bind(11, optional_instant_text(row.expires_at))
      .bind(12, row.persist_row_hash)
      .bind(13, stored_instant_text(position))
      .run();
  if (writer.changes() == 0) return false;
  prepare_with_parameters(writer, kResealSubjects, 2)
      .bind(1, row.attestation_id)
      .bind(2, asserted_at)
      .run();
  transaction.commit();
  return true;
}

}  // namespace

bool SqliteDirectory::reseal_attestation_v31(const records::Attestation& attestation) const {
  const AttestationResealHooks hooks{
      .write_resealed =
          [&](const records::Attestation& resealed) {
            const RewrittenRowColumns columns =
                rewritten_row_columns(resealed, &FederationError::invalid_argument);
            return backend_->write_operation("reseal_attestation_v31: ", [&](Connection& writer) {
              return write_resealed_row(writer, resealed, columns);
            });
          },
      // Best effort after the commit; a failure is logged there and never fails the re-seal.
      .refresh_wire_index =
          [&](const std::string& id) {
            upsert_signed_wire_index(*backend_, wire_content_hash_source(*this), "Attestation",
                                     wire_record_key({{"attestation_id", id}}));
          },
  };
  return store::reseal_attestation(*this, attestation, base::Instant::now(), hooks);
}

}  // namespace fenra::store::sqlite
