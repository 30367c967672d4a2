// SqliteDirectory: the signed location proof write. Settlement and admission run on the calling
// thread; the write is one closure on the writer, which holds the connection across the serve
// position read and the plain insert, so positions strictly increase. A proof is append-only
// per (subject_key_id, asserted_at): a second one under that key is refused by the primary key
// and the first is kept; an unknown subject is refused by the foreign key.

#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "directory/insert_error.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/location_proof.hpp"
#include "fenra/store/common/location_proof_write.hpp"
#include "fenra/store/common/stored_instant.hpp"
#include "fenra/store/common/wire_reload.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "fenra/store/sqlite/sql/common.hpp"
#include "fenra/store/sqlite/wire_index.hpp"

namespace fenra::store::sqlite {

namespace {

constexpr std::string_view kInsertProof =
    "INSERT INTO federation_location_proofs (subject_key_id, cell_id, cell_resolution, "
    "asserted_at, valid_until, attestation_evidence, withdrawn_at, persist_row_hash, "
    "authority_key_id, scrub_signature_classical, scrub_signature_pqc, admitted_at) VALUES (?1, "
    "?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)";

std::optional<std::string> optional_instant_text(const std::optional<base::Instant>& instant) {
  if (!instant) return std::nullopt;
  return stored_instant_text(*instant);
}

}  // namespace

void SqliteDirectory::put_location_proof(const records::SignedLocationProof& proof) const {
  const std::optional<records::LocationProof> admitted =
      admit_offered_location_proof(*this, proof, base::Instant::now());
  if (!admitted) return;
  const records::LocationProof& row = *admitted;
  const std::string asserted_at = stored_instant_text(row.asserted_at);
  const std::optional<std::string> valid_until = optional_instant_text(row.valid_until);
  const std::optional<std::string> withdrawn_at = optional_instant_text(row.withdrawn_at);
  try {
    backend_->run_writer_task([&](Connection& writer) {
      const base::Instant admitted_at = select_max_timestamp(
          writer, "federation_location_proofs", "COALESCE(admitted_at, asserted_at)");
      Statement insert = prepare_with_parameters(writer, kInsertProof, 12);
      insert.bind_all(row.subject_key_id, row.cell_id,
                      static_cast<std::int64_t>(row.cell_resolution), asserted_at, valid_until);
      if (row.attestation_evidence) {
        insert.bind_blob(6, std::span<const std::uint8_t>(*row.attestation_evidence));
      } else {
        insert.bind(6, std::nullopt);
      }
      insert.bind(7, withdrawn_at)
          .bind(8, row.persist_row_hash)
          .bind(9, proof.authority_key_id)
          .bind(10, proof.scrub_signature_classical)
          .bind(11, proof.scrub_signature_pqc)
          .bind(12, stored_instant_text(admitted_at));
      insert.run();
    });
  } catch (const records::FederationError&) {
    throw;
  } catch (const std::exception& e) {
    map_insert_error(kLocationProofLabel, e);
  }
  // Best effort after the commit: the index logs and absorbs its own failures.
  upsert_signed_wire_index(*backend_, wire_content_hash_source(*this), "LocationProof",
                           location_proof_record_key(row));
}

}  // namespace fenra::store::sqlite
