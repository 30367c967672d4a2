/*
 * Builds and runs the SQL over federation_attestations and the tables beside it, such as subject
 * rows, content keys, consent peer sets, withdraws depths and revocations. Most reads follow one
 * path: prepare, bind, step, then decode each row by column name, where a malformed column throws
 * and the partial list is dropped. Instants are bound through stored_instant_text because SQL
 * compares and sorts them as text. The attestation inserts report through the connection's change
 * count whether a row went in. No function opens a transaction, so a caller that needs several
 * writes to stand together must hold one.
 */
#include "fenra/store/sqlite/sql/attestations.hpp"

#include <sqlite3.h>

#include <limits>
#include <span>
#include <utility>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/scrub_sig.hpp"
#include "fenra/federation/rules/local_attestation_gate.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/store/sqlite/sql/common.hpp"
#include "fenra/store/sqlite/trace_rows.hpp"

namespace fenra::store::sqlite {

namespace {

namespace json = base::json;

// The 21 columns every whole-attestation SELECT lists, in this order.
#define FENRA_ATTESTATION_COLUMNS                                                              \
  "attestation_id, attesting_key_id, attested_key_id, attestation_type, weight, asserted_at, " \
  "expires_at, attestation_envelope, original_content_hash, scrub_signature_classical, "       \
  "scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, persist_row_hash, "   \
  "subject_key_ids, withdraws_admission_rule, cohort_scope, tier, promoted_at, "               \
  "additional_scrubs"
// Adjacent string literals join into one constant, so a clause that follows this must begin with a
// space. The decoder reads by name, but a column dropped from the list makes every select built on
// it fail at decoding.
#define FENRA_ATTESTATION_SELECT "SELECT " FENRA_ATTESTATION_COLUMNS " FROM federation_attestations"

// The same columns of the attestation table aliased `fa`, for selects that join another table.
constexpr std::string_view kPrefixedAttestationColumns =
    "fa.attestation_id, fa.attesting_key_id, fa.attested_key_id, fa.attestation_type, fa.weight, "
    "fa.asserted_at, fa.expires_at, fa.attestation_envelope, fa.original_content_hash, "
    "fa.scrub_signature_classical, fa.scrub_signature_pqc, fa.scrub_key_id, fa.scrub_timestamp, "
    "fa.pqc_completed_at, fa.persist_row_hash, fa.subject_key_ids, fa.withdraws_admission_rule, "
    "fa.cohort_scope, fa.tier, fa.promoted_at, fa.additional_scrubs";

// Neither tier nor the referenced id is filtered here: local and federation rows both come back,
// and attester_holds_retraction picks out the reference.
constexpr std::string_view kRetractionProbe =
    "SELECT attestation_envelope FROM federation_attestations WHERE attestation_type = ?1 AND "
    "attesting_key_id = ?2";
constexpr std::string_view kRowHash =
    "SELECT persist_row_hash FROM federation_attestations WHERE attestation_id = ?1";
// A claim disappears once its own attester has a withdraws or recants row that references it. If
// K1 claims X and K2 withdraws X, the claim stays, because the attesting keys differ. The second
// sort key makes the order of one holder's several claims repeatable.
constexpr std::string_view kHolderClaims =
    "SELECT a.attesting_key_id, a.attestation_envelope FROM federation_attestations a WHERE "
    "a.attestation_type = ?1 AND NOT EXISTS ( SELECT 1 FROM federation_attestations w WHERE "
    "w.attestation_type IN (?2, ?3) AND w.attesting_key_id = a.attesting_key_id AND "
    "json_extract(w.attestation_envelope, '$.references_attestation_id') = a.attestation_id ) "
    "ORDER BY a.attesting_key_id ASC, a.attestation_id ASC";
// The tier test keeps local rows out of what this listing shows; they are reachable through
// kLocalTier and the few selects that do not filter by tier. Rows with equal asserted_at come back
// in no fixed order.
constexpr std::string_view kAttestationsBy = FENRA_ATTESTATION_SELECT
    " WHERE attesting_key_id = ?1 AND tier = 'federation' ORDER BY asserted_at DESC";
constexpr std::string_view kAttestationsFor = FENRA_ATTESTATION_SELECT
    " WHERE attested_key_id = ?1 AND tier = 'federation' ORDER BY asserted_at DESC";
// The subject rows narrow by key through their primary key; they also carry the attested key,
// so the row's own subject_key_ids decide. One subject row per (key, attestation): no repeats.
constexpr std::string_view kAttestationsBySubject =
    " FROM attestation_subjects s JOIN federation_attestations fa ON fa.attestation_id = "
    "s.attestation_id WHERE s.subject_key_id = ?1 AND fa.tier = 'federation' AND EXISTS (SELECT 1 "
    "FROM json_each(fa.subject_key_ids) named WHERE named.value = ?1) ORDER BY fa.asserted_at "
    "DESC, fa.attestation_id DESC";
// The aggregates carry no aliases, so their result columns are named by the expressions as spelled
// here. select_attestation_type_census looks them up under exactly those names, and the two must
// change together.
constexpr std::string_view kCensus =
    "SELECT attestation_type, COUNT(*), MIN(asserted_at), MAX(asserted_at) FROM "
    "federation_attestations GROUP BY attestation_type ORDER BY attestation_type";
// The outer parentheses matter because consent_revocations_sql may append an AND: without them the
// time limit would apply to the dimension branch alone, and old withdraws rows would slip through.
// A withdraws row with a NULL admission rule does not match the first branch. The LIKE is a prefix
// test, so longer dimensions that begin with this text also match.
constexpr std::string_view kConsentRevocationsHead = FENRA_ATTESTATION_SELECT
    " WHERE ((attestation_type = 'withdraws' AND withdraws_admission_rule IN (2, 3, 4)) OR "
    "json_extract(attestation_envelope, '$.dimension') LIKE 'consent:state:revoked%')";
// This ends in AND so that the unbound-envelope predicate can follow directly. The alias a is
// fixed: the predicate is built for a.attestation_envelope, and the tail refers to a as well.
constexpr std::string_view kWideningHead = FENRA_ATTESTATION_SELECT
    " a WHERE a.tier = 'federation' AND a.cohort_scope IN ('self', 'family') AND ";
// Two exclusions apply. A row is dropped when its own attester has superseded it, and a row of
// type ?4 is dropped when the same attester already has a federation row of that type, wider in
// scope, for the same key and dimension. Dimensions are compared with IS, since two envelopes that
// both lack one give NULL on each side, and NULL = NULL would not count as equal. Paging is by
// attestation_id, with ?1 the last id seen.
constexpr std::string_view kWideningTail =
    " AND (?1 IS NULL OR a.attestation_id > ?1) AND NOT EXISTS (SELECT 1 FROM "
    "federation_attestations s WHERE s.attestation_type = ?3 AND s.attesting_key_id = "
    "a.attesting_key_id AND json_extract(s.attestation_envelope, '$.references_attestation_id') "
    "= a.attestation_id) AND NOT EXISTS (SELECT 1 FROM federation_attestations e WHERE e.tier = "
    "'federation' AND e.cohort_scope NOT IN ('self', 'family') AND e.attestation_type = ?4 AND "
    "a.attestation_type = ?4 AND e.attesting_key_id = a.attesting_key_id AND e.attested_key_id "
    "= a.attested_key_id AND json_extract(e.attestation_envelope, '$.dimension') IS "
    "json_extract(a.attestation_envelope, '$.dimension')) ORDER BY a.attestation_id ASC LIMIT ?2";
constexpr std::string_view kAdmissionDepth =
    "SELECT depth FROM federation_withdraws_admission_depths WHERE attestation_id = ?1";
// json_each unpacks one bound JSON array into rows, so the statement text stays the same however
// many ids are asked about.
constexpr std::string_view kTrustDirectionHeld =
    "SELECT attestation_id FROM federation_trust_direction_held WHERE attestation_id IN (SELECT "
    "value FROM json_each(?1)) ORDER BY attestation_id";
// EXISTS is used instead of a join because a grant may have several peer rows, and a join would
// return the attestation once for each.
constexpr std::string_view kLiveGrantsBy = FENRA_ATTESTATION_SELECT
    " WHERE attesting_key_id = ?1 AND EXISTS (SELECT 1 FROM consent_peer_set WHERE "
    "source_attestation_id = federation_attestations.attestation_id) ORDER BY asserted_at DESC";
// The candidate rows of a content hash: its text anywhere in the envelope, ASCII case folded.
// A LIKE whose pattern is a bound parameter makes SQLite plan the statement again at every new
// binding (it weighs a prefix search on the pattern), so the cached statement would be parsed
// anew on each read of a blob; instr over the ASCII-lowered envelope is the same test (LIKE
// folds ASCII case only, as lower() does) and is planned once. A hash carrying a LIKE wildcard
// keeps the LIKE form, so that such text matches as it always did. Both read only the rows the
// content keys file under the hash or under the empty key (a pointer that may be malformed), a
// superset of the rows that can bind it; the text test and the caller's rule then decide as
// before.
#define FENRA_CONTENT_KEY_CANDIDATES                                                          \
  " WHERE attestation_id IN (SELECT attestation_id FROM federation_attestation_content_keys " \
  "WHERE content_key IN (lower(?2), '')) AND "
// ?1 is the hash lowered by the caller and ?2 the hash as given; the key lookup lowers ?2 itself.
// The LIKE form below keeps the same numbering, with the pattern as ?1.
constexpr std::string_view kBindingContent = FENRA_ATTESTATION_SELECT FENRA_CONTENT_KEY_CANDIDATES
    "attestation_type = 'scores' AND tier = 'federation' AND "
    "instr(lower(attestation_envelope), ?1) > 0 ORDER BY asserted_at DESC";
constexpr std::string_view kBindingContentLike = FENRA_ATTESTATION_SELECT
    FENRA_CONTENT_KEY_CANDIDATES
    "attestation_type = 'scores' AND tier = 'federation' AND attestation_envelope LIKE ?1 "
    "ORDER BY asserted_at DESC";
// Expiry is strict: a row whose expires_at equals the cutoff is not yet listed, and a row without
// one never is. The four excluded types stay out however old they are. The second sort key fixes
// the order that OFFSET counts in; the count runs over rows still stored, so deleting a page's
// rows moves the later ones forward.
constexpr std::string_view kExpiredIds =
    "SELECT attestation_id FROM federation_attestations WHERE expires_at IS NOT NULL AND "
    "expires_at < ?1 AND attestation_type NOT IN ('supersedes', 'withdraws', 'recants', "
    "'delegates_to') ORDER BY expires_at, attestation_id LIMIT ?2 OFFSET ?3";
constexpr std::string_view kLiveGrantsFor = FENRA_ATTESTATION_SELECT
    " WHERE 1 = 1 AND EXISTS (SELECT 1 FROM consent_peer_set_for WHERE source_attestation_id = "
    "federation_attestations.attestation_id AND for_key_id = ?1) ORDER BY asserted_at DESC";
// Paging continues from the last id and not from a row count, so rows deleted between two pages do
// not cause others to be skipped.
constexpr std::string_view kLocalTier = FENRA_ATTESTATION_SELECT
    " WHERE tier = 'local' AND (?1 IS NULL OR attestation_id > ?1) ORDER BY attestation_id ASC "
    "LIMIT ?2";
// Only federation rows of the three bound types count as references; a local row that names the
// same id is left out.
constexpr std::string_view kReferencing = FENRA_ATTESTATION_SELECT
    " WHERE tier = 'federation' AND attestation_type IN (?2, ?3, ?4) AND "
    "json_extract(attestation_envelope, '$.references_attestation_id') = ?1 ORDER BY asserted_at "
    "DESC";
// There is no tier filter here, so a walk through the pages covers local and federation rows
// alike.
constexpr std::string_view kForMigration = FENRA_ATTESTATION_SELECT
    " WHERE (?1 IS NULL OR attestation_id > ?1) ORDER BY attestation_id ASC LIMIT ?2";
// Both tests must hold: a row that already has a post-quantum signature but no completion time is
// not pending. The oldest assertions come first, so under a small limit new rows wait behind the
// backlog.
constexpr std::string_view kHybridPending =
    "SELECT attestation_id, attestation_envelope, scrub_signature_classical FROM "
    "federation_attestations WHERE pqc_completed_at IS NULL AND scrub_signature_pqc IS NULL ORDER "
    "BY asserted_at ASC LIMIT ?1";
// The match is on the digest of the revoked key and not on its key id, so revocations whose
// revoked_key_id is NULL are found too.
constexpr std::string_view kRevocationsForSubject =
    "SELECT revocation_id, revoked_key_id, revoking_key_id, reason, revoked_at, effective_at, "
    "revocation_envelope, original_content_hash, scrub_signature_classical, scrub_signature_pqc, "
    "scrub_key_id, scrub_timestamp, pqc_completed_at, observed_region, revoked_after, "
    "persist_row_hash, revoked_key_sha256_ed25519_raw FROM federation_revocations WHERE "
    "revoked_key_sha256_ed25519_raw = ?1 ORDER BY effective_at DESC";

// The subselect repeats the WHERE of kDeleteLocalRows. If one changes without the other,
// renditions outlive their source or vanish while the source stays.
constexpr std::string_view kDeleteLocalRenditions =
    "DELETE FROM blob_renditions WHERE source_attestation_id IN (SELECT attestation_id FROM "
    "federation_attestations WHERE attesting_key_id = ?1 AND tier = 'local' AND "
    "json_extract(attestation_envelope, '$.dimension') = ?2)";
constexpr std::string_view kDeleteLocalRows =
    "DELETE FROM federation_attestations WHERE attesting_key_id = ?1 AND tier = 'local' AND "
    "json_extract(attestation_envelope, '$.dimension') = ?2";
// Tier and promoted_at are literals, so the 22 columns take 20 parameters and the numbering shifts
// after ?18: ?19 is additional_scrubs and ?20 is admitted_at. OR IGNORE skips a row on a
// uniqueness conflict, but also on a NOT NULL or CHECK violation, so a skipped row is not proof
// that the id was stored before.
constexpr std::string_view kInsertLocal =
    "INSERT OR IGNORE INTO federation_attestations (attestation_id, attesting_key_id, "
    "attested_key_id, attestation_type, weight, asserted_at, expires_at, attestation_envelope, "
    "original_content_hash, scrub_signature_classical, scrub_signature_pqc, scrub_key_id, "
    "scrub_timestamp, pqc_completed_at, persist_row_hash, subject_key_ids, "
    "withdraws_admission_rule, cohort_scope, tier, promoted_at, additional_scrubs, admitted_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, "
    "'local', NULL, ?19, ?20)";
// Here tier and promoted_at are bound, so parameter numbers equal column positions, 1 to 22. OR
// IGNORE behaves as in kInsertLocal.
constexpr std::string_view kInsertAdmitted =
    "INSERT OR IGNORE INTO federation_attestations (attestation_id, attesting_key_id, "
    "attested_key_id, attestation_type, weight, asserted_at, expires_at, attestation_envelope, "
    "original_content_hash, scrub_signature_classical, scrub_signature_pqc, scrub_key_id, "
    "scrub_timestamp, pqc_completed_at, persist_row_hash, subject_key_ids, "
    "withdraws_admission_rule, cohort_scope, tier, promoted_at, additional_scrubs, admitted_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, "
    "?19, ?20, ?21, ?22)";
// Selecting from the attestation table means a depth is written only if that attestation is
// stored; for an unknown id the select is empty and nothing happens. OR IGNORE leaves an existing
// entry alone where kUpsertDepth would replace it.
constexpr std::string_view kRepairDepth =
    "INSERT OR IGNORE INTO federation_withdraws_admission_depths (attestation_id, depth) SELECT "
    "attestation_id, ?2 FROM federation_attestations WHERE attestation_id = ?1";
// OR REPLACE lets the subject rows of an attestation be written again, for instance with another
// tier, without a conflict error.
constexpr std::string_view kInsertSubject =
    "INSERT OR REPLACE INTO attestation_subjects (subject_key_id, dimension, asserted_at, "
    "attestation_id, tier, cohort_scope) VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
constexpr std::string_view kUpsertDepth =
    "INSERT OR REPLACE INTO federation_withdraws_admission_depths (attestation_id, depth) VALUES "
    "(?1, ?2)";

// The head of select_attestations_for_of_types, whose IN list is as long as the types asked.
constexpr std::string_view kAttestationsForOfTypesHead = FENRA_ATTESTATION_SELECT
    " WHERE attested_key_id = ?1 AND tier = 'federation' AND attestation_type IN (";
#undef FENRA_ATTESTATION_SELECT
#undef FENRA_ATTESTATION_COLUMNS

// The four group-key members an unbound envelope must not carry as a non-empty string.
constexpr std::string_view kGroupKeyMembers[] = {"community_id", "community_key_id",
                                                 "cohort_key_id", "family_key_id"};

// The largest value SQLite's signed 64-bit integer can hold; unsigned limits and offsets are
// checked against it before they are cast.
constexpr std::uint64_t kMaxSigned =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Puts a failure found after the column was read, such as a bad timestamp or a wrong JSON shape,
// into the same RowError type that SQLite type mismatches use, so callers have one error to handle
// for an undecodable row.
RowError other_conversion(int index, ColumnType type, std::string message) {
  return RowError::conversion_failure(
      index, type, ConversionCause(ConversionCause::Kind::kOther, std::move(message)));
}

json::Value json_text(std::string_view text) {
  // Most list columns hold the empty list: no reader is needed for it.
  if (text == "[]") return json::Value(json::Array{});
  try {
    return json::parse(text);
  } catch (const json::ParseError& error) {
    // The helper gets the parse error but not the column, so nothing passed on here says which
    // JSON column failed.
    throw json_column_error(error);
  }
}

json::Value json_column(const RowReader& reader, std::string_view name) {
  return json_text(reader.text_view(name));
}

base::Instant instant_of(const RowReader& reader, std::string_view name, std::string_view text) {
  try {
    // A timestamp that does not parse fails the whole row here, unlike census_instant, which
    // substitutes the current time. A record with an invented asserted_at or expires_at would look
    // genuine to its reader.
    return base::parse_rfc3339(text);
  } catch (const base::InstantParseError& error) {
    throw other_conversion(reader.index_of(name), ColumnType::kText, error.what());
  }
}

base::Instant instant_column(const RowReader& reader, std::string_view name) {
  return instant_of(reader, name, reader.text_view(name));
}

std::optional<base::Instant> optional_instant_column(const RowReader& reader,
                                                     std::string_view name) {
  const std::optional<std::string_view> text = reader.optional_text_view(name);
  // Only NULL means that there is no instant; text that is present but unreadable still throws.
  if (!text) return std::nullopt;
  return instant_of(reader, name, *text);
}

std::string content_hash_column(const Statement& row, const RowReader& reader) {
  const int index = reader.index_of("original_content_hash");
  // The type is read before the value because SQLite's column accessors may convert a value in
  // place, after which its type is no longer defined. A hash stored as text is refused here
  // instead of having its characters hex encoded as if they were raw bytes.
  const ColumnType type = row.column_type(index);
  if (type != ColumnType::kBlob) {
    throw RowError::invalid_column_type(index, "original_content_hash", type);
  }
  // The size is asked for after the blob pointer, the order SQLite documents as free of
  // conversions. The pointer belongs to the statement and holds only until the next step, so the
  // bytes are encoded before returning.
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(row.handle(), index));
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(row.handle(), index));
  // SQLite gives a null pointer for a zero-length blob, which becomes an empty string here and not
  // an error.
  return data == nullptr ? std::string() : base::hex_encode(std::span(data, size));
}

