// PostgresDirectory: the signed feeds of the location, occurrence, route and occurrence
// revocation planes, paged by this node's serve position (admitted_at) and the table's two key
// columns. The feeds only read; a page is one statement's snapshot on one pooled client, outside
// any transaction, and a row that does not decode fails the whole page.
//
// Cursor ids hold the two keys joined by a line feed: the id splits at its first line feed, the
// second part keeping any further ones; an id without one binds the whole id as the first key and
// the empty text as the second, so every row of that position and first key is served again.
// Keys order, and cursors compare, in byte order (COLLATE "C") whatever the database's collation,
// as SQLite and the memory store order them: a linguistic order would skip or repeat rows.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/text.hpp"
#include "fenra/codecs/identity_occurrence.hpp"
#include "fenra/codecs/transport_destination.hpp"
#include "fenra/federation/admission/transport_destination_admission.hpp"
#include "fenra/records/directory_op.hpp"
#include "fenra/records/envelope_signed.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/identity_occurrence.hpp"
#include "fenra/records/identity_occurrence_revocation.hpp"
#include "fenra/records/location_proof.hpp"
#include "fenra/records/served_record.hpp"
#include "fenra/records/transport_destination.hpp"
#include "directory/operation.hpp"
#include "directory/rows.hpp"
#include "directory/feed_paging.hpp"
#include "directory/occurrence_rows.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"

