// PostgresDirectory: the re-seal of a stored attestation. The read and the shared re-seal rule
// run first, and nothing is locked between them and the write. The write is one transaction on
// one pooled client: the serve position is taken there (a consumer whose cursor passed the row
// is served it again), the row's seal and instants are rewritten and its subject rows take the
// new asserted_at, so a failure leaves both as they were. A row deleted in between changes
// nothing and answers false. The signed wire index entry is refreshed after the commit, once
// the client has gone back, best effort.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/error.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/store/common/attestation_reseal.hpp"
#include "fenra/store/common/content_hash_hex.hpp"
#include "directory/operation.hpp"
#include "directory/rows.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"
#include "fenra/store/postgres/pg.hpp"
#include "fenra/store/common/scrubs_text.hpp"
#include "fenra/store/common/wire_index.hpp"

namespace fenra::store::postgres {

namespace {

using records::FederationError;

constexpr std::string_view kResealRow =
    "UPDATE fenralens.federation_attestations SET attestation_envelope = $2, "
    "original_content_hash = $3, scrub_signature_classical = $4, scrub_signature_pqc = $5, "
    "scrub_key_id = $6, scrub_timestamp = $7, pqc_completed_at = $8, additional_scrubs = $9, "
    "asserted_at = $10, expires_at = $11, persist_row_hash = $12, admitted_at = $13 WHERE "
    "attestation_id = $1";

constexpr std::string_view kResealSubjects =
    "UPDATE fenralens.attestation_subjects SET asserted_at = $2 WHERE attestation_id = $1";

constexpr std::string_view kGreatestAttestationPosition =
    "SELECT MAX(admitted_at) FROM fenralens.federation_attestations";

// The column values that need encoding, prepared before a client is taken.
struct ResealColumns {
  std::string envelope_text;
  std::vector<std::uint8_t> content_hash;
  std::string additional_scrubs;
};

ResealColumns reseal_columns(const records::Attestation& row) {
  ResealColumns out;
  out.content_hash = decode_original_content_hash(row.original_content_hash);
  out.envelope_text = encode_json(row.attestation_envelope, "attestation_envelope");
  try {
    out.additional_scrubs = store::additional_scrubs_text(row.additional_scrubs);
  } catch (const base::Error& error) {
    throw FederationError::backend(std::string("scrubs serialize: ") + error.what());
  }
  return out;
}

bool write_resealed_row(PgConnection& connection, const records::Attestation& row,
                        const ResealColumns& columns) {
  PgTransaction transaction(connection);
  const base::Instant admitted_at = next_serve_position(
      connection, kGreatestAttestationPosition, "last federation_attestations serve position");
  const std::int64_t updated = run_labelled("reseal_attestation_v31", [&] {
    return connection
        .exec(kResealRow,
              {row.attestation_id, columns.envelope_text, PgParam::bytes(columns.content_hash),
               row.scrub_signature_classical, row.scrub_signature_pqc, row.scrub_key_id,
               row.scrub_timestamp, row.pqc_completed_at, columns.additional_scrubs,
               row.asserted_at, row.expires_at, row.persist_row_hash, admitted_at})
        .affected();
  });
  if (updated == 0) return false;  // the transaction rolls back when dropped
  run_labelled("reseal_attestation_v31 projection",
               [&] { connection.exec(kResealSubjects, {row.attestation_id, row.asserted_at}); });
  transaction.commit("reseal_attestation_v31");
  return true;
}

}  // namespace

bool PostgresDirectory::reseal_attestation_v31(const records::Attestation& attestation) const {
  const AttestationResealHooks hooks{
      .write_resealed =
          [&](const records::Attestation& resealed) {
            const ResealColumns columns = reseal_columns(resealed);
            PgPool::Client client = take_client(*backend_);
            return write_resealed_row(*client, resealed, columns);
          },
      // Logged and absorbed there; never fails the re-seal.
      .refresh_wire_index =
          [&](const std::string& id) {
            upsert_signed_wire_index("Attestation",
                                     store::wire_record_key({{"attestation_id", id}}));
          },
  };
  return store::reseal_attestation(*this, attestation, base::Instant::now(), hooks);
}

}  // namespace fenra::store::postgres
