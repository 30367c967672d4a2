#pragma once

// The row decoders of the PostgreSQL directory, and the writers of the values its statements
// bind. A decoder reads one result row by column name (the select list's order does not
// matter, the decoder's own order decides which failing column is reported) and builds one
// record, or throws records::FederationError (backend) with its own text:
//   "decode column {name}: {client error}"  a missing column, a column of another type, NULL in
//                                           a required column;
//   "{column} decode: {parser error}"       a text column whose JSON does not parse;
//   the per-column texts named below.
// The calling operation rethrows these unchanged, with no prefix of its own: its prefix belongs
// to its statement failures only. Decoding stops at the first failure; a listing that meets one
// bad row fails as a whole.
//
// Threads: none of these keep state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/error.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/membership.hpp"
#include "fenra/records/revocation.hpp"
#include "fenra/records/roster.hpp"
#include "fenra/store/postgres/pg.hpp"

namespace fenra::store::postgres {

// One column of one row through `read`, found at `at` (a name or a position); a client failure
// is "decode column {name}: {client error}", so a column read by position still names itself.
template <typename T>
T read_column(const PgResult& result, int row, Column at, std::string_view name,
              T (PgResult::*read)(int, Column) const) {
  try {
    return (result.*read)(row, at);
  } catch (const PgError& error) {
    throw records::FederationError::backend("decode column " + std::string(name) + ": " +
                                            error.what());
  }
}

// One column by name through `read`; a client failure is "decode column {name}: {error}".
template <typename T>
T read_column(const PgResult& result, int row, std::string_view name,
              T (PgResult::*read)(int, Column) const) {
  return read_column(result, row, Column(name), name, read);
}

// A JSON column given to `decode`: the read fails as read_column does; a value `decode`
// refuses with a base::Error is "{label}: {reason}", a FederationError passes unchanged.
template <typename Decode>
auto json_decoded(const PgResult& result, int row, std::string_view name, std::string_view label,
                  Decode decode) {
  const base::json::Value value = read_column(result, row, name, &PgResult::json);
  try {
    return decode(value);
  } catch (const records::FederationError&) {
    throw;
  } catch (const base::Error& error) {
    throw records::FederationError::backend(std::string(label) + ": " + error.what());
  }
}

// witness_set: a JSON array of key id texts ("witness_set deserialize: expected a JSON array of
// key ids", "witness_set deserialize: expected a key id text").
std::vector<std::string> witness_set_column(const PgResult& result, int row);

// cosignatures: the JSON array of roster co-signatures every signed group and membership row
// carries; a value the codec refuses is "cosignatures deserialize: {reason}".
std::vector<records::RosterCosignature> cosignatures_column(const PgResult& result, int row);

// The community columns of a federation_communities row, as every community read decodes them;
// members that do not read as community members are "members deserialize: {reason}".
records::Community decode_community_row(const PgResult& result, int row);

// The twenty columns of a key row, as every key read selects them.
inline constexpr std::string_view kKeyRecordColumns =
    "key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, identity_type, "
    "identity_ref, valid_from, valid_until, registration_envelope, original_content_hash, "
    "scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp, "
    "pqc_completed_at, persist_row_hash, roles, attestation_evidence, consent_role, "
    "additional_scrubs";

// The attestation column list every attestation read selects.
//
// withdraws_admission_rule is SMALLINT; the client layer reads 32-bit integers only, so the
// list widens it to INTEGER under its own name. The decoder still refuses a value outside 0..255.
inline constexpr std::string_view kAttestationColumns =
    "attestation_id::text, attesting_key_id, attested_key_id, attestation_type, weight::float8 AS "
    "weight, asserted_at, expires_at, attestation_envelope, original_content_hash, "
    "scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp, "
    "pqc_completed_at, persist_row_hash, subject_key_ids, withdraws_admission_rule::int4 AS "
    "withdraws_admission_rule, cohort_scope, tier, promoted_at, additional_scrubs";

// The revocation column list of the revocation reads.
inline constexpr std::string_view kRevocationColumns =
    "revocation_id::text, revoked_key_id, revoking_key_id, reason, revoked_at, effective_at, "
    "revocation_envelope, original_content_hash, scrub_signature_classical, scrub_signature_pqc, "
    "scrub_key_id, scrub_timestamp, pqc_completed_at, observed_region, revoked_after, "
    "persist_row_hash, revoked_key_sha256_ed25519_raw";

// A key row. Sixteen columns are required; roles, attestation_evidence, consent_role and
// additional_scrubs are tolerated: missing, unreadable or (for additional_scrubs) not an array
// of co-signatures, they give an empty list or no value and no error. A consent role of
// "unregistered" or "" reads as none; NULL roles read as an empty list.
records::KeyRecord decode_key_record_row(const PgResult& result, int row);

// An attestation row. subject_key_ids must be a JSON array of strings ("subject_key_ids decode:
// {}"); additional_scrubs a JSON array of co-signatures ("additional_scrubs decode: {}");
// attestation_envelope JSON text ("attestation_envelope decode: {}"). cohort_scope and tier are
// kept as stored.
records::Attestation decode_attestation_row(const PgResult& result, int row);

// A revocation row; revocation_envelope is JSON text ("revocation_envelope decode: {}").
records::Revocation decode_revocation_row(const PgResult& result, int row);

// The membership rows read back by name: a family or community revocation (witness_set first,
// "witness_set deserialize: {}", before any other column) and a community listing (`listed`
// NULL is absent). A missing or unconvertible column is "decode column {name}: {error}".
records::FamilyMembershipRevocation decode_pg_family_membership_revocation_row(
    const PgResult& result, int row);
records::CommunityMembershipRevocation decode_pg_community_membership_revocation_row(
    const PgResult& result, int row);
records::CommunityMembershipListing decode_pg_community_membership_listing_row(
    const PgResult& result, int row);

// Every row of `result`, in result order, through `decode`.
template <typename Decode>
auto collect_rows(const PgResult& result, Decode decode) {
  std::vector<decltype(decode(result, 0))> rows;
  rows.reserve(static_cast<std::size_t>(result.rows()));
  for (int row = 0; row < result.rows(); ++row) rows.push_back(decode(result, row));
  return rows;
}

// Compact JSON text of `value` for a text column. The compact writer cannot fail on a value it
// was given; `name` names the column in the "{name} encode: {}" refusal all the same, so a
// writer that does refuse is worded like every other column failure.
std::string encode_json(const base::json::Value& value, std::string_view name);

// The canonical form of a goal's text: runs of tab, line feed, form feed, carriage return and
// space become one space; leading and trailing runs disappear. Every other character, vertical
// tab and non-ASCII white space included, is kept.
std::string canonical_goal_text(std::string_view text);

// A TEXT[] parameter in the array literal form the server reads ({"a","b"}, every element
// quoted, '"' and '\' escaped); none for an empty list, which the key table stores as NULL.
std::optional<std::string> text_array_literal(const std::vector<std::string>& items);

}  // namespace fenra::store::postgres
