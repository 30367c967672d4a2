// PostgresDirectory: storing a signed attestation once the admission gate has let it through.
//
// The gate runs first and alone: its directory reads each take (and give back) a pooled client
// of their own, so the write never holds a client while the gate waits for another. Then one
// client carries the write: the serve position is read, and one transaction inserts the row,
// its withdrawal depth row and its subject rows, or nothing at all. The unique key on
// attestation_id decides between concurrent writers of one id: the loser's insert changes no
// row (ON CONFLICT DO NOTHING waits for the winner's commit), and the held row's hash then says
// whether the offer was the same row (already held) or a different one (the conflict). The
// signed wire index entry of a new federation-tier row is written after the client has gone
// back, best effort, like every other refresh of that index.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "blob/blob_rows.hpp"
#include "directory/consent_projection.hpp"
#include "directory/rendition_projection.hpp"
#include "directory/operation.hpp"
#include "directory/rows.hpp"
#include "directory/single_rows.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/error.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/federation/admission/attestation_gate.hpp"
#include "fenra/federation/rules/local_attestation_gate.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/outcomes.hpp"
#include "fenra/store/common/attestation_write.hpp"
#include "fenra/store/common/content_hash_hex.hpp"
#include "fenra/store/common/scrubs_text.hpp"
#include "fenra/store/common/wire_index.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"
#include "fenra/store/postgres/pg.hpp"