std::vector<std::string> subject_key_ids_column(const RowReader& reader) {
  const int index = reader.index_of("subject_key_ids");
  const json::Value value = json_text(reader.text_view_at(index));
  // Valid JSON is not enough: an object or a bare string in this column would otherwise be taken
  // for a list. One member that is not a string fails the row, so no subject is dropped silently.
  if (!value.is_array()) {
    throw other_conversion(index, ColumnType::kText, "subject_key_ids is not a JSON array");
  }
  std::vector<std::string> ids;
  ids.reserve(value.as_array().size());
  for (const json::Value& id : value.as_array()) {
    if (!id.is_string()) {
      throw other_conversion(index, ColumnType::kText,
                             "subject_key_ids holds a member that is not a string");
    }
    ids.push_back(id.as_string());
  }
  return ids;
}

std::vector<records::ScrubSig> additional_scrubs_column(const RowReader& reader) {
  const json::Value value = json_column(reader, "additional_scrubs");
  try {
    // The column has passed the JSON parser by now; this catches an entry of the wrong shape and
    // reports it against the column as other conversion failures are.
    return codecs::read_additional_scrubs(value);
  } catch (const codecs::ValueReadError& error) {
    throw other_conversion(reader.index_of("additional_scrubs"), ColumnType::kText, error.what());
  }
}