namespace fenra::store::postgres {

namespace {

using records::FederationError;
namespace json = base::json;

// ---- Statements --------------------------------------------------------------------------------

constexpr std::string_view kLocationProofsSince =
    "SELECT subject_key_id, cell_id, cell_resolution::int4 AS cell_resolution, asserted_at, "
    "valid_until, attestation_evidence, withdrawn_at, persist_row_hash, authority_key_id, "
    "scrub_signature_classical, scrub_signature_pqc, admitted_at FROM "
    "fenralens.federation_location_proofs WHERE ($1::timestamptz IS NULL OR "
    "(admitted_at, subject_key_id COLLATE \"C\", persist_row_hash COLLATE \"C\") > ($1, $2, $3)) "
    "AND authority_key_id IS NOT NULL AND authority_key_id <> '' ORDER BY admitted_at ASC, "
    "subject_key_id COLLATE \"C\" ASC, persist_row_hash COLLATE \"C\" ASC LIMIT $4";

// Unlike the feed above, this does not ask for an authority key, so proofs stored without one are
// listed too. The authority and signature columns are not selected, which suits
// decode_location_proof_row but not the served decoder. The cast to int4 matches the 32-bit read
// there.
constexpr std::string_view kLocationProofsFor =
    "SELECT subject_key_id, cell_id, cell_resolution::int4 AS cell_resolution, asserted_at, "
    "valid_until, attestation_evidence, withdrawn_at, persist_row_hash FROM "
    "fenralens.federation_location_proofs WHERE subject_key_id = $1 ORDER BY asserted_at ASC";

// The row comparison is strict and goes column by column, in the same order and collation as the
// ORDER BY. After a cursor (t, "a", "m") the next page may start with (t, "a", "n") or (t, "b",
// "a"), but (t, "a", "m") is not repeated. A NULL $1 means the first page. Rows missing a part of
// their signature container are left out, as the decoder reads all three parts as required text.
constexpr std::string_view kIdentityOccurrencesSince =
    "SELECT identity_key_id, occurrence_key_id, device_class, hardware_attestation, asserted_at, "
    "valid_until, persist_row_hash, pubkey_x25519_base64, pubkey_ml_kem_768_base64, "
    "transport_binding, attesting_key_id, signed_envelope, signature, admitted_at FROM "
    "fenralens.federation_identity_occurrences WHERE ($1::timestamptz IS NULL OR (admitted_at, "
    "identity_key_id COLLATE \"C\", occurrence_key_id COLLATE \"C\") > ($1, $2, $3)) AND "
    "attesting_key_id IS NOT NULL AND signed_envelope IS NOT NULL AND signature IS NOT NULL ORDER "
    "BY admitted_at ASC, identity_key_id COLLATE \"C\" ASC, occurrence_key_id COLLATE \"C\" ASC "
    "LIMIT $4";

// The first ten columns are read by position, so a column may be added only after `retired_at`,
// and none of the ten may move. The remaining four are read by name.
constexpr std::string_view kTransportDestinationsSince =
    "SELECT occurrence_key_id, transport_kind, destination, asserted_at, last_seen_at, "
    "transport_ed25519_pubkey_base64, transport_x25519_pubkey_base64, binding_provenance, epoch, "
    "retired_at, attesting_key_id, signed_envelope, signature, admitted_at FROM "
    "fenralens.transport_destinations WHERE ($1::timestamptz IS NULL OR (admitted_at, "
    "occurrence_key_id COLLATE \"C\", transport_kind COLLATE \"C\") > ($1, $2, $3)) AND "
    "attesting_key_id IS NOT NULL AND signed_envelope IS NOT NULL AND signature IS NOT NULL ORDER "
    "BY admitted_at ASC, occurrence_key_id COLLATE \"C\" ASC, transport_kind COLLATE \"C\" ASC "
    "LIMIT $4";

// Paged by the position at which this node admitted the revocation, not by `revoked_at` or
// `effective_at`, so a revocation with an old effective date still comes after the cursor of a
// reader who has seen earlier positions.
constexpr std::string_view kOccurrenceRevocationsSince =
    "SELECT identity_key_id, occurrence_key_id, revoked_at, effective_at, reason, witness_set, "
    "persist_row_hash, attesting_key_id, signed_envelope, signature, admitted_at FROM "
    "fenralens.federation_identity_occurrence_revocations WHERE ($1::timestamptz IS NULL OR "
    "(admitted_at, identity_key_id COLLATE \"C\", occurrence_key_id COLLATE \"C\") > ($1, $2, $3)) "
    "AND attesting_key_id IS NOT NULL AND signed_envelope IS NOT NULL AND signature IS NOT NULL "
    "ORDER BY admitted_at ASC, identity_key_id COLLATE \"C\" ASC, occurrence_key_id COLLATE \"C\" "
    "ASC LIMIT $4";

// ---- Column reads ------------------------------------------------------------------------------

// `parse` over a text column's value; its refusal is "{label}: {reason}".
template <typename Parse>
auto parsed_text(const std::string& text, std::string_view label, Parse parse) {
  try {
    return parse(text);
  } catch (const FederationError&) {
    // This handler has to stand before the one for base::Error: handlers are tried in order, and
    // an error that already is a FederationError must leave unchanged, without the label put in
    // front.
    throw;
  } catch (const base::Error& error) {
    // A stored text that does not parse is a fault of the stored data, so it becomes a backend
    // error. With the label "signature decode" and the reason "bad length" the text is "signature
    // decode: bad length".
    throw FederationError::backend(std::string(label) + ": " + error.what());
  }
}

// The label is the caller's, because the transport destination rows report under different words
// than the occurrence rows do.
json::Value envelope_text(const std::string& text, std::string_view label) {
  return parsed_text(text, label, [](const std::string& t) { return json::parse(t); });
}

// The signature column holds text that the codec turns into the structured signature; its errors
// are labelled by parsed_text in the same way as those of the envelope.
records::TransportBindingSignature signature_text(const std::string& text, std::string_view label) {
  return parsed_text(text, label, [](const std::string& t) {
    return codecs::read_transport_binding_signature_bytes(t);
  });
}

// The detached signature container of a signed occurrence-plane row, read by name.
template <typename Signed>
void signature_container(const PgResult& r, int row, Signed& out) {
  // A template because the signed types share these three member names but not a type. The columns
  // are read as plain, not optional, text: the feed statements keep out rows where one is NULL.
  // The key is read first, then the envelope and the signature, so a row with several defects
  // reports the first in that order.
  out.attesting_key_id = read_column(r, row, "attesting_key_id", &PgResult::text);
  out.signed_envelope = envelope_text(read_column(r, row, "signed_envelope", &PgResult::text),
                                      "signed_envelope decode");
  out.signature =
      signature_text(read_column(r, row, "signature", &PgResult::text), "signature decode");
}

// ---- Row decoders ------------------------------------------------------------------------------

records::LocationProof decode_location_proof_row(const PgResult& r, int row) {
  // Shared by the feed and by the history of one subject, so both statements must select these
  // eight columns under these names.
  records::LocationProof proof;
  proof.subject_key_id = read_column(r, row, "subject_key_id", &PgResult::text);
  proof.cell_id = read_column(r, row, "cell_id", &PgResult::text);
  const std::int32_t resolution = read_column(r, row, "cell_resolution", &PgResult::int32);
  // The column is wider than the field. 0 and 255 pass, -1 and 256 are refused; without the check
  // the cast below would turn 256 into 0 and serve a different resolution.
  if (resolution < 0 || resolution > std::numeric_limits<std::uint8_t>::max()) {
    throw FederationError::backend("decode column cell_resolution: value " +
                                   std::to_string(resolution) + " out of range");
  }
  proof.cell_resolution = static_cast<std::uint8_t>(resolution);
  proof.asserted_at = read_column(r, row, "asserted_at", &PgResult::instant);
  // The end of validity, the evidence and the withdrawal may each be NULL and then stay empty. A
  // withdrawn proof is decoded like any other: nothing is filtered here.
  proof.valid_until = read_column(r, row, "valid_until", &PgResult::opt_instant);
  proof.attestation_evidence = read_column(r, row, "attestation_evidence", &PgResult::opt_bytes);
  proof.withdrawn_at = read_column(r, row, "withdrawn_at", &PgResult::opt_instant);
  proof.persist_row_hash = read_column(r, row, "persist_row_hash", &PgResult::text);
  return proof;
}

// Adds the serve position and the authority's signatures to the proof. The position is what a
// reader's next cursor starts from.
records::ServedLocationProof decode_served_location_proof_row(const PgResult& r, int row) {
  records::ServedLocationProof served;
  served.admitted_at = read_column(r, row, "admitted_at", &PgResult::instant);
  served.proof.authority_key_id = read_column(r, row, "authority_key_id", &PgResult::text);
  served.proof.scrub_signature_classical =
      read_column(r, row, "scrub_signature_classical", &PgResult::text);
  // The second signature may be missing from a row that is served, so it is read as optional,
  // while the classical one is read as required.
  served.proof.scrub_signature_pqc =
      read_column(r, row, "scrub_signature_pqc", &PgResult::opt_text);
  // Decoded last, so a defect in the signature columns is reported before one in the proof itself.
  served.proof.location_proof = decode_location_proof_row(r, row);
  return served;
}

// The payload shared by the feed and by the row functions with external linkage further down. It
// reads by name, so a statement may add columns or reorder them, as long as these stay in the
// list.
records::IdentityOccurrence decode_identity_occurrence_row(const PgResult& r, int row) {
  records::IdentityOccurrence occurrence;
  occurrence.identity_key_id = read_column(r, row, "identity_key_id", &PgResult::text);
  occurrence.occurrence_key_id = read_column(r, row, "occurrence_key_id", &PgResult::text);
  occurrence.device_class = read_column(r, row, "device_class", &PgResult::text);
  occurrence.hardware_attestation =
      read_column(r, row, "hardware_attestation", &PgResult::opt_text);
  occurrence.asserted_at = read_column(r, row, "asserted_at", &PgResult::instant);
  occurrence.valid_until = read_column(r, row, "valid_until", &PgResult::opt_instant);
  occurrence.persist_row_hash = read_column(r, row, "persist_row_hash", &PgResult::text);
  // Both key columns are read before either is used. A row with only one of them is not an error:
  // it decodes with `encryption_pubkeys` left empty.
  std::optional<std::string> x25519 =
      read_column(r, row, "pubkey_x25519_base64", &PgResult::opt_text);
  std::optional<std::string> ml_kem =
      read_column(r, row, "pubkey_ml_kem_768_base64", &PgResult::opt_text);
  // Both keys or none: one key alone cannot seal content to the occurrence.
  if (x25519 && ml_kem) {
    occurrence.encryption_pubkeys =
        records::EncryptionPubkeys{std::move(*x25519), std::move(*ml_kem)};
  }
  // A NULL column leaves the binding empty. A value that is present but does not parse fails the
  // row, so a damaged binding is not passed off as a missing one.
  if (const std::optional<std::string> binding =
          read_column(r, row, "transport_binding", &PgResult::opt_text)) {
    occurrence.transport_binding = parsed_text(
        *binding, "transport_binding decode",
        [](const std::string& t) { return codecs::read_occurrence_transport_binding_text(t); });
  }
  return occurrence;
}

// Joins the serve position, the signature container and the payload of one row.
records::ServedIdentityOccurrence decode_served_identity_occurrence_row(const PgResult& r,
                                                                        int row) {
  records::ServedIdentityOccurrence served;
  served.admitted_at = read_column(r, row, "admitted_at", &PgResult::instant);
  // The container is filled before the payload, so its defects are the ones reported when both are
  // bad.
  signature_container(r, row, served.occurrence);
  served.occurrence.identity_occurrence = decode_identity_occurrence_row(r, row);
  return served;
}

// Decodes the payload alone. `revoked_at` and `effective_at` are separate instants and both are
// required; the reason may be absent.
records::IdentityOccurrenceRevocation decode_identity_occurrence_revocation_row(const PgResult& r,
                                                                                int row) {
  records::IdentityOccurrenceRevocation revocation;
  revocation.identity_key_id = read_column(r, row, "identity_key_id", &PgResult::text);
  revocation.occurrence_key_id = read_column(r, row, "occurrence_key_id", &PgResult::text);
  revocation.revoked_at = read_column(r, row, "revoked_at", &PgResult::instant);
  revocation.effective_at = read_column(r, row, "effective_at", &PgResult::instant);
  revocation.reason = read_column(r, row, "reason", &PgResult::opt_text);
  revocation.witness_set = witness_set_column(r, row);
  revocation.persist_row_hash = read_column(r, row, "persist_row_hash", &PgResult::text);
  return revocation;
}

// Same order as the served occurrence: position, container, payload.
records::ServedIdentityOccurrenceRevocation decode_served_identity_occurrence_revocation_row(
    const PgResult& r, int row) {
  records::ServedIdentityOccurrenceRevocation served;
  served.admitted_at = read_column(r, row, "admitted_at", &PgResult::instant);
  signature_container(r, row, served.revocation);
  served.revocation.identity_occurrence_revocation =
      decode_identity_occurrence_revocation_row(r, row);
  return served;
}

// One of the ten payload columns by its position; a client failure is "decode column
// {position}: {client error}".
template <typename T>
T destination_column(const PgResult& r, int row, int position,
                     T (PgResult::*read)(int, Column) const) {
  // The type read follows from the reader that is passed: `&PgResult::opt_text` gives an optional
  // string, `&PgResult::int64` a 64-bit integer. The position serves as the column's name in
  // errors, since these columns are not looked up by name.
  return read_column(r, row, Column(position), std::to_string(position), read);
}

// The ten payload columns at positions 0..9 of the select list. The provenance column is read
// first and judged after positions 0..6, and the epoch is checked before the other columns:
// that order decides which defect a row with several reports. A provenance token that is
// neither word is the backend error carrying the refusal's whole text.
records::TransportDestination decode_transport_destination_row(const PgResult& r, int row) {
  // Only fetched here, as raw optional text; parse_binding_provenance judges it further down.
  const std::optional<std::string> provenance = destination_column(r, row, 7, &PgResult::opt_text);
  const std::int64_t epoch = destination_column(r, row, 8, &PgResult::int64);
  // The column is signed and the field unsigned. 0 is accepted; -1 would come out of the cast
  // below as 18446744073709551615, an epoch beyond every real one.
  if (epoch < 0) {
    throw FederationError::backend("transport_destinations.epoch negative (decode refused)");
  }
  records::TransportDestination destination;
  destination.epoch = static_cast<std::uint64_t>(epoch);
  destination.occurrence_key_id = destination_column(r, row, 0, &PgResult::text);
  destination.transport_kind = destination_column(r, row, 1, &PgResult::text);
  destination.destination = destination_column(r, row, 2, &PgResult::text);
  destination.asserted_at = destination_column(r, row, 3, &PgResult::instant);
  destination.last_seen_at = destination_column(r, row, 4, &PgResult::opt_instant);
  destination.transport_ed25519_pubkey_base64 = destination_column(r, row, 5, &PgResult::opt_text);
  destination.transport_x25519_pubkey_base64 = destination_column(r, row, 6, &PgResult::opt_text);
  // A NULL provenance is handed over as an empty optional, so the parser, not this function,
  // decides what an absent value means.
  try {
    destination.binding_provenance = federation::admission::parse_binding_provenance(provenance);
  } catch (const FederationError& refusal) {
    // Raised again as a backend error because the token came out of the table and not from a
    // caller's offer.
    throw FederationError::backend(refusal.what());
  }
  // Read after the provenance has been judged, so a bad token is reported before a bad retirement
  // instant. The field stays empty for a destination that is not retired.
  destination.retired_at = destination_column(r, row, 9, &PgResult::opt_instant);
  return destination;
}

// Here the payload is decoded before the container, the reverse of the occurrence decoders, so a
// bad payload column is what a row with defects in both reports.
records::ServedTransportDestination decode_served_transport_destination_row(const PgResult& r,
                                                                            int row) {
  records::ServedTransportDestination served;
  served.admitted_at = read_column(r, row, "admitted_at", &PgResult::instant);
  served.destination.transport_destination = decode_transport_destination_row(r, row);
  // The container is read field by field instead of through signature_container, because the
  // envelope and the signature carry other labels in this table.
  served.destination.attesting_key_id = read_column(r, row, "attesting_key_id", &PgResult::text);
  served.destination.signed_envelope =
      envelope_text(read_column(r, row, "signed_envelope", &PgResult::text),
                    "transport_destinations.signed_envelope");
  served.destination.signature = signature_text(read_column(r, row, "signature", &PgResult::text),
                                                "transport_destinations.signature");
  return served;
}

}  // namespace

// The decoders above are local to this source; this function and the next five give other sources
// of the directory the same decoding, so a row reads alike in a feed and in a lookup.
records::IdentityOccurrence identity_occurrence_row(const PgResult& result, int row) {
  return decode_identity_occurrence_row(result, row);
}

// For statements that select the payload and the signature container but no serve position:
// `admitted_at` is not read here.
records::SignedIdentityOccurrence signed_identity_occurrence_row(const PgResult& result,
                                                                 int row) {
  records::SignedIdentityOccurrence signed_row;
  signature_container(result, row, signed_row);
  signed_row.identity_occurrence = decode_identity_occurrence_row(result, row);
  return signed_row;
}

// Needs the payload columns only, so it also serves a statement that does not select the signature
// container.
records::IdentityOccurrenceRevocation identity_occurrence_revocation_row(const PgResult& result,
                                                                         int row) {
  return decode_identity_occurrence_revocation_row(result, row);
}

// The container is read before the payload, as in the served form, so both report the same defect
// first.
records::SignedIdentityOccurrenceRevocation signed_identity_occurrence_revocation_row(
    const PgResult& result, int row) {
  records::SignedIdentityOccurrenceRevocation signed_row;
  signature_container(result, row, signed_row);
  signed_row.identity_occurrence_revocation = decode_identity_occurrence_revocation_row(result, row);
  return signed_row;
}

// The caller's statement must have the ten payload columns at positions 0 to 9 in the order of
// kTransportDestinationsSince. Matching names are not enough, since the decoder does not look at
// them.
records::TransportDestination transport_destination_row(const PgResult& result, int row) {
  return decode_transport_destination_row(result, row);
}

// The payload comes by position and the container by name, so the statement may put the three
// container columns anywhere after the first ten. Order of reads and labels are those of the
// served decoder, without the serve position.
records::SignedTransportDestination signed_transport_destination_row(const PgResult& result,
                                                                     int row) {
  records::SignedTransportDestination signed_row;
  signed_row.transport_destination = decode_transport_destination_row(result, row);
  signed_row.attesting_key_id = read_column(result, row, "attesting_key_id", &PgResult::text);
  signed_row.signed_envelope =
      envelope_text(read_column(result, row, "signed_envelope", &PgResult::text),
                    "transport_destinations.signed_envelope");
  signed_row.signature = signature_text(read_column(result, row, "signature", &PgResult::text),
                                        "transport_destinations.signature");
  return signed_row;
}

// One page of proofs after `since`, or from the lowest position when it is empty. Proofs whose
// authority key is NULL or empty do not appear, so a page can be shorter than the table suggests.
std::vector<records::ServedLocationProof> PostgresDirectory::list_signed_location_proofs_since(
    const std::optional<records::FeedPosition>& since, std::uint32_t limit) const {
  return two_key_feed(*backend_, "list_signed_location_proofs_since", kLocationProofsSince, since,
                      limit, decode_served_location_proof_row);
}

// One page of signed occurrences. The cursor's two keys are the identity and the occurrence, in
// that order, as in the statement's comparison.
std::vector<records::ServedIdentityOccurrence>
PostgresDirectory::list_signed_identity_occurrences_since(
    const std::optional<records::FeedPosition>& since, std::uint32_t limit) const {
  // The statement and the decoder belong together: the decoder asks by name for columns which that
  // select list provides.
  return two_key_feed(*backend_, "list_signed_identity_occurrences_since",
                      kIdentityOccurrencesSince, since, limit,
                      decode_served_identity_occurrence_row);
}

// The cursor's keys are the occurrence and the transport kind. Retired destinations are served as
// well, with `retired_at` set, since the statement does not filter on it.
std::vector<records::ServedTransportDestination>
PostgresDirectory::list_signed_transport_destinations_since(
    const std::optional<records::FeedPosition>& since, std::uint32_t limit) const {
  return two_key_feed(*backend_, "list_signed_transport_destinations_since",
                      kTransportDestinationsSince, since, limit,
                      decode_served_transport_destination_row);
}

// The keys are those of the occurrence feed, but the positions come from another table, so a
// cursor of one feed has no meaning in the other.
std::vector<records::ServedIdentityOccurrenceRevocation>
PostgresDirectory::list_signed_identity_occurrence_revocations_since(
    const std::optional<records::FeedPosition>& since, std::uint32_t limit) const {
  return two_key_feed(*backend_, "list_signed_identity_occurrence_revocations_since",
                      kOccurrenceRevocationsSince, since, limit,
                      decode_served_identity_occurrence_revocation_row);
}

// A subject's whole history of proofs, withdrawn ones included, oldest assertion first (the key
// is unique per instant, so the order is total).
std::vector<records::LocationProof> PostgresDirectory::list_location_proofs_for(
    std::string_view subject_key_id) const {
  // Uses feed_page directly, as there is no cursor to split: the subject is the one parameter, and
  // the statement has no LIMIT. One row that does not decode, for example with a resolution of
  // 256, fails the whole listing.
  return feed_page(*backend_, "list_location_proofs_for", kLocationProofsFor,
                   std::vector<PgParam>{PgParam(subject_key_id)}, decode_location_proof_row);
}

}  // namespace fenra::store::postgres