namespace fenra::store::postgres {

namespace {

namespace json = base::json;
namespace admission = federation::admission;
using records::AttestationOutcome;
using records::FederationError;

constexpr std::string_view kGreatestAttestationPosition =
    "SELECT MAX(admitted_at) FROM fenralens.federation_attestations";
constexpr std::string_view kInsertAttestation =
    "INSERT INTO fenralens.federation_attestations (attestation_id, attesting_key_id, "
    "attested_key_id, attestation_type, weight, asserted_at, expires_at, attestation_envelope, "
    "original_content_hash, scrub_signature_classical, scrub_signature_pqc, scrub_key_id, "
    "scrub_timestamp, pqc_completed_at, persist_row_hash, subject_key_ids, "
    "withdraws_admission_rule, cohort_scope, tier, promoted_at, additional_scrubs, admitted_at) "
    "VALUES ($1, $2, $3, $4, $5::float8::numeric, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, "
    "$16, $17, $18, $19, $20, $21, $22) ON CONFLICT (attestation_id) DO NOTHING";
constexpr std::string_view kUpsertDepth =
    "INSERT INTO fenralens.federation_withdraws_admission_depths (attestation_id, depth) VALUES "
    "($1, $2) ON CONFLICT (attestation_id) DO UPDATE SET depth = EXCLUDED.depth";
// Writes a depth row only for a stored row that has none.
constexpr std::string_view kRepairDepth =
    "INSERT INTO fenralens.federation_withdraws_admission_depths (attestation_id, depth) SELECT "
    "attestation_id, $2 FROM fenralens.federation_attestations WHERE attestation_id = $1 ON "
    "CONFLICT (attestation_id) DO NOTHING";
constexpr std::string_view kProjectSubject =
    "INSERT INTO fenralens.attestation_subjects (subject_key_id, dimension, asserted_at, "
    "attestation_id, tier, cohort_scope) VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT "
    "(subject_key_id, attestation_id) DO UPDATE SET dimension = EXCLUDED.dimension, asserted_at "
    "= EXCLUDED.asserted_at, tier = EXCLUDED.tier, cohort_scope = EXCLUDED.cohort_scope";
constexpr std::string_view kHeldRowHash =
    "SELECT persist_row_hash FROM fenralens.federation_attestations WHERE attestation_id = $1";

// SQLSTATE of a foreign-key violation.
constexpr std::string_view kForeignKeyViolation = "23503";

// The column values of the admitted row that need encoding, prepared before a client is taken.
struct AdmittedColumns {
  std::string envelope_text;
  std::vector<std::uint8_t> content_hash;
  std::string subject_key_ids;
  std::string additional_scrubs;
  // The envelope's `dimension` when it is a string; the subject rows carry it.
  std::optional<std::string> dimension;
};

AdmittedColumns admitted_columns(const records::Attestation& row) {
  AdmittedColumns out;
  out.content_hash = decode_original_content_hash(row.original_content_hash);
  out.envelope_text = encode_json(row.attestation_envelope, "attestation_envelope");
  json::Array subjects;
  subjects.reserve(row.subject_key_ids.size());
  for (const std::string& subject : row.subject_key_ids) subjects.emplace_back(subject);
  out.subject_key_ids = encode_json(json::Value(std::move(subjects)), "subject_key_ids");
  try {
    out.additional_scrubs = store::additional_scrubs_text(row.additional_scrubs);
  } catch (const base::Error& error) {
    throw FederationError::backend(std::string("additional_scrubs serialize: ") + error.what());
  }
  if (row.attestation_envelope.is_object()) {
    const json::Value* dimension = row.attestation_envelope.find("dimension");
    if (dimension != nullptr && dimension->is_string()) out.dimension = dimension->as_string();
  }
  return out;
}

std::optional<std::int64_t> optional_rule(const std::optional<std::uint8_t>& rule) {
  if (!rule) return std::nullopt;
  return static_cast<std::int64_t>(*rule);
}

// The insert transaction: true when the row was written with its depth row and subject rows,
// false when its attestation_id was already stored (nothing is written then).
bool insert_admitted(PgConnection& connection, const admission::attestation_admission::Admit& admit,
                     const AdmittedColumns& columns) {
  const records::Attestation& row = admit.row;
  const base::Instant admitted_at = next_serve_position(
      connection, kGreatestAttestationPosition, "last federation_attestations serve position");
  PgTransaction transaction(connection, "attestation transaction");
  const std::vector<PgParam> params = {
      row.attestation_id,
      row.attesting_key_id,
      row.attested_key_id,
      row.attestation_type,
      row.weight,
      row.asserted_at,
      row.expires_at,
      columns.envelope_text,
      PgParam::bytes(columns.content_hash),
      row.scrub_signature_classical,
      row.scrub_signature_pqc,
      row.scrub_key_id,
      row.scrub_timestamp,
      row.pqc_completed_at,
      row.persist_row_hash,
      columns.subject_key_ids,
      optional_rule(row.withdraws_admission_rule),
      row.cohort_scope,
      row.tier,
      row.promoted_at,
      columns.additional_scrubs,
      admitted_at,
  };
  std::int64_t inserted = 0;
  try {
    inserted = connection.exec(kInsertAttestation, params).affected();
  } catch (const PgError& error) {
    if (error.sqlstate() == kForeignKeyViolation) {
      throw FederationError::invalid_argument(
          std::string("FK constraint violated on insert attestation: ") + error.what());
    }
    throw FederationError::backend(std::string("insert attestation: ") + error.what());
  }
  if (inserted == 0) {
    transaction.commit("attestation commit");
    return false;
  }
  if (admit.withdraws_depth) {
    run_labelled("withdraws admission depth", [&] {
      connection.exec(kUpsertDepth,
                      {row.attestation_id, static_cast<std::int64_t>(*admit.withdraws_depth)});
    });
  }
  // The subject rows carry the row's own tier, so a local-tier row admitted here stays out of
  // the federation's subject reads until it enters the mesh (which moves them with it).
  for (const std::string& subject : federation::rules::attestation_subject_keys(row)) {
    run_labelled("put_attestation projection", [&] {
      connection.exec(kProjectSubject, {subject, columns.dimension, row.asserted_at,
                                        row.attestation_id, row.tier, row.cohort_scope});
    });
  }
  project_consent_peer_set(connection, row);
  record_blob_rendition(connection, row);
  transaction.commit("attestation commit");
  return true;
}

// The persist_row_hash stored under an id the insert found occupied; none when no row is there.
std::optional<std::string> held_row_hash(PgConnection& connection, const std::string& id) {
  const PgResult held =
      run_labelled("re-read attestation", [&] { return connection.exec(kHeldRowHash, {id}); });
  return read_attestation_row_hash(held);
}

}  // namespace

AttestationOutcome PostgresDirectory::put_attestation_with_origin(
    const records::SignedAttestation& attestation,
    const federation::AttestationWriteOrigin& origin) const {
  const AttestationWriteHooks hooks{
      .insert_admitted =
          [&](const admission::attestation_admission::Admit& admit) {
            const AdmittedColumns columns = admitted_columns(admit.row);
            PgPool::Client client = take_client(*backend_);
            if (insert_admitted(*client, admit, columns)) return AttestationInsert{true, {}};
            return AttestationInsert{false, held_row_hash(*client, admit.row.attestation_id)};
          },
      .repair_withdraws_depth =
          [&](const std::string& attestation_id, std::uint32_t depth) {
            PgPool::Client client = take_client(*backend_);
            run_labelled("withdraws depth repair", [&] {
              client->exec(kRepairDepth, {attestation_id, static_cast<std::int64_t>(depth)});
            });
          },
      // The reload behind the entry takes a client of its own: the write's has gone back.
      .refresh_wire_index =
          [&](const std::string& attestation_id) {
            upsert_signed_wire_index("Attestation",
                                     store::wire_record_key({{"attestation_id", attestation_id}}));
          },
  };
  // The installed trust gate is read once and held for the whole write.
  const std::shared_ptr<const federation::AdmissionGate> gate = backend_->admission_gate();
  admission::AttestationGateContext context;
  context.budgets = &backend_->peer_write_quota();
  context.trust_gate = gate.get();
  context.self_key_id = backend_->self_key_id();
  context.held_blob_scope = [backend = backend_](const federation::BlobHash& sha256) {
    return blob::held_blob_cohort_scope(*backend, sha256);
  };
  return store::put_attestation(*this, attestation.attestation, origin, context, hooks);
}

}  // namespace fenra::store::postgres