std::optional<std::uint8_t> admission_rule_column(const RowReader& reader) {
  const std::optional<std::int32_t> rule = reader.optional_int32("withdraws_admission_rule");
  if (!rule) return std::nullopt;
  // The range is checked before narrowing because the cast would wrap: a stored 300 would become
  // 44 and pass for a real rule.
  if (*rule < 0 || *rule > std::numeric_limits<std::uint8_t>::max()) {
    throw RowError::integral_value_out_of_range(reader.index_of("withdraws_admission_rule"), *rule);
  }
  return static_cast<std::uint8_t>(*rule);
}

std::vector<records::Attestation> collect_attestations(Statement& statement) {
  std::vector<records::Attestation> rows;
  while (statement.step()) rows.push_back(decode_attestation_row(statement));
  return rows;
}

// Runs a select whose parameters are all known at the call. The arguments fill ?1, ?2 and so on
// from left to right, so their order must follow the numbering in the SQL and not the order in
// which the numbers appear there. The rows are collected before returning, so the statement and
// the text behind sql need not outlive the call.
template <typename... Args>
std::vector<records::Attestation> attestations_of(Connection& connection, std::string_view sql,
                                                  const Args&... args) {
  Statement statement = prepare_with_parameters(connection, sql, sizeof...(Args));
  statement.bind_all(args...);
  return collect_attestations(statement);
}

