// PostgresDirectory: the post-quantum completion of hybrid-pending rows and the batches the
// sweep completes them from.
//
// A completion reads the pending row, applies the shared checks and computes the new row hash
// (store/common/pqc_completion.hpp), then runs one guarded update that matches only while
// pqc_completed_at is NULL: of two completions of one row the second changes nothing and is
// reported as the concurrent completion it lost to. Key and attestation completions move the
// row's serve position forward (mutated_at, admitted_at) so that the sync feeds serve the
// completed row again; a revocation keeps its position.

#include "fenra/store/common/pqc_completion.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "directory/operation.hpp"
#include "directory/rows.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/hybrid_pending_row.hpp"
#include "fenra/records/revocation.hpp"
#include "fenra/store/common/wire_index.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"

namespace fenra::store::postgres {

namespace {

// The three batch queries select identifier, envelope and classical signature in that order,
// because pending_rows reads the columns by position 0, 1 and 2. The oldest rows come first, and
// ties on valid_from fall back to key_id under the C collation, which compares bytes, so the order
// does not depend on the database locale.
constexpr std::string_view kPendingKeys =
    "SELECT key_id, registration_envelope, scrub_signature_classical FROM "
    "fenralens.federation_keys WHERE pqc_completed_at IS NULL ORDER BY valid_from ASC, key_id "
    "COLLATE \"C\" ASC LIMIT $1";
// Unlike the key query, this one also requires scrub_signature_pqc to be NULL, matching the WHERE
// clause of kCompleteAttestation. A row that has a post-quantum signature but no completion
// instant is therefore not listed, since the guarded update would not change it.
constexpr std::string_view kPendingAttestations =
    "SELECT attestation_id, attestation_envelope, scrub_signature_classical FROM "
    "fenralens.federation_attestations WHERE pqc_completed_at IS NULL AND scrub_signature_pqc IS "
    "NULL ORDER BY asserted_at ASC, "
    "attestation_id COLLATE \"C\" ASC LIMIT $1";
constexpr std::string_view kPendingRevocations =
    "SELECT revocation_id, revocation_envelope, scrub_signature_classical FROM "
    "fenralens.federation_revocations WHERE pqc_completed_at IS NULL AND scrub_signature_pqc IS "
    "NULL ORDER BY revoked_at ASC, "
    "revocation_id COLLATE \"C\" ASC LIMIT $1";

// GREATEST in PostgreSQL skips NULL arguments, so a key with an admitted_at but no mutated_at
// counts at its admission. Over an empty table MAX still yields one row, holding NULL.
constexpr std::string_view kGreatestKeyPosition =
    "SELECT MAX(GREATEST(admitted_at, mutated_at)) FROM fenralens.federation_keys";
constexpr std::string_view kGreatestAttestationPosition =
    "SELECT MAX(admitted_at) FROM fenralens.federation_attestations";

// Public key, signature, completion instant, row hash and position change in one statement, so no
// reader sees the new signature beside the hash of the pending row. Moving mutated_at leaves the
// admission instant intact and still raises the maximum that kGreatestKeyPosition reads.
constexpr std::string_view kCompleteKey =
    "UPDATE fenralens.federation_keys SET pubkey_ml_dsa_65_base64 = $2, scrub_signature_pqc = $3, "
    "pqc_completed_at = $4, persist_row_hash = $5, mutated_at = $6 WHERE key_id = $1 AND "
    "pqc_completed_at IS NULL";
// The position of an attestation is admitted_at itself, so completion overwrites it. The second
// NULL test keeps a post-quantum signature that is already stored from being replaced, even where
// the completion instant is absent.
constexpr std::string_view kCompleteAttestation =
    "UPDATE fenralens.federation_attestations SET scrub_signature_pqc = $2, pqc_completed_at = "
    "$3, persist_row_hash = $4, admitted_at = $5 WHERE attestation_id = $1 AND pqc_completed_at "
    "IS NULL AND scrub_signature_pqc IS NULL";
constexpr std::string_view kCompleteRevocation =
    "UPDATE fenralens.federation_revocations SET scrub_signature_pqc = $2, pqc_completed_at = $3, "
    "persist_row_hash = $4 WHERE revocation_id = $1 AND pqc_completed_at IS NULL AND "
    "scrub_signature_pqc IS NULL";

const std::string kRevocationById = "SELECT " + std::string(kRevocationColumns) +
                                    " FROM fenralens.federation_revocations WHERE "
                                    "revocation_id = $1";

// A negative limit reads every pending row, as the SQLite store's does (LIMIT NULL).
std::vector<records::HybridPendingRow> pending_rows(const PostgresBackend& backend,
                                                    std::string_view label, std::string_view sql,
                                                    std::string_view envelope_column,
                                                    std::int64_t limit) {
  PgPool::Client client = take_client(backend);
  // An empty optional is bound as SQL NULL. A limit of -1 thus returns every match, 50 returns at
  // most 50, and 0 stays 0 and returns none.
  const std::optional<std::int64_t> bound =
      limit < 0 ? std::nullopt : std::optional<std::int64_t>(limit);
  const PgResult result = run_labelled(label, [&] { return client->exec(sql, {bound}); });
  std::vector<StoredPendingRow> rows;
  rows.reserve(static_cast<std::size_t>(result.rows()));
  for (int row = 0; row < result.rows(); ++row) {
    rows.push_back({result.text(row, 0), result.text(row, 1), result.text(row, 2)});
  }
  return parsed_pending_rows(std::move(rows), envelope_column);
}

}  // namespace

void PostgresDirectory::attach_key_pqc_signature(std::string_view key_id,
                                                 std::string_view pubkey_ml_dsa_65_base64,
                                                 std::string_view scrub_signature_pqc) const {
  // Runs before a client is taken below, so what it reads through this directory does not need a
  // second pooled client while this call holds one.
  const records::KeyRecord completed = completed_key_row(*this, key_id, pubkey_ml_dsa_65_base64,
                                                         scrub_signature_pqc, base::Instant::now());
  {
    PgPool::Client client = take_client(*backend_);
    // Derived from the greatest position in the whole table, not from this row's own, because the
    // row has to land beyond positions that peers may already have paged past.
    const base::Instant position =
        next_serve_position(*client, kGreatestKeyPosition, "last serve position");
    const std::int64_t changed =
        run_labelled("attach_key_pqc_signature", [&] {
          // The instant and the hash both come from the completed row. The hash was computed over
          // that row, so binding a fresh clock reading here would store a hash that does not match
          // its own row.
          return client->exec(kCompleteKey,
                              {key_id, pubkey_ml_dsa_65_base64, scrub_signature_pqc,
                               *completed.pqc_completed_at, completed.persist_row_hash, position});
        }).affected();
    // Zero affected rows means the guard stopped matching after the row was read. Leaving here
    // also skips the index step, so only the call that changed the row refreshes its entry.
    if (changed == 0) throw_concurrently_completed("federation_keys");
  }
  // Placed after the block so that the client taken for the update has already gone out of scope.
  upsert_key_wire_index(key_id);
}

void PostgresDirectory::attach_attestation_pqc_signature(
    std::string_view attestation_id, std::string_view scrub_signature_pqc) const {
  // The read and the update are separate steps with no lock between them. A completion that lands
  // in the gap is caught by the guard in kCompleteAttestation, not here.
  const records::Attestation completed = completed_attestation_row(
      get_attestation(attestation_id), attestation_id, scrub_signature_pqc, base::Instant::now());
  {
    PgPool::Client client = take_client(*backend_);
    const base::Instant position = next_serve_position(
        *client, kGreatestAttestationPosition, "last federation_attestations serve position");
    const std::int64_t changed =
        run_labelled("attach_attestation_pqc_signature", [&] {
          return client->exec(kCompleteAttestation,
                              {attestation_id, scrub_signature_pqc, *completed.pqc_completed_at,
                               completed.persist_row_hash, position});
        }).affected();
    if (changed == 0) throw_concurrently_completed("federation_attestations");
  }
  upsert_signed_wire_index("Attestation",
                           wire_record_key({{"attestation_id", std::string(attestation_id)}}));
}

void PostgresDirectory::attach_revocation_pqc_signature(
    std::string_view revocation_id, std::string_view scrub_signature_pqc) const {
  // One client serves both the lookup and the update, as no other directory method is called in
  // between.
  PgPool::Client client = take_client(*backend_);
  std::optional<records::Revocation> stored;
  const PgResult found =
      run_labelled("attach lookup", [&] { return client->exec(kRevocationById, {revocation_id}); });
  // When no row has this id, the optional stays empty and is handed on as such, leaving the
  // outcome to the shared completion step.
  if (found.rows() > 0) stored = decode_revocation_row(found, 0);
  const records::Revocation completed = completed_revocation_row(
      std::move(stored), revocation_id, scrub_signature_pqc, base::Instant::now());
  const std::int64_t changed =
      run_labelled("attach_revocation_pqc_signature", [&] {
        return client->exec(kCompleteRevocation,
                            {revocation_id, scrub_signature_pqc, *completed.pqc_completed_at,
                             completed.persist_row_hash});
      }).affected();
  if (changed == 0) throw_concurrently_completed("federation_revocations");
}

std::vector<records::HybridPendingRow> PostgresDirectory::list_hybrid_pending_keys(
    std::int64_t limit) const {
  return pending_rows(*backend_, "list_hybrid_pending_keys", kPendingKeys, "registration_envelope",
                      limit);
}

std::vector<records::HybridPendingRow> PostgresDirectory::list_hybrid_pending_attestations(
    std::int64_t limit) const {
  return pending_rows(*backend_, "list_hybrid_pending_attestations", kPendingAttestations,
                      "attestation_envelope", limit);
}

std::vector<records::HybridPendingRow> PostgresDirectory::list_hybrid_pending_revocations(
    std::int64_t limit) const {
  return pending_rows(*backend_, "list_hybrid_pending_revocations", kPendingRevocations,
                      "revocation_envelope", limit);
}

}  // namespace fenra::store::postgres
