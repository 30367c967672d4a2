// PostgresDirectory: the post-quantum completion of hybrid-pending key records, attestations and
// revocations.
//
// A completion is a read of the pending row, the checks and the new row hash in the calling
// thread (store/common/pqc_completion.hpp), then one guarded update on a pooled client. Nothing
// holds the row between the read and the update: the update matches only while
// pqc_completed_at IS NULL, so of two completions of one row the second changes nothing and is
// reported as the concurrent completion it lost to. The key and the attestation move to the
// next serve position of their table (their feeds serve the completed row again); a revocation
// keeps its position.

#include "fenra/store/common/pqc_completion.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "directory/operation.hpp"
#include "directory/rows.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/store/common/wire_index.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"

namespace fenra::store::postgres {

namespace {

using records::FederationError;

constexpr std::string_view kGreatestKeyPosition =
    "SELECT MAX(GREATEST(admitted_at, mutated_at)) FROM fenralens.federation_keys";
constexpr std::string_view kGreatestAttestationPosition =
    "SELECT MAX(admitted_at) FROM fenralens.federation_attestations";

constexpr std::string_view kCompleteKey =
    "UPDATE fenralens.federation_keys SET pubkey_ml_dsa_65_base64 = $2, scrub_signature_pqc = $3, "
    "pqc_completed_at = $4, persist_row_hash = $5, mutated_at = $6 WHERE key_id = $1 AND "
    "pqc_completed_at IS NULL";
constexpr std::string_view kCompleteAttestation =
    "UPDATE fenralens.federation_attestations SET scrub_signature_pqc = $2, pqc_completed_at = $3, "
    "persist_row_hash = $4, admitted_at = $5 WHERE attestation_id = $1 AND pqc_completed_at IS "
    "NULL";
constexpr std::string_view kCompleteRevocation =
    "UPDATE fenralens.federation_revocations SET scrub_signature_pqc = $2, pqc_completed_at = $3, "
    "persist_row_hash = $4 WHERE revocation_id = $1 AND pqc_completed_at IS NULL";

const std::string kAttestationById = "SELECT " + std::string(kAttestationColumns) +
                                     " FROM fenralens.federation_attestations WHERE "
                                     "attestation_id = $1";
const std::string kRevocationById = "SELECT " + std::string(kRevocationColumns) +
                                    " FROM fenralens.federation_revocations WHERE revocation_id = "
                                    "$1";

template <typename Decode>
auto read_by_id(const PostgresBackend& backend, const std::string& sql, std::string_view id,
                Decode decode) -> std::optional<decltype(decode(std::declval<PgResult&>(), 0))> {
  PgPool::Client client = take_client(backend);
  const PgResult result =
      run_labelled("attach lookup", [&] { return client->exec(sql, {std::string(id)}); });
  if (result.rows() == 0) return std::nullopt;
  return decode(result, 0);
}

// The completion instant as the database keeps it (microseconds): the row hash is computed over
// the value that is actually stored.
base::Instant completion_instant() {
  base::Instant now = base::Instant::now();
  now.nanos -= now.nanos % 1000;
  return now;
}

void require_changed(std::int64_t changed, std::string_view table, std::string_view id) {
  if (changed == 0) {
    throw FederationError::conflict(std::string(table) + " row " + std::string(id) +
                                    " was concurrently completed");
  }
}

}  // namespace

void PostgresDirectory::attach_key_pqc_signature(std::string_view key_id,
                                                 std::string_view pubkey_ml_dsa_65_base64,
                                                 std::string_view scrub_signature_pqc) const {
  const std::string id(key_id);
  // The lookup's failures keep their own wording ("lookup federation_keys: ...").
  const records::KeyRecord completed =
      store::completed_key_record(*this, lookup_public_key(id), id, pubkey_ml_dsa_65_base64,
                                  scrub_signature_pqc, completion_instant());
  std::int64_t changed = 0;
  {
    PgPool::Client client = take_client(*backend_);
    PgConnection& connection = *client;
    const base::Instant mutated_at =
        next_serve_position(connection, kGreatestKeyPosition, "attach_key_pqc_signature");
    changed = run_labelled("attach_key_pqc_signature", [&] {
                return connection.exec(
                    kCompleteKey,
                    {id, std::string(pubkey_ml_dsa_65_base64), std::string(scrub_signature_pqc),
                     *completed.pqc_completed_at, completed.persist_row_hash, mutated_at});
              }).affected();
  }
  require_changed(changed, "federation_keys", id);
  upsert_key_wire_index(id);
}

void PostgresDirectory::attach_attestation_pqc_signature(
    std::string_view attestation_id, std::string_view scrub_signature_pqc) const {
  const std::string id(attestation_id);
  const records::Attestation completed = store::completed_attestation(
      read_by_id(*backend_, kAttestationById, id, decode_attestation_row), id, scrub_signature_pqc,
      completion_instant());
  std::int64_t changed = 0;
  {
    PgPool::Client client = take_client(*backend_);
    PgConnection& connection = *client;
    const base::Instant admitted_at = next_serve_position(connection, kGreatestAttestationPosition,
                                                          "attach_attestation_pqc_signature");
    changed =
        run_labelled("attach_attestation_pqc_signature", [&] {
          return connection.exec(kCompleteAttestation,
                                 {id, std::string(scrub_signature_pqc), *completed.pqc_completed_at,
                                  completed.persist_row_hash, admitted_at});
        }).affected();
  }
  require_changed(changed, "federation_attestations", id);
  upsert_signed_wire_index("Attestation", store::wire_record_key({{"attestation_id", id}}));
}

void PostgresDirectory::attach_revocation_pqc_signature(
    std::string_view revocation_id, std::string_view scrub_signature_pqc) const {
  const std::string id(revocation_id);
  const records::Revocation completed =
      store::completed_revocation(read_by_id(*backend_, kRevocationById, id, decode_revocation_row),
                                  id, scrub_signature_pqc, completion_instant());
  PgPool::Client client = take_client(*backend_);
  const std::int64_t changed =
      run_labelled("attach_revocation_pqc_signature", [&] {
        return client->exec(kCompleteRevocation,
                            {id, std::string(scrub_signature_pqc), *completed.pqc_completed_at,
                             completed.persist_row_hash});
      }).affected();
  require_changed(changed, "federation_revocations", id);
}

}  // namespace fenra::store::postgres