// Widening keeps the value positive. Squeezed into 32 signed bits, 4294967295 would turn into -1,
// which SQLite reads as no limit at all.
std::int64_t signed_limit(std::uint32_t limit) { return static_cast<std::int64_t>(limit); }

// Used for page cursors: no cursor becomes a bound NULL, which makes the test ?1 IS NULL true and
// so starts the listing at its beginning.
std::optional<std::string> owned(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

// The census instant: unreadable text stands in as the current time, the entry still counts.
base::Instant census_instant(const RowReader& reader, std::string_view column) {
  const std::string text = reader.text(column);
  try {
    return base::parse_rfc3339(text);
  } catch (const base::InstantParseError&) {
    return base::Instant::now();
  }
}

}  // namespace

// Turns one row into a record, reading every column by name, so the select may list them in any
// order but must have all 21. The record keeps the values as stored: no signature or hash is
// checked here. The first column that does not convert throws, and the partly filled record is
// discarded.
records::Attestation decode_attestation_row(const Statement& row) {
  const RowReader reader(row);
  records::Attestation out;
  out.attestation_id = reader.text("attestation_id");
  out.attesting_key_id = reader.text("attesting_key_id");
  out.attested_key_id = reader.text("attested_key_id");
  out.attestation_type = reader.text("attestation_type");
  out.weight = reader.optional_f64("weight");
  out.asserted_at = instant_column(reader, "asserted_at");
  out.expires_at = optional_instant_column(reader, "expires_at");
  out.attestation_envelope = json_column(reader, "attestation_envelope");
  // The table keeps this hash as raw bytes, while the record carries it as hex text.
  out.original_content_hash = content_hash_column(row, reader);
  out.scrub_signature_classical = reader.text("scrub_signature_classical");
  out.scrub_signature_pqc = reader.optional_text("scrub_signature_pqc");
  out.scrub_key_id = reader.text("scrub_key_id");
  out.scrub_timestamp = instant_column(reader, "scrub_timestamp");
  out.pqc_completed_at = optional_instant_column(reader, "pqc_completed_at");
  out.persist_row_hash = reader.text("persist_row_hash");
  out.subject_key_ids = subject_key_ids_column(reader);
  out.withdraws_admission_rule = admission_rule_column(reader);
  out.cohort_scope = reader.text("cohort_scope");
  out.tier = reader.text("tier");
  out.promoted_at = optional_instant_column(reader, "promoted_at");
  out.additional_scrubs = additional_scrubs_column(reader);
  return out;
}

// Reads a revocation by the same rules as decode_attestation_row: timestamps and JSON must parse,
// and NULL is accepted only for the columns read as optional. The revoked key id is one of those,
// whereas the digest of the revoked key is required.
records::Revocation decode_revocation_row(const Statement& row) {
  const RowReader reader(row);
  records::Revocation out;
  out.revocation_id = reader.text("revocation_id");
  out.revoked_key_id = reader.optional_text("revoked_key_id");
  out.revoking_key_id = reader.text("revoking_key_id");
  out.reason = reader.optional_text("reason");
  out.revoked_at = instant_column(reader, "revoked_at");
  out.effective_at = instant_column(reader, "effective_at");
  out.revocation_envelope = json_column(reader, "revocation_envelope");
  out.original_content_hash = content_hash_column(row, reader);
  out.scrub_signature_classical = reader.text("scrub_signature_classical");
  out.scrub_signature_pqc = reader.optional_text("scrub_signature_pqc");
  out.scrub_key_id = reader.text("scrub_key_id");
  out.scrub_timestamp = instant_column(reader, "scrub_timestamp");
  out.pqc_completed_at = optional_instant_column(reader, "pqc_completed_at");
  out.observed_region = reader.text("observed_region");
  out.revoked_after = optional_instant_column(reader, "revoked_after");
  out.persist_row_hash = reader.text("persist_row_hash");
  out.revoked_key_sha256_ed25519_raw = reader.text("revoked_key_sha256_ed25519_raw");
  return out;
}

bool attester_holds_retraction(Connection& connection, std::string_view attestation_type,
                               std::string_view attesting_key_id,
                               std::string_view referenced_attestation_id) {
  // The referenced id is compared here, not in SQL: only a top-level string member counts, and
  // an envelope that does not parse is passed over instead of failing the probe.
  Statement statement = prepare_with_parameters(connection, kRetractionProbe, 2);
  statement.bind_all(attestation_type, attesting_key_id);
  // Several retractions may exist under one attester and type, so the scan goes on until one names
  // the id. An early return ends the statement through its destructor.
  while (statement.step()) {
    const std::string text = RowReader(statement).text("attestation_envelope");
    json::Value envelope;
    try {
      envelope = json::parse(text);
    } catch (const json::ParseError&) {
      continue;
    }
    // JSON such as an array or a number parses without error but has no members to look up.
    if (!envelope.is_object()) continue;
    const json::Value* target = envelope.find("references_attestation_id");
    if (target != nullptr && target->is_string() &&
        target->as_string() == referenced_attestation_id) {
      return true;
    }
  }
  return false;
}

