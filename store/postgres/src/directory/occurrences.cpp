// PostgresDirectory: identity occurrences and their revocations. The trusted-local occurrence
// write keeps one current row per (identity, occurrence) pair and appends every admitted
// assertion to the history in the same statement; the trusted-local revocation write inserts
// one revocation per pair and retires the occurrence's unsigned Reticulum route. The reads list
// current rows by identity or by occurrence, the signed ones, the history and the revocations.
//
// Every check and encoding runs before a client is taken, so a refusal writes nothing. Each
// statement runs on one pooled client outside any explicit transaction unless noted.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "directory/insert_error.hpp"
#include "directory/occurrence_rows.hpp"
#include "directory/operation.hpp"
#include "directory/rows.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/identity_occurrence_revocation.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/identity_occurrence_history.hpp"
#include "fenra/records/row_hash.hpp"
#include "fenra/store/common/occurrence_write.hpp"
#include "fenra/store/common/stored_texts.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"

namespace fenra::store::postgres {

namespace {

using records::FederationError;

// Shared by every read of the current-row table. The row decoders look columns up by name, so the
// order here is free, but a column that a decoder reads must stay in this list or decoding fails.
constexpr std::string_view kOccurrenceColumns =
    "identity_key_id, occurrence_key_id, device_class, hardware_attestation, asserted_at, "
    "valid_until, persist_row_hash, pubkey_x25519_base64, pubkey_ml_kem_768_base64, "
    "transport_binding";

// The history row (trusted-local: attesting key the empty text) lands whatever happens to the
// current row; a stored signed current row is never touched by a trusted-local write.
constexpr std::string_view kPutLocalOccurrence =
    "WITH hist AS (INSERT INTO fenralens.federation_identity_occurrence_history "
    "(identity_key_id, occurrence_key_id, asserted_at, valid_until, attesting_key_id) VALUES ($1, "
    "$2, $5, $6, '') ON CONFLICT DO NOTHING) INSERT INTO fenralens.federation_identity_occurrences "
    "(identity_key_id, occurrence_key_id, device_class, hardware_attestation, asserted_at, "
    "valid_until, persist_row_hash, pubkey_x25519_base64, pubkey_ml_kem_768_base64, "
    "transport_binding, admitted_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11) ON "
    "CONFLICT (identity_key_id, occurrence_key_id) DO UPDATE SET device_class = "
    "EXCLUDED.device_class, hardware_attestation = EXCLUDED.hardware_attestation, asserted_at = "
    "EXCLUDED.asserted_at, valid_until = EXCLUDED.valid_until, persist_row_hash = "
    "EXCLUDED.persist_row_hash, pubkey_x25519_base64 = EXCLUDED.pubkey_x25519_base64, "
    "pubkey_ml_kem_768_base64 = EXCLUDED.pubkey_ml_kem_768_base64, transport_binding = "
    "EXCLUDED.transport_binding, admitted_at = EXCLUDED.admitted_at WHERE "
    "fenralens.federation_identity_occurrences.signature IS NULL";

// History and current row in one statement, so both land or neither does; the count says
// whether the current row was inserted or replaced (only a strictly later asserted_at replaces).
constexpr std::string_view kPutSignedOccurrence =
    "WITH hist AS (INSERT INTO fenralens.federation_identity_occurrence_history "
    "(identity_key_id, occurrence_key_id, asserted_at, valid_until, attesting_key_id, "
    "signed_envelope, signature) VALUES ($1, $2, $5, $6, $10, $11, $12) ON CONFLICT DO NOTHING), "
    "up AS (INSERT INTO fenralens.federation_identity_occurrences (identity_key_id, "
    "occurrence_key_id, device_class, hardware_attestation, asserted_at, valid_until, "
    "persist_row_hash, pubkey_x25519_base64, pubkey_ml_kem_768_base64, attesting_key_id, "
    "signed_envelope, signature, transport_binding, admitted_at) VALUES ($1, $2, $3, $4, $5, $6, "
    "$7, $8, $9, $10, $11, $12, $13, $14) ON CONFLICT (identity_key_id, occurrence_key_id) DO "
    "UPDATE SET device_class = EXCLUDED.device_class, hardware_attestation = "
    "EXCLUDED.hardware_attestation, asserted_at = EXCLUDED.asserted_at, valid_until = "
    "EXCLUDED.valid_until, persist_row_hash = EXCLUDED.persist_row_hash, pubkey_x25519_base64 = "
    "EXCLUDED.pubkey_x25519_base64, pubkey_ml_kem_768_base64 = "
    "EXCLUDED.pubkey_ml_kem_768_base64, attesting_key_id = EXCLUDED.attesting_key_id, "
    "signed_envelope = EXCLUDED.signed_envelope, signature = EXCLUDED.signature, "
    "transport_binding = EXCLUDED.transport_binding, admitted_at = EXCLUDED.admitted_at WHERE "
    "EXCLUDED.asserted_at > fenralens.federation_identity_occurrences.asserted_at RETURNING 1) "
    "SELECT COUNT(*) FROM up";

// MAX over an empty table still returns one row holding NULL, which next_serve_position reads as
// "no position yet" and answers with the clock.
constexpr std::string_view kGreatestOccurrence =
    "SELECT MAX(admitted_at) FROM fenralens.federation_identity_occurrences";
constexpr std::string_view kGreatestRevocation =
    "SELECT MAX(admitted_at) FROM fenralens.federation_identity_occurrence_revocations";
// No WHERE clause: signed and already retired routes count too, so a new route position lands
// after every stored one.
constexpr std::string_view kGreatestRoute =
    "SELECT MAX(admitted_at) FROM fenralens.transport_destinations";

// There is no ON CONFLICT clause, so a row that collides with a stored one surfaces as a PgError
// instead of being skipped. The witness set is bound as JSON text and cast to jsonb by the server.
constexpr std::string_view kInsertLocalRevocation =
    "INSERT INTO fenralens.federation_identity_occurrence_revocations (identity_key_id, "
    "occurrence_key_id, revoked_at, effective_at, reason, witness_set, persist_row_hash, "
    "admitted_at) VALUES ($1, $2, $3, $4, $5, $6::jsonb, $7, $8)";

// Moving admitted_at along with retired_at gives the retired row a new serve position, so a reader
// whose cursor already passed the route meets it again. The two IS NULL conditions leave signed
// routes alone and keep the time of an earlier retirement.
constexpr std::string_view kRetireUnsignedRoute =
    "UPDATE fenralens.transport_destinations SET retired_at = $1, admitted_at = $4 WHERE "
    "occurrence_key_id = $2 AND transport_kind = $3 AND signature IS NULL AND retired_at IS NULL";

// Carries no ORDER BY; the caller sorts the decoded rows.
constexpr std::string_view kHistoryByOccurrence =
    "SELECT identity_key_id, occurrence_key_id, asserted_at, valid_until, attesting_key_id FROM "
    "fenralens.federation_identity_occurrence_history WHERE occurrence_key_id = $1";

// COLLATE "C" compares bytes, which keeps the order independent of the database locale.
constexpr std::string_view kRevocationsFor =
    "SELECT identity_key_id, occurrence_key_id, revoked_at, effective_at, reason, witness_set, "
    "persist_row_hash FROM fenralens.federation_identity_occurrence_revocations WHERE "
    "identity_key_id = $1 ORDER BY occurrence_key_id COLLATE \"C\" ASC";

// The tail is pasted into the SQL text and may carry ordering and LIMIT as well as the condition.
// Callers pass literals that refer to the key as $1; the key itself must go in as a bound
// parameter, never through the tail.
std::string occurrences_where(std::string_view tail) {
  return "SELECT " + std::string(kOccurrenceColumns) +
         " FROM fenralens.federation_identity_occurrences WHERE " + std::string(tail);
}

// Runs a query that takes exactly one text parameter, $1, and hands the decoder to collect_rows.
// The label names the calling operation for run_labelled. Zero matching rows are an ordinary
// result here, not an error.
template <typename Decode>
auto read_rows(const PostgresBackend& backend, std::string_view label, std::string_view sql,
               std::string_view key, Decode decode) {
  PgPool::Client client = take_client(backend);
  const PgResult result =
      run_labelled(label, [&] { return client->exec(sql, {std::string(key)}); });
  return collect_rows(result, decode);
}

records::IdentityOccurrenceHistoryRow history_row(const PgResult& r, int row) {
  records::IdentityOccurrenceHistoryRow out;
  out.identity_key_id = read_column(r, row, "identity_key_id", &PgResult::text);
  out.occurrence_key_id = read_column(r, row, "occurrence_key_id", &PgResult::text);
  out.asserted_at = read_column(r, row, "asserted_at", &PgResult::instant);
  out.valid_until = read_column(r, row, "valid_until", &PgResult::opt_instant);
  std::string attesting = read_column(r, row, "attesting_key_id", &PgResult::text);
  // Trusted-local writes store the empty text rather than NULL for the attesting key. It is turned
  // back into an absent key here, so callers can tell local assertions from signed ones without
  // knowing that convention.
  if (!attesting.empty()) out.attesting_key_id = std::move(attesting);
  return out;
}

}  // namespace

// Checks, hashes and projects first, then writes history and current row in one statement, then
// the route. Unlike the signed write it compares no asserted_at: an unsigned current row is
// replaced even when the new assertion carries an earlier time.
void PostgresDirectory::put_identity_occurrence_local(
    const records::IdentityOccurrence& occurrence) const {
  check_local_occurrence(occurrence);
  // The backend's hash replaces whatever the caller supplied.
  const std::string row_hash = codecs::identity_occurrence_row_hash(occurrence);
  // Without encryption keys both stay empty, and since the update copies every column from the new
  // row, replacing a row this way also clears the keys it held before.
  std::optional<std::string> x25519;
  std::optional<std::string> ml_kem;
  if (occurrence.encryption_pubkeys) {
    x25519 = occurrence.encryption_pubkeys->x25519_base64;
    ml_kem = occurrence.encryption_pubkeys->ml_kem_768_base64;
  }
  std::optional<std::string> binding;
  // Projected before the write: a binding that cannot project refuses the call with nothing
  // stored, as on every store.
  std::optional<records::TransportDestination> route;
  // Without a binding the column is written empty and no route write follows; a route stored by an
  // earlier call is not touched here.
  if (occurrence.transport_binding) {
    binding = transport_binding_text(*occurrence.transport_binding);
    route = project_route(*occurrence.transport_binding, occurrence.occurrence_key_id,
                          occurrence.asserted_at);
  }
  {
    // The enclosing block ends the client's lifetime before the route write, so this call does not
    // sit on a pooled connection while that write runs.
    PgPool::Client client = take_client(*backend_);
    PgConnection& connection = *client;
    // Gives the clock cut to whole microseconds, or the greatest stored position plus one
    // microsecond when the clock is not past it. With a greatest position of 100 s 999,999,000 ns
    // and a clock reading 100 s 999,999,500 ns, the cut clock equals the greatest, so the result
    // carries over to 101 s 0 ns.
    const base::Instant admitted_at = next_serve_position(
        connection, kGreatestOccurrence, "last federation_identity_occurrences serve position");
    run_labelled("put_identity_occurrence_local", [&] {
      connection.exec(
          kPutLocalOccurrence,
          {occurrence.identity_key_id, occurrence.occurrence_key_id, occurrence.device_class,
           occurrence.hardware_attestation, occurrence.asserted_at, occurrence.valid_until,
           row_hash, x25519, ml_kem, binding, admitted_at});
    });
  }
  // After the write: a failing route write fails the call, and the occurrence stays stored.
  if (route) put_transport_destination(*route);
}

// Admission decides what is written, one statement stores it, and the count that statement returns
// decides whether the route and the wire index follow. The rewrap comes last and does not depend
// on that count.
void PostgresDirectory::put_identity_occurrence(
    const records::SignedIdentityOccurrence& occurrence) const {
  const std::optional<store::SignedOccurrenceWrite> admitted =
      store::admit_offered_occurrence(*this, occurrence);
  // An empty admission ends the call without an error: no history row, no current row, no route,
  // no index entry and no rewrap.
  if (!admitted) return;
  // From here on the values come from the admitted row, not from the occurrence the caller passed.
  const records::IdentityOccurrence& row = admitted->row;
  std::optional<std::string> x25519;
  std::optional<std::string> ml_kem;
  if (row.encryption_pubkeys) {
    x25519 = row.encryption_pubkeys->x25519_base64;
    ml_kem = row.encryption_pubkeys->ml_kem_768_base64;
  }
  // Declared outside the block because it is needed after the client is gone.
  bool changed = false;
  {
    PgPool::Client client = take_client(*backend_);
    PgConnection& connection = *client;
    const base::Instant admitted_at = next_serve_position(
        connection, kGreatestOccurrence, "last federation_identity_occurrences serve position");
    try {
      const PgResult result = connection.exec(
          kPutSignedOccurrence,
          {row.identity_key_id, row.occurrence_key_id, row.device_class, row.hardware_attestation,
           row.asserted_at, row.valid_until, row.persist_row_hash, x25519, ml_kem,
           admitted->attesting_key_id, admitted->signed_envelope_json, admitted->signature_json,
           admitted->transport_binding_json, admitted_at});
      // COUNT(*) yields one row, holding 1 or 0. With a stored asserted_at of 10:00, an offer at
      // 10:01 gives 1; another at 10:00 gives 0, because the comparison is strict, though its
      // history insert still runs. A later signed offer also replaces an unsigned row.
      changed = result.rows() == 1 && result.int64(0, 0) == 1;
    } catch (const std::exception& error) {
      const std::string text = error.what();
      // A foreign key failure means the row refers to a key the database does not hold, so it is
      // reported as a bad argument; any other failure is reported as a backend error.
      if (text.find("foreign key") != std::string::npos) {
        throw FederationError::invalid_argument(
            "FK constraint violated on identity_occurrence insert: " + text);
      }
      throw FederationError::backend("insert identity_occurrence: " + text);
    }
  }
  // Only when the row was inserted or replaced: a failing route write fails the call with the
  // occurrence stored and unindexed; the index absorbs its own failures.
  if (changed) {
    if (admitted->route) put_transport_destination(*admitted->route);
    upsert_signed_wire_index("IdentityOccurrence", store::occurrence_record_key(row));
  }
  // Outside the condition above, so it also runs when the stored row was kept. It is not reached
  // when the route write throws.
  store::rewrap_to_admitted_device(*this, row, "fenra_persist::store::postgres");
}

std::vector<records::IdentityOccurrence> PostgresDirectory::list_identity_occurrences_for(
    std::string_view identity_key_id) const {
  // Filters on the identity alone: signed and unsigned rows both appear, as do rows whose
  // valid_until has passed or whose pair has been revoked. Callers that need live occurrences must
  // check that themselves.
  return read_rows(
      *backend_, "list_identity_occurrences_for",
      occurrences_where("identity_key_id = $1 ORDER BY occurrence_key_id COLLATE \"C\" ASC"),
      identity_key_id, identity_occurrence_row);
}

std::vector<records::SignedIdentityOccurrence>
PostgresDirectory::list_signed_identity_occurrences_for(std::string_view identity_key_id) const {
  // Built once, on the first call; initialization of a function-local static is thread-safe. The
  // three NOT NULL conditions drop trusted-local rows, whose insert leaves these columns unset and
  // which the signed decoder could not rebuild.
  static const std::string sql =
      "SELECT " + std::string(kOccurrenceColumns) +
      ", attesting_key_id, signed_envelope, signature FROM "
      "fenralens.federation_identity_occurrences WHERE identity_key_id = $1 AND attesting_key_id "
      "IS NOT NULL AND signed_envelope IS NOT NULL AND signature IS NOT NULL ORDER BY "
      "occurrence_key_id COLLATE \"C\" ASC";
  return read_rows(*backend_, "list_signed_identity_occurrences_for", sql, identity_key_id,
                   signed_identity_occurrence_row);
}

std::vector<records::IdentityOccurrence>
PostgresDirectory::list_identity_occurrences_by_occurrence_key(
    std::string_view occurrence_key_id) const {
  // One occurrence key may be bound to several identities, since current rows are unique per pair,
  // hence a list.
  return read_rows(
      *backend_, "list_identity_occurrences_by_occurrence_key",
      occurrences_where("occurrence_key_id = $1 ORDER BY identity_key_id COLLATE \"C\" ASC"),
      occurrence_key_id, identity_occurrence_row);
}

// PostgreSQL sorts false before true, so the self-binding comes last. For key K with rows K at
// 12:00, A at 10:00 and B at 10:00, K loses despite being the latest, A and B tie on time, and A
// wins on byte order.
std::optional<records::IdentityOccurrence> PostgresDirectory::lookup_identity_for_occurrence(
    std::string_view occurrence_key_id) const {
  // The binding to another identity before the key's self-binding, then the latest assertion,
  // then the smallest identity key id (byte order).
  std::vector<records::IdentityOccurrence> rows = read_rows(
      *backend_, "lookup_identity_for_occurrence",
      occurrences_where("occurrence_key_id = $1 ORDER BY (identity_key_id = occurrence_key_id) "
                        "ASC, asserted_at DESC, identity_key_id COLLATE \"C\" ASC LIMIT 1"),
      occurrence_key_id, identity_occurrence_row);
  // An unknown key is an empty answer, not an error.
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

std::vector<records::IdentityOccurrenceHistoryRow>
PostgresDirectory::list_identity_occurrence_history_by_occurrence(
    std::string_view occurrence_key_id) const {
  std::vector<records::IdentityOccurrenceHistoryRow> history =
      read_rows(*backend_, "list_identity_occurrence_history_by_occurrence", kHistoryByOccurrence,
                occurrence_key_id, history_row);
  // The query returns rows in no defined order, so this sort is what gives callers a stable
  // history.
  sort_occurrence_history(history);
  return history;
}

// Inserts the revocation and retires the route under one transaction, each row with a position
// from its own table. The hash and the witness text are computed before a client is taken.
void PostgresDirectory::put_identity_occurrence_revocation_local(
    const records::IdentityOccurrenceRevocation& revocation) const {
  // The backend's hash replaces whatever the caller supplied.
  const std::string row_hash =
      records::compute_persist_row_hash(codecs::identity_occurrence_revocation_value(revocation));
  const std::string witness_set = string_list_text(revocation.witness_set);

  PgPool::Client client = take_client(*backend_);
  PgConnection& connection = *client;
  // One transaction, so a failing route retirement stores no revocation either.
  PgTransaction transaction(connection);
  const base::Instant admitted_at =
      next_serve_position(connection, kGreatestRevocation,
                          "last federation_identity_occurrence_revocations serve position");
  try {
    connection.exec(
        kInsertLocalRevocation,
        {revocation.identity_key_id, revocation.occurrence_key_id, revocation.revoked_at,
         revocation.effective_at, revocation.reason, witness_set, row_hash, admitted_at});
  } catch (const PgError& error) {
    map_insert_error("identity_occurrence_revocation", error);
  }
  // The revocation's position cannot be reused, because the route table may already hold a later
  // one. If the clock reads 12:00:00 and the greatest route position is 12:00:05, the retired
  // route gets 12:00:05.000001.
  const base::Instant route_position =
      next_serve_position(connection, kGreatestRoute, "last transport_destinations serve position");
  try {
    // The route is retired as of the revocation's revoked_at, not its effective_at or the clock.
    // Matching no route is fine: the result is not inspected and the revocation still commits.
    connection.exec(kRetireUnsignedRoute, {revocation.revoked_at, revocation.occurrence_key_id,
                                           std::string("reticulum"), route_position});
  } catch (const PgError& error) {
    // Uses the same record name as the insert, so a failure of either statement is reported as a
    // failure of the one revocation write.
    map_insert_error("identity_occurrence_revocation", error);
  }
  // Must stay last: until it succeeds neither the revocation nor the retired route is visible to
  // other connections.
  transaction.commit("commit identity_occurrence_revocation");
}

std::vector<records::IdentityOccurrenceRevocation>
PostgresDirectory::list_identity_occurrence_revocations_for(
    std::string_view identity_key_id) const {
  // No condition on effective_at, so revocations that have not yet taken effect are listed too.
  return read_rows(*backend_, "list_identity_occurrence_revocations_for", kRevocationsFor,
                   identity_key_id, identity_occurrence_revocation_row);
}

}  // namespace fenra::store::postgres
