// PostgresDirectory: entering the mesh.
//
// The read, the shared crossing procedure and the write are separate steps, and nothing is
// locked between them. The write is one transaction on one pooled client: the serve position is
// taken there, the row update matches only a row still at the local tier (of two concurrent
// crossings of one row the second changes nothing and reports the conflict), and the row's
// attestation_subjects rows move with it, so a failure anywhere leaves the row and its
// projections at the local tier together. The signed wire index entry is refreshed after the
// commit, once the client has gone back, best effort.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/error.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/contextual_integrity.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/mesh_crossing.hpp"
#include "fenra/store/common/directory_base.hpp"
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

constexpr std::string_view kPromoteRow =
    "UPDATE fenralens.federation_attestations SET attestation_envelope = $1, "
    "original_content_hash = $2, scrub_signature_classical = $3, scrub_signature_pqc = $4, "
    "scrub_key_id = $5, scrub_timestamp = $6, pqc_completed_at = $7, persist_row_hash = $8, "
    "tier = 'federation', promoted_at = $9, additional_scrubs = $10, admitted_at = $11 WHERE "
    "attestation_id = $12 AND tier = 'local'";

constexpr std::string_view kPromoteSubjects =
    "UPDATE fenralens.attestation_subjects SET tier = 'federation' WHERE attestation_id = $1";

constexpr std::string_view kGreatestAttestationPosition =
    "SELECT MAX(admitted_at) FROM fenralens.federation_attestations";

// The column values of the crossed row that need encoding, prepared before a client is taken.
struct CrossedColumns {
  std::string envelope_text;
  std::vector<std::uint8_t> content_hash;
  std::string additional_scrubs;
};

CrossedColumns crossed_columns(const records::Attestation& row) {
  CrossedColumns out;
  try {
    out.content_hash = decode_original_content_hash(row.original_content_hash);
  } catch (const FederationError& error) {
    throw FederationError::backend(error.detail());
  }
  out.envelope_text = encode_json(row.attestation_envelope, "attestation_envelope");
  try {
    out.additional_scrubs = store::additional_scrubs_text(row.additional_scrubs);
  } catch (const base::Error& error) {
    throw FederationError::backend(std::string("additional_scrubs serialize: ") + error.what());
  }
  return out;
}

// Both updates in one transaction; false when no local-tier row matched (nothing is written).
bool store_crossed_row(PgConnection& connection, const records::Attestation& row,
                       const CrossedColumns& columns) {
  PgTransaction transaction(connection);
  const base::Instant admitted_at = next_serve_position(
      connection, kGreatestAttestationPosition, "last federation_attestations serve position");
  const std::int64_t updated = run_labelled("enter_mesh", [&] {
    return connection
        .exec(kPromoteRow,
              {columns.envelope_text, PgParam::bytes(columns.content_hash),
               row.scrub_signature_classical, row.scrub_signature_pqc, row.scrub_key_id,
               row.scrub_timestamp, row.pqc_completed_at, row.persist_row_hash, row.promoted_at,
               columns.additional_scrubs, admitted_at, row.attestation_id})
        .affected();
  });
  if (updated == 0) return false;  // the transaction rolls back when dropped
  run_labelled("enter_mesh projection",
               [&] { connection.exec(kPromoteSubjects, {row.attestation_id}); });
  transaction.commit("enter_mesh");
  return true;
}

}  // namespace

records::MeshCrossingOutcome PostgresDirectory::enter_mesh(
    std::string_view attestation_id, const records::ContextualIntegrity& contextual_integrity,
    const records::TierPromotionCustody& custody) const {
  const MeshEntryHooks hooks{
      .store_crossed_row =
          [&](const records::Attestation& crossed) {
            // Encoded before a client is taken; the client goes back before the refresh.
            const CrossedColumns columns = crossed_columns(crossed);
            PgPool::Client client = take_client(*backend_);
            return store_crossed_row(*client, crossed, columns);
          },
      // Logged and absorbed there; never fails the crossing.
      .refresh_wire_index =
          [&](const std::string& id) {
            upsert_signed_wire_index("Attestation",
                                     store::wire_record_key({{"attestation_id", id}}));
          },
  };
  return store::enter_mesh(*this, backend_->self_key_id(), attestation_id, contextual_integrity,
                           custody, hooks);
}

}  // namespace fenra::store::postgres