// None means that no such attestation is stored. The lookup ignores tier, so a local row is found
// as well.
std::optional<std::string> select_attestation_row_hash(Connection& connection,
                                                       std::string_view attestation_id) {
  Statement statement = prepare_with_parameters(connection, kRowHash, 1);
  statement.bind(1, attestation_id);
  if (!statement.step()) return std::nullopt;
  return RowReader(statement).text("persist_row_hash");
}

// The pairs hold the attester and the envelope text, unparsed. A key with several live claims
// appears once for each, so callers that count holders must remove repeats themselves.
std::vector<std::pair<std::string, std::string>> select_holder_claims(Connection& connection,
                                                                      std::string_view claim_type) {
  Statement statement = prepare_with_parameters(connection, kHolderClaims, 3);
  statement.bind_all(claim_type, "withdraws", "recants");
  std::vector<std::pair<std::string, std::string>> claims;
  while (statement.step()) {
    const RowReader reader(statement);
    std::string holder = reader.text("attesting_key_id");
    claims.emplace_back(std::move(holder), reader.text("attestation_envelope"));
  }
  return claims;
}

std::vector<records::Attestation> select_attestations_by(Connection& connection,
                                                         std::string_view attesting_key_id) {
  return attestations_of(connection, kAttestationsBy, attesting_key_id);
}

std::vector<records::Attestation> select_attestations_for(Connection& connection,
                                                          std::string_view attested_key_id) {
  return attestations_of(connection, kAttestationsFor, attested_key_id);
}

std::vector<records::Attestation> select_attestations_for_of_types(
    Connection& connection, std::string_view attested_key_id,
    const std::vector<std::string>& attestation_types) {
  // No types asked for means no rows, without going to the database.
  if (attestation_types.empty()) return {};
  std::string sql(kAttestationsForOfTypesHead);
  for (std::size_t i = 0; i < attestation_types.size(); ++i) {
    // Numbering starts at 2 because ?1 is the attested key: for two types the list becomes ?2, ?3.
    // Only placeholders enter the text, never the type names, which are bound below at i + 2. A
    // type given twice does no harm, since IN tests membership.
    sql += (i == 0 ? "?" : ", ?") + std::to_string(i + 2);
  }
  // `+asserted_at`: an order the (attested_key_id, asserted_at) index would give leads the
  // planner, without statistics, to walk every row about the key; this seeks each type instead.
  sql += ") ORDER BY +asserted_at DESC";
  const int parameters = static_cast<int>(attestation_types.size()) + 1;
  Statement statement = prepare_with_parameters(connection, sql, parameters);
  statement.bind(1, attested_key_id);
  for (std::size_t i = 0; i < attestation_types.size(); ++i) {
    statement.bind(static_cast<int>(i) + 2, attestation_types[i]);
  }
  return collect_attestations(statement);
}

std::vector<records::Attestation> select_attestations_by_subject(Connection& connection,
                                                                 std::string_view subject_key_id) {
  // The joined SQL is a temporary that lives until the end of this full expression, and
  // attestations_of has finished stepping by then.
  return attestations_of(connection,
                         "SELECT " + std::string(kPrefixedAttestationColumns) +
                             std::string(kAttestationsBySubject),
                         subject_key_id);
}

