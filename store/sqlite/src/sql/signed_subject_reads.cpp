/*
 * Lists the signed rows of one subject from two tables, through one shared loop. Each public
 * function supplies a select, the key and the matching row decoder; rows_of binds the key, steps
 * through the result and collects the records. Which rows qualify and in what order is settled
 * entirely in the SQL.
 */
#include "sql/signed_subject_reads.hpp"

#include "sql/feed_rows.hpp"

namespace fenra::store::sqlite {

namespace {

// The column order is binding: the destination decoder reads columns 0 to 12 by position.
constexpr std::string_view kSignedDestinationsFor =
    "SELECT occurrence_key_id, transport_kind, destination, asserted_at, last_seen_at, "
    "transport_ed25519_pubkey_base64, transport_x25519_pubkey_base64, binding_provenance, epoch, "
    "retired_at, attesting_key_id, signed_envelope, signature FROM transport_destinations WHERE "
    "occurrence_key_id = ?1 AND attesting_key_id IS NOT NULL AND signed_envelope IS NOT NULL AND "
    "signature IS NOT NULL ORDER BY transport_kind ASC";

// effective_at is selected but not compared with the current time, so a revocation that takes
// effect later is listed already.
constexpr std::string_view kSignedOccurrenceRevocationsFor =
    "SELECT identity_key_id, occurrence_key_id, revoked_at, effective_at, reason, witness_set, "
    "persist_row_hash, attesting_key_id, signed_envelope, signature FROM "
    "federation_identity_occurrence_revocations WHERE identity_key_id = ?1 AND attesting_key_id "
    "IS NOT NULL AND signed_envelope IS NOT NULL AND signature IS NOT NULL ORDER BY "
    "occurrence_key_id ASC";

// Record appears only in the return type, so callers must name it, while Decode is deduced from
// the function passed. The select must take the key as ?1. A subject without signed rows gives an
// empty vector, and an exception from a step or a decode discards the records gathered so far.
template <typename Record, typename Decode>
std::vector<Record> rows_of(Connection& connection, std::string_view sql, std::string_view key,
                            Decode decode) {
  Statement statement = connection.prepare(sql);
  statement.bind(1, key);
  std::vector<Record> records;
  while (statement.step()) records.push_back(decode(statement));
  return records;
}

}  // namespace

std::vector<records::SignedTransportDestination> select_signed_transport_destinations_for(
    Connection& connection, std::string_view occurrence_key_id) {
  return rows_of<records::SignedTransportDestination>(connection, kSignedDestinationsFor,
                                                      occurrence_key_id,
                                                      decode_signed_transport_destination_row);
}

// The key is the identity, not the occurrence, so one call can return revocations of several
// occurrences.
std::vector<records::SignedIdentityOccurrenceRevocation>
select_signed_identity_occurrence_revocations_for(Connection& connection,
                                                  std::string_view identity_key_id) {
  return rows_of<records::SignedIdentityOccurrenceRevocation>(
      connection, kSignedOccurrenceRevocationsFor, identity_key_id,
      decode_signed_identity_occurrence_revocation_row);
}

}  // namespace fenra::store::sqlite
