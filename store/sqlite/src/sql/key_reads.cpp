/*
 * Finds rows of federation_keys and turns them into KeyRecord values. The whole-record queries
 * share one column list and meet in decode_key_record_row, which looks columns up by name and so
 * accepts both the eighteen and the twenty column form. Decoding is strict for keys, signatures,
 * hashes, envelopes and roles, where a bad value throws, but forgiving for timestamps and the two
 * local annotations. Reads that need a single column go through single_text and never decode the
 * rest of the row, so a damaged column elsewhere does not stop them.
 */
#include "fenra/store/sqlite/sql/key_reads.hpp"

#include <span>
#include <utility>

#include "fenra/base/encoding.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/scrub_sig.hpp"
#include "fenra/records/key_role_rules.hpp"
#include "fenra/store/sqlite/trace_rows.hpp"

namespace fenra::store::sqlite {

namespace {

// The columns of a whole key record, in the order every key SELECT lists them: eighteen, then
// the two local annotations.
#define FENRA_KEY_COLUMNS_18                                                              \
  "key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, identity_type, "    \
  "identity_ref, valid_from, valid_until, registration_envelope, original_content_hash, " \
  "scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp, "       \
  "pqc_completed_at, persist_row_hash, roles, attestation_evidence"
#define FENRA_KEY_COLUMNS_20 FENRA_KEY_COLUMNS_18 ", consent_role, additional_scrubs"

constexpr std::string_view kSelectKeyRecord =
    "SELECT " FENRA_KEY_COLUMNS_20 " FROM federation_keys WHERE key_id = ?1";
// There is no ORDER BY, so callers must not rely on the order of the records, unlike with the two
// queries below.
constexpr std::string_view kSelectKeysForIdentity =
    "SELECT " FENRA_KEY_COLUMNS_20 " FROM federation_keys WHERE identity_ref = ?1";
constexpr std::string_view kSelectKeysByIdentityType =
    "SELECT " FENRA_KEY_COLUMNS_20 " FROM federation_keys WHERE identity_type = ?1 ORDER BY key_id";
// The pattern matches the letters anywhere in the text, so a type such as "noncanonical" is
// returned too; the rows are candidates, not a final answer. The two local annotations are not
// selected, so the decoded records carry no consent role and no additional scrubs.
constexpr std::string_view kSelectCanonicalCandidates =
    "SELECT " FENRA_KEY_COLUMNS_18
    " FROM federation_keys WHERE identity_type LIKE '%canonical%' ORDER BY key_id";
constexpr std::string_view kSelectRowHash =
    "SELECT persist_row_hash FROM federation_keys WHERE key_id = ?1";
constexpr std::string_view kSelectIdentityType =
    "SELECT identity_type FROM federation_keys WHERE key_id = ?1";
// The NOT NULL condition turns a key without a granter into "no row". Without it single_text would
// ask for required text from a NULL column.
constexpr std::string_view kSelectTrustGranter =
    "SELECT trusted_by FROM federation_keys WHERE key_id = ?1 AND trusted_by IS NOT NULL";

#undef FENRA_KEY_COLUMNS_20
#undef FENRA_KEY_COLUMNS_18

// Reports a value that has the right storage class but unacceptable content, tied to its column
// index so the error shows where it came from.
RowError other_conversion(int index, ColumnType type, std::string message) {
  return RowError::conversion_failure(
      index, type, ConversionCause(ConversionCause::Kind::kOther, std::move(message)));
}

// Timestamps of key rows: unreadable text reads as the current time.
base::Instant lenient_instant(const std::string& text) {
  // Only unparsable text is forgiven. The fallback is taken afresh on each call, so reading the
  // same bad row twice can give two different instants.
  try {
    return base::parse_rfc3339(text);
  } catch (const base::InstantParseError&) {
    return base::Instant::now();
  }
}

// The parse error is rethrown in the form used for column failures, so callers need not know about
// the JSON reader's own exception.
base::json::Value json_column(const RowReader& reader, std::string_view name) {
  const std::string text = reader.text(name);
  try {
    return base::json::parse(text);
  } catch (const base::json::ParseError& error) {
    throw json_column_error(error);
  }
}

// NULL means no roles and is tested first because json_column needs text. '["a","b"]' gives two
// roles and '[]' gives none, while '"a"' or '["a",1]' throws; a list is never returned in part.
std::vector<std::string> roles_column(const RowReader& reader) {
  std::vector<std::string> roles;
  if (reader.optional_text("roles") == std::nullopt) return roles;
  const base::json::Value value = json_column(reader, "roles");
  if (!value.is_array()) {
    throw other_conversion(reader.index_of("roles"), ColumnType::kText,
                           "roles is not a JSON array");
  }
  for (const base::json::Value& role : value.as_array()) {
    if (!role.is_string()) {
      throw other_conversion(reader.index_of("roles"), ColumnType::kText,
                             "roles holds a member that is not a string");
    }
    roles.push_back(role.as_string());
  }
  return roles;
}

// The storage class is checked before the bytes are read, because SQLite would otherwise convert a
// text value to a blob without complaint. The result is hex, two characters per byte, and the
// length is not checked here.
std::string content_hash_column(const Statement& row, const RowReader& reader) {
  const int index = reader.index_of("original_content_hash");
  const ColumnType type = row.column_type(index);
  if (type != ColumnType::kBlob) {
    throw RowError::invalid_column_type(index, "original_content_hash", type);
  }
  const std::vector<std::uint8_t> bytes = row.column_blob(index);
  return base::hex_encode(bytes);
}

// An optional column: any failure (no such column, NULL, another type) gives none.
std::optional<std::string> tolerant_text(const RowReader& reader, std::string_view name) {
  try {
    return reader.optional_text(name);
  } catch (const RowError&) {
    return std::nullopt;
  }
}

// NULL, empty text and "unregistered" all come out as none, so callers have one case to test for a
// key without a consent role.
std::optional<std::string> consent_role_column(const RowReader& reader) {
  std::optional<std::string> role = tolerant_text(reader, "consent_role");
  if (role && (role->empty() || *role == "unregistered")) role.reset();
  return role;
}

// Absent, NULL or malformed JSON gives an empty list, so a bad annotation does not make the key
// unreadable. Only ParseError is absorbed; another exception from the decoder would still reach
// the caller.
std::vector<records::ScrubSig> additional_scrubs_column(const RowReader& reader) {
  const std::optional<std::string> text = tolerant_text(reader, "additional_scrubs");
  if (!text) return {};
  try {
    return codecs::decode_additional_scrubs(*text);
  } catch (const base::json::ParseError&) {
    return {};
  }
}

// Runs `bind` once, after preparing and before the first step. A row that fails to decode throws
// out of the loop, so one bad row fails the whole list and the records gathered so far are
// dropped.
template <typename Bind>
std::vector<records::KeyRecord> collect_records(Connection& connection, std::string_view sql,
                                                Bind&& bind) {
  Statement statement = connection.prepare(sql);
  bind(statement);
  std::vector<records::KeyRecord> records;
  while (statement.step()) records.push_back(decode_key_record_row(statement));
  return records;
}

// One required text column of the row of `key_id`.
std::optional<std::string> single_text(Connection& connection, std::string_view sql,
                                       std::string_view column, std::string_view key_id) {
  Statement statement = connection.prepare(sql);
  statement.bind(1, key_id);
  if (!statement.step()) return std::nullopt;
  return RowReader(statement).text(column);
}

}  // namespace

// The statement must already stand on a row; this function neither steps nor resets it. Columns
// are read in the order written, so when several are bad the first one here decides which error is
// thrown.
records::KeyRecord decode_key_record_row(const Statement& row) {
  const RowReader reader(row);
  records::KeyRecord record;
  record.key_id = reader.text("key_id");
  record.pubkey_ed25519_base64 = reader.text("pubkey_ed25519_base64");
  record.pubkey_ml_dsa_65_base64 = reader.optional_text("pubkey_ml_dsa_65_base64");
  record.algorithm = reader.text("algorithm");
  record.identity_type = reader.text("identity_type");
  record.identity_ref = reader.text("identity_ref");
  record.valid_from = lenient_instant(reader.text("valid_from"));
  // NULL leaves the field unset, so a missing end date stays distinct from an unreadable one,
  // which becomes the current time.
  if (auto until = reader.optional_text("valid_until"))
    record.valid_until = lenient_instant(*until);
  record.registration_envelope = json_column(reader, "registration_envelope");
  record.original_content_hash = content_hash_column(row, reader);
  record.scrub_signature_classical = reader.text("scrub_signature_classical");
  record.scrub_signature_pqc = reader.optional_text("scrub_signature_pqc");
  record.scrub_key_id = reader.text("scrub_key_id");
  record.scrub_timestamp = lenient_instant(reader.text("scrub_timestamp"));
  if (auto completed = reader.optional_text("pqc_completed_at")) {
    record.pqc_completed_at = lenient_instant(*completed);
  }
  record.persist_row_hash = reader.text("persist_row_hash");
  record.roles = roles_column(reader);
  // NULL is checked first since json_column accepts text only; a present but malformed value
  // throws, unlike additional_scrubs.
  if (reader.optional_text("attestation_evidence")) {
    record.attestation_evidence = json_column(reader, "attestation_evidence");
  }
  record.consent_role = consent_role_column(reader);
  record.additional_scrubs = additional_scrubs_column(reader);
  return record;
}

std::optional<records::KeyRecord> select_key_record(Connection& connection,
                                                    std::string_view key_id) {
  Statement statement = connection.prepare(kSelectKeyRecord);
  statement.bind(1, key_id);
  if (!statement.step()) return std::nullopt;
  return decode_key_record_row(statement);
}

// Hands back the statement already standing on the row, so the caller can pass it straight to
// decode_key_record_row; stepping it again first would move past the only row. Lookup and decoding
// thus fail in separate calls. The statement must be destroyed before its connection is closed.
std::optional<Statement> step_key_record(Connection& connection, std::string_view key_id) {
  Statement statement = connection.prepare(kSelectKeyRecord);
  statement.bind(1, key_id);
  if (!statement.step()) return std::nullopt;
  return statement;
}

std::vector<records::KeyRecord> select_keys_for_identity(Connection& connection,
                                                         std::string_view identity_ref) {
  return collect_records(connection, kSelectKeysForIdentity,
                         [&](Statement& statement) { statement.bind(1, identity_ref); });
}

std::vector<records::KeyRecord> select_keys_by_identity_type(Connection& connection,
                                                             std::string_view identity_type) {
  return collect_records(connection, kSelectKeysByIdentityType,
                         [&](Statement& statement) { statement.bind(1, identity_type); });
}

std::vector<records::KeyRecord> select_canonical_server_candidates(Connection& connection) {
  // The query has no parameters, so there is nothing to bind.
  return collect_records(connection, kSelectCanonicalCandidates, [](Statement&) {});
}

bool identity_type_has_member(std::string_view identity_type, std::string_view member) {
  return records::identity_type_set_has(identity_type, member);
}

std::optional<std::string> select_key_row_hash(Connection& connection, std::string_view key_id) {
  return single_text(connection, kSelectRowHash, "persist_row_hash", key_id);
}

std::optional<std::string> select_key_identity_type(Connection& connection,
                                                    std::string_view key_id) {
  return single_text(connection, kSelectIdentityType, "identity_type", key_id);
}

// None covers both an unknown key and a known key that has no granter; the two cannot be told
// apart from the result.
std::optional<std::string> select_trust_granter(Connection& connection, std::string_view key_id) {
  return single_text(connection, kSelectTrustGranter, "trusted_by", key_id);
}

}  // namespace fenra::store::sqlite