std::vector<records::AttestationTypeCensusRow> select_attestation_type_census(
    Connection& connection) {
  Statement statement = prepare_with_parameters(connection, kCensus, 0);
  std::vector<records::AttestationTypeCensusRow> entries;
  while (statement.step()) {
    const RowReader reader(statement);
    records::AttestationTypeCensusRow entry;
    entry.attestation_type = reader.text("attestation_type");
    const std::int64_t count = reader.int64("COUNT(*)");
    // COUNT is never negative in SQLite; the guard makes the cast to unsigned total, since a
    // negative value would turn into a huge count.
    entry.count = count < 0 ? 0 : static_cast<std::uint64_t>(count);
    entry.oldest = census_instant(reader, "MIN(asserted_at)");
    entry.newest = census_instant(reader, "MAX(asserted_at)");
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Gives the text with or without the time limit. The limit is left out altogether when there is
// none, so the parameter count passed to prepare must follow the same flag: 1 with it, 0 without.
// The limit is inclusive, so a row asserted exactly at since is returned.
std::string consent_revocations_sql(bool with_since) {
  std::string sql(kConsentRevocationsHead);
  if (with_since) sql += " AND asserted_at >= ?1";
  sql += " ORDER BY asserted_at DESC";
  return sql;
}

std::vector<records::Attestation> select_consent_revocations(
    Connection& connection, const std::optional<base::Instant>& since) {
  const std::string sql = consent_revocations_sql(since.has_value());
  Statement statement = prepare_with_parameters(connection, sql, since ? 1 : 0);
  if (since) statement.bind(1, stored_instant_text(*since));
  return collect_attestations(statement);
}

// Builds an SQL condition that is true for an envelope not tied to any group. Two parts must hold:
// none of the four group members is a non-empty top-level string, and no nested object pairs a
// content hash with a community key. The column name goes into the text as it stands, so pass a
// fixed column name and never input.
std::string unbound_envelope_predicate(std::string_view column) {
  const std::string c(column);
  std::string sql = "(";
  for (std::string_view key : kGroupKeyMembers) {
    const std::string k(key);
    // json_type gives NULL for a missing member, and NULL <> 'text' is not true in SQL, so without
    // IFNULL an envelope lacking the member would wrongly count as bound. With it, a missing
    // member, a number and an empty string all pass as unbound, and only a non-empty string fails.
    sql += "(IFNULL(json_type(" + c + ", '$." + k + "'), '') <> 'text' OR json_extract(" + c +
           ", '$." + k + "') = '') AND ";
  }
  // Only two depths are searched: objects directly under the root, and objects inside an array
  // directly under the root. So {"a":{...}} and {"a":[{...}]} are examined, but {"a":{"b":{...}}}
  // is not. Such an object binds the envelope only if its content_sha256 is a string of 64 hex
  // digits, in either case, and its community_key_id is a non-empty string. GLOB with a negated
  // class finds any character that is not hex.
  sql += "NOT EXISTS (SELECT 1 FROM json_tree(" + c +
         ") ptr WHERE ptr.type = 'object' AND ((ptr.path = '$' AND ptr.fullkey <> '$') OR "
         "ptr.path IN (SELECT top.fullkey FROM json_each(" +
         c +
         ") top WHERE top.type = 'array')) AND json_type(ptr.value, '$.content_sha256') = 'text' "
         "AND length(json_extract(ptr.value, '$.content_sha256')) = 64 AND "
         "json_extract(ptr.value, '$.content_sha256') NOT GLOB '*[^0-9a-fA-F]*' AND "
         "json_type(ptr.value, '$.community_key_id') = 'text' AND json_extract(ptr.value, "
         "'$.community_key_id') <> '')";
  sql += ")";
  return sql;
}

// Joins the three parts in their only valid order: the head ends in AND and the tail begins with
// it, so the predicate fits between them without further glue.
std::string widening_candidates_sql() {
  std::string sql(kWideningHead);
  sql += unbound_envelope_predicate("a.attestation_envelope");
  sql += kWideningTail;
  return sql;
}

std::vector<records::Attestation> select_widening_candidates(Connection& connection,
                                                             std::optional<std::string_view> after,
                                                             std::uint32_t limit) {
  // Built once: the text depends on constants only.
  static const std::string sql = widening_candidates_sql();
  // The arguments become ?1 to ?4: cursor, limit, the type that retires a row and the type checked
  // for a wider counterpart. The limit is ?2 although it stands last in the SQL.
  return attestations_of(connection, sql, owned(after), signed_limit(limit), "supersedes",
                         "delegates_to");
}

// No recorded depth is returned as none, which is not the same as a stored depth of 0.
std::optional<std::int64_t> select_withdraws_admission_depth(Connection& connection,
                                                             std::string_view attestation_id) {
  Statement statement = prepare_with_parameters(connection, kAdmissionDepth, 1);
  statement.bind(1, attestation_id);
  if (!statement.step()) return std::nullopt;
  return RowReader(statement).int64("depth");
}

std::vector<std::string> select_trust_direction_held_among(
    Connection& connection, const std::vector<std::string>& attestation_ids) {
  std::vector<std::string> held;
  // An empty question has an empty answer, so no statement is prepared.
  if (attestation_ids.empty()) return held;
  json::Array ids;
  ids.reserve(attestation_ids.size());
  for (const std::string& id : attestation_ids) ids.emplace_back(id);
  Statement statement = prepare_with_parameters(connection, kTrustDirectionHeld, 1);
  // The result is in id order and not in the order asked, and an id asked twice is not returned
  // twice for it; match by value, not by position. The ids travel as one JSON text, so quotes
  // inside them are escaped by the writer.
  statement.bind(1, json::write_compact(json::Value(std::move(ids))));
  while (statement.step()) held.push_back(RowReader(statement).text("attestation_id"));
  return held;
}

std::vector<records::Attestation> select_live_consent_grants_by(Connection& connection,
                                                                std::string_view granter) {
  return attestations_of(connection, kLiveGrantsBy, granter);
}

std::vector<records::Attestation> select_live_consent_grants_for(Connection& connection,
                                                                 std::string_view grantee) {
  // Selects by the grantee recorded in consent_peer_set_for and not by the attested key of the
  // grant itself.
  return attestations_of(connection, kLiveGrantsFor, grantee);
}

std::vector<records::Attestation> select_scores_citing_content(Connection& connection,
                                                               std::string_view content_hash) {
  // A percent sign or underscore in the text acts as a wildcard in the LIKE form, and instr would
  // take it literally, so such input goes the other way. A plain hex hash contains neither and
  // takes the instr path.
  if (content_hash.find_first_of("%_") != std::string_view::npos) {
    std::string pattern = "%";
    pattern += content_hash;
    pattern += "%";
    return attestations_of(connection, kBindingContentLike, pattern, content_hash);
  }
  std::string folded(content_hash);
  // instr is case sensitive, so the needle is folded just as SQLite's lower() folds the envelope:
  // A to Z only, other bytes untouched. AB12 becomes ab12. The result holds candidates that merely
  // contain the text; whether a row really binds the content is for the caller to decide.
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return attestations_of(connection, kBindingContent, folded, content_hash);
}

std::vector<std::string> select_expired_attestation_ids(Connection& connection,
                                                        base::Instant cutoff, std::uint64_t limit,
                                                        std::uint64_t offset) {
  // A limit above the signed range is capped, because a plain cast would give a negative number,
  // which SQLite takes as no limit. An offset above it becomes 0, which is also how SQLite treats
  // a negative offset.
  const std::int64_t bound_limit =
      static_cast<std::int64_t>(limit > kMaxSigned ? kMaxSigned : limit);
  const std::int64_t bound_offset = offset > kMaxSigned ? 0 : static_cast<std::int64_t>(offset);
  Statement statement = prepare_with_parameters(connection, kExpiredIds, 3);
  // The cutoff is bound in the stored text form, so the less-than test on text is a test on time.
  statement.bind_all(stored_instant_text(cutoff), bound_limit, bound_offset);
  std::vector<std::string> ids;
  while (statement.step()) ids.push_back(RowReader(statement).text("attestation_id"));
  return ids;
}

std::vector<records::Attestation> select_local_tier_attestations(
    Connection& connection, std::optional<std::string_view> after, std::uint32_t limit) {
  // Pass the id of the last row received to get the next page; the comparison is strict, so that
  // row does not come again.
  return attestations_of(connection, kLocalTier, owned(after), signed_limit(limit));
}

std::vector<records::Attestation> select_attestations_for_migration(
    Connection& connection, std::optional<std::string_view> after, std::uint32_t limit) {
  return attestations_of(connection, kForMigration, owned(after), signed_limit(limit));
}

std::vector<records::Attestation> select_attestations_referencing(
    Connection& connection, std::string_view referenced_attestation_id) {
  // The three types fill ?2 to ?4 of one IN list, so their order among themselves makes no
  // difference.
  return attestations_of(connection, kReferencing, referenced_attestation_id, "withdraws",
                         "recants", "supersedes");
}

std::vector<PendingAttestationRow> select_hybrid_pending_attestations(Connection& connection,
                                                                      std::int64_t limit) {
  Statement statement = prepare_with_parameters(connection, kHybridPending, 1);
  // The limit is passed on unchanged, and SQLite reads a negative one as no limit.
  statement.bind(1, limit);
  std::vector<PendingAttestationRow> rows;
  while (statement.step()) {
    const RowReader reader(statement);
    PendingAttestationRow row;
    row.attestation_id = reader.text("attestation_id");
    // The envelope is returned as the exact stored text. Parsing and writing it again could change
    // its bytes, and malformed JSON would fail a listing that has no need to look inside.
    row.envelope_text = reader.text("attestation_envelope");
    row.scrub_signature_classical = reader.text("scrub_signature_classical");
    rows.push_back(std::move(row));
  }
  return rows;
}

// Returns revocations with the latest effective_at first, including any that take effect in the
// future. Deciding whether one already applies is left to the caller.
std::vector<records::Revocation> select_revocations_for_subject(Connection& connection,
                                                                std::string_view digest) {
  Statement statement = prepare_with_parameters(connection, kRevocationsForSubject, 1);
  statement.bind(1, digest);
  std::vector<records::Revocation> rows;
  while (statement.step()) rows.push_back(decode_revocation_row(statement));
  return rows;
}

void delete_local_attestations_of_dimension(Connection& writer, std::string_view attesting_key_id,
                                            std::string_view dimension) {
  // Renditions first: the subquery that finds them needs the rows still present.
  prepare_with_parameters(writer, kDeleteLocalRenditions, 2)
      .bind_all(attesting_key_id, dimension)
      .run();
  // The tier test in the SQL spares federation rows of the same dimension. Both deletes run on
  // their own here, so a caller that needs them to succeed or fail together must hold a
  // transaction.
  prepare_with_parameters(writer, kDeleteLocalRows, 2).bind_all(attesting_key_id, dimension).run();
}

// Writes a row into the local tier whatever row.tier says, and returns whether it went in. The
// envelope text and the hash bytes come as separate arguments, and row.attestation_envelope and
// row.original_content_hash are not consulted, so the caller must make sure they agree.
bool insert_local_attestation_row(Connection& writer, const records::Attestation& row,
                                  std::string_view envelope_text,
                                  std::span<const std::uint8_t> original_content_hash,
                                  base::Instant admitted_at) {
  json::Array subjects;
  subjects.reserve(row.subject_key_ids.size());
  for (const std::string& id : row.subject_key_ids) subjects.emplace_back(id);

  Statement insert = prepare_with_parameters(writer, kInsertLocal, 20);
  // Optional instants are turned into optional text first, so that an absent one is bound as NULL
  // and not as an empty string, which the decoder would refuse as a timestamp.
  std::optional<std::string> expires_at;
  if (row.expires_at) expires_at = stored_instant_text(*row.expires_at);
  std::optional<std::string> pqc_completed_at;
  if (row.pqc_completed_at) pqc_completed_at = stored_instant_text(*row.pqc_completed_at);
  insert.bind(1, row.attestation_id)
      .bind(2, row.attesting_key_id)
      .bind(3, row.attested_key_id)
      .bind(4, row.attestation_type)
      .bind(5, row.weight)
      .bind(6, stored_instant_text(row.asserted_at))
      .bind(7, expires_at)
      // The envelope (kilobytes for a trace's) stays the caller's until run() below.
      .bind_unowned(8, envelope_text)
      .bind_blob(9, original_content_hash)
      .bind(10, row.scrub_signature_classical)
      .bind(11, row.scrub_signature_pqc)
      .bind(12, row.scrub_key_id)
      .bind(13, stored_instant_text(row.scrub_timestamp))
      .bind(14, pqc_completed_at)
      .bind(15, row.persist_row_hash)
      .bind(16, json::write_compact(json::Value(std::move(subjects))))
      .bind(17, std::nullopt)  // a local row was admitted under no withdraws rule
      .bind(18, row.cohort_scope)
      // A local row carries no co-signatures: they are added when it is promoted.
      .bind(19, "[]")
      .bind(20, stored_instant_text(admitted_at));
  insert.run();
  // An ignored insert changes no rows, so this is 0 then and 1 for a new row. It must be read
  // straight after run(), because any later write on this connection overwrites the count.
  return writer.changes() > 0;
}

// Writes a row with the tier, promotion time and admission rule it carries, and returns whether it
// went in. The envelope, hash, subjects and co-signatures come ready for storage in columns, not
// from the matching fields of row, so the two must describe the same attestation.
bool insert_admitted_attestation_row(Connection& writer, const records::Attestation& row,
                                     const AdmittedColumns& columns, base::Instant admitted_at) {
  std::optional<std::int64_t> rule;
  // The one-byte rule is widened to the integer type that is bound; an absent rule stays NULL,
  // which the consent revocation select relies on to pass such rows over.
  if (row.withdraws_admission_rule) rule = *row.withdraws_admission_rule;
  std::optional<std::string> expires_at;
  if (row.expires_at) expires_at = stored_instant_text(*row.expires_at);
  std::optional<std::string> pqc_completed_at;
  if (row.pqc_completed_at) pqc_completed_at = stored_instant_text(*row.pqc_completed_at);
  std::optional<std::string> promoted_at;
  if (row.promoted_at) promoted_at = stored_instant_text(*row.promoted_at);
  Statement insert = prepare_with_parameters(writer, kInsertAdmitted, 22);
  insert.bind(1, row.attestation_id)
      .bind(2, row.attesting_key_id)
      .bind(3, row.attested_key_id)
      .bind(4, row.attestation_type)
      .bind(5, row.weight)
      .bind(6, stored_instant_text(row.asserted_at))
      .bind(7, expires_at)
      .bind(8, columns.envelope_text)
      .bind_blob(9, columns.original_content_hash)
      .bind(10, row.scrub_signature_classical)
      .bind(11, row.scrub_signature_pqc)
      .bind(12, row.scrub_key_id)
      .bind(13, stored_instant_text(row.scrub_timestamp))
      .bind(14, pqc_completed_at)
      .bind(15, row.persist_row_hash)
      .bind(16, columns.subject_key_ids)
      .bind(17, rule)
      .bind(18, row.cohort_scope)
      .bind(19, row.tier)
      .bind(20, promoted_at)
      .bind(21, columns.additional_scrubs)
      .bind(22, stored_instant_text(admitted_at));
  insert.run();
  // False means that the insert was ignored. A caller that must tell an identical row from a
  // different one under that id can compare hashes through select_attestation_row_hash.
  return writer.changes() > 0;
}

// Writes one index row per subject key, so that subject lookups need not open each attestation's
// JSON. The tier is taken from the argument and not from row.tier, so the caller must pass the
// tier the attestation is really stored under. Keys indexed earlier that are no longer among the
// subjects are not removed.
void write_attestation_subject_rows(Connection& writer, const records::Attestation& row,
                                    const std::optional<std::string>& dimension,
                                    std::string_view tier) {
  const std::string asserted_at = stored_instant_text(row.asserted_at);
  for (const std::string& subject : federation::rules::attestation_subject_keys(row)) {
    prepare_with_parameters(writer, kInsertSubject, 6)
        .bind_all(subject, dimension, asserted_at, row.attestation_id, tier, row.cohort_scope)
        .run();
  }
}

// Fills in a missing depth only; use upsert_withdraws_admission_depth to change one that is
// already recorded.
void repair_withdraws_admission_depth(Connection& writer, std::string_view attestation_id,
                                      std::int64_t depth) {
  prepare_with_parameters(writer, kRepairDepth, 2).bind_all(attestation_id, depth).run();
}

void upsert_withdraws_admission_depth(Connection& writer, std::string_view attestation_id,
                                      std::int64_t depth) {
  prepare_with_parameters(writer, kUpsertDepth, 2).bind_all(attestation_id, depth).run();
}

// Lists federation attestations newest first, for one subject or for all, resuming after a cursor.
// Clauses are added only when needed, and a running counter numbers their placeholders, so binding
// has to follow the same order. With a subject and a cursor the numbers are ?1 for the subject, ?2
// and ?3 for the cursor and ?4 for the limit; with neither, the limit is ?1.
std::vector<records::Attestation> select_attestation_log(
    Connection& connection, const std::optional<std::string>& subject_key_id,
    const std::optional<records::AttestationCursor>& cursor, std::int64_t limit) {
  // Only fixed texts and placeholder numbers enter the SQL; every value is bound.
  std::string from = "federation_attestations fa";
  std::string conditions = "fa.tier = 'federation'";
  int parameter = 0;
  // The join goes through the subject rows without rechecking the attestation's own
  // subject_key_ids, so rows that are merely about the key are listed too, unlike in
  // select_attestations_by_subject.
  if (subject_key_id) {
    from =
        "attestation_subjects s JOIN federation_attestations fa ON fa.attestation_id = "
        "s.attestation_id";
    conditions += " AND s.subject_key_id = ?" + std::to_string(++parameter);
  }
  if (cursor) {
    // The pair is compared as a row value: an earlier asserted_at qualifies, and at an equal one a
    // smaller id does. After the cursor (10:00, m), the row (10:00, k) comes next and (10:00, p)
    // does not. Both columns sort descending to match; changing the order on one side alone would
    // skip or repeat rows.
    const int at = ++parameter;
    const int id = ++parameter;
    conditions += " AND (fa.asserted_at, fa.attestation_id) < (?" + std::to_string(at) + ", ?" +
                  std::to_string(id) + ")";
  }
  const int limit_parameter = ++parameter;
  // One attestation can have several subject rows, and DISTINCT folds the repeats from the join
  // before LIMIT counts them. Without a subject there is no join and nothing to fold.
  const std::string sql = std::string("SELECT ") + (subject_key_id ? "DISTINCT " : "") +
                          std::string(kPrefixedAttestationColumns) + " FROM " + from + " WHERE " +
                          conditions +
                          " ORDER BY fa.asserted_at DESC, fa.attestation_id DESC LIMIT ?" +
                          std::to_string(limit_parameter);
  // A failure names its stage: preparing, binding and stepping, or decoding a row.
  const auto stage = [](std::string_view label, auto&& fn) -> decltype(fn()) {
    // Both error types of the SQLite layer become one backend error here, so callers of this
    // listing do not see SqliteError or RowError. The deduced return type lets the same wrapper
    // pass back a statement, a flag, a record or nothing.
    try {
      return fn();
    } catch (const SqliteError& error) {
      throw records::FederationError::backend(std::string(label) + error.what());
    } catch (const RowError& error) {
      throw records::FederationError::backend(std::string(label) + error.what());
    }
  };
  Statement statement = stage("list_attestation_log prepare: ", [&] {
    return prepare_with_parameters(connection, sql, limit_parameter);
  });
  std::vector<records::Attestation> rows;
  stage("list_attestation_log query: ", [&] {
    // The counter repeats the order in which the placeholders were numbered above: subject, cursor
    // instant, cursor id, limit. A clause added there needs its bind at the same place here.
    int next = 0;
    if (subject_key_id) statement.bind(++next, *subject_key_id);
    if (cursor) {
      // The text form attestations are stored in, so the keyset compares like with like.
      statement.bind(++next, stored_instant_text(cursor->last_asserted_at));
      statement.bind(++next, cursor->last_attestation_id);
    }
    statement.bind(++next, limit);
  });
  while (stage("list_attestation_log query: ", [&] { return statement.step(); })) {
    // Rows gathered so far are lost when one fails to decode; the error leaves the function before
    // anything is returned.
    rows.push_back(
        stage("list_attestation_log row: ", [&] { return decode_attestation_row(statement); }));
  }
  return rows;
}

// Runs a score query whose WHERE clause was built elsewhere. The clause must number its
// placeholders from ?1 in the order of conditions.values() and use the aliases s and fa, since
// those are the names joined here. The limit takes the next number: with three values it is ?4.
std::vector<records::Attestation> select_score_rows(Connection& connection,
                                                    const read_query::ScoreConditions& conditions,
                                                    std::int64_t limit) {
  const int limit_parameter = static_cast<int>(conditions.values().size()) + 1;
  const std::string sql =
      "SELECT DISTINCT " + std::string(kPrefixedAttestationColumns) +
      " FROM attestation_subjects s JOIN federation_attestations fa ON fa.attestation_id = "
      "s.attestation_id " +
      conditions.where() + " ORDER BY fa.asserted_at DESC, fa.attestation_id DESC LIMIT ?" +
      std::to_string(limit_parameter);
  Statement statement = prepare_with_parameters(connection, sql, limit_parameter);
  int index = 0;
  for (const read_query::FilterValue& value : conditions.values()) {
    ++index;
    // Each value is bound under its own SQLite type, because SQLite does not treat the number 0.5
    // and the text 0.5 as equal when no column affinity converts them.
    if (const auto* text = std::get_if<std::string>(&value)) {
      statement.bind(index, *text);
    } else if (const auto* real = std::get_if<double>(&value)) {
      statement.bind(index, *real);
    } else if (const auto* at = std::get_if<base::Instant>(&value)) {
      // The text form attestations keep their instants in, so comparisons are like with like.
      statement.bind(index, stored_instant_text(*at));
    } else {
      std::string joined;  // the SQLite conditions bind no lists; kept total all the same
      for (const std::string& member : std::get<std::vector<std::string>>(value)) {
        if (!joined.empty()) joined += ',';
        joined += member;
      }
      statement.bind(index, joined);
    }
  }
  // The limit is bound last, under the number just past the filter values.
  statement.bind(limit_parameter, limit);
  return collect_attestations(statement);
}

// Returns the supersedes, withdraws and recants rows made by any of the given keys. Both tiers are
// included and no order is set, so callers that depend on either must filter or sort the result.
std::vector<records::Attestation> select_attester_retractions(
    Connection& connection, const std::vector<std::string>& attesters) {
  // Without attesters there is nothing to look for, and no statement is built.
  if (attesters.empty()) return {};
  std::string list;
  for (std::size_t i = 1; i <= attesters.size(); ++i) {
    if (i > 1) list += ',';
    // Three attesters give ?1,?2,?3. The text depends only on how many there are, and the keys
    // themselves are bound below.
    list += "?" + std::to_string(i);
  }
  const std::string sql = "SELECT " + std::string(kPrefixedAttestationColumns) +
                          " FROM federation_attestations fa WHERE fa.attestation_type IN "
                          "('supersedes','withdraws','recants') AND fa.attesting_key_id IN (" +
                          list + ")";
  Statement statement = prepare_with_parameters(connection, sql, static_cast<int>(attesters.size()));
  for (std::size_t i = 0; i < attesters.size(); ++i) {
    statement.bind(static_cast<int>(i + 1), attesters[i]);
  }
  return collect_attestations(statement);
}

}  // namespace fenra::store::sqlite
