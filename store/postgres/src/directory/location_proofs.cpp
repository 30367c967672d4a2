// PostgresDirectory: the signed location proof write. Settlement and admission run on the
// calling thread; then one pooled client reads the serve position and runs the plain insert, two
// statements outside a transaction (two concurrent puts may share a position; the feed breaks
// ties by key). A proof is append-only per (subject_key_id, asserted_at): a second one under
// that key is refused by the primary key and the first is kept; an unknown subject is refused by
// the foreign key.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "directory/insert_error.hpp"
#include "directory/operation.hpp"
#include "fenra/records/location_proof.hpp"
#include "fenra/store/common/location_proof_write.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"
#include "fenra/store/postgres/pg.hpp"

namespace fenra::store::postgres {

namespace {

constexpr std::string_view kGreatestProof =
    "SELECT MAX(admitted_at) FROM fenralens.federation_location_proofs";
constexpr std::string_view kInsertProof =
    "INSERT INTO fenralens.federation_location_proofs (subject_key_id, cell_id, cell_resolution, "
    "asserted_at, valid_until, attestation_evidence, withdrawn_at, persist_row_hash, "
    "authority_key_id, scrub_signature_classical, scrub_signature_pqc, admitted_at) VALUES ($1, "
    "$2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12)";

}  // namespace

void PostgresDirectory::put_location_proof(const records::SignedLocationProof& proof) const {
  const std::optional<records::LocationProof> admitted =
      admit_offered_location_proof(*this, proof, base::Instant::now());
  if (!admitted) return;
  const records::LocationProof& row = *admitted;
  const PgParam evidence =
      row.attestation_evidence
          ? PgParam::bytes(std::span<const std::uint8_t>(*row.attestation_evidence))
          : PgParam(std::nullopt);
  {
    PgPool::Client client = take_client(*backend_);
    PgConnection& connection = *client;
    const base::Instant admitted_at = next_serve_position(
        connection, kGreatestProof, "last federation_location_proofs serve position");
    try {
      connection.exec(kInsertProof,
                      {row.subject_key_id, row.cell_id, static_cast<int>(row.cell_resolution),
                       row.asserted_at, row.valid_until, evidence, row.withdrawn_at,
                       row.persist_row_hash, proof.authority_key_id,
                       proof.scrub_signature_classical, proof.scrub_signature_pqc, admitted_at});
    } catch (const PgError& error) {
      map_insert_error(kLocationProofLabel, error);
    }
  }
  // Best effort: the index logs and absorbs its own failures.
  upsert_signed_wire_index("LocationProof", location_proof_record_key(row));
}

}  // namespace fenra::store::postgres
