/*
 * Stores and reads withdrawals in two tables of like shape: canonical ones found by key_id alone,
 * and role ones found by role and key_id together. For either kind, a short read returns only the
 * superseding key and the decision digest, which lets a writer see what is stored before it
 * inserts. The full reads rebuild the whole record, turning the stored time text back into an
 * instant. Lookups give none when no row matches, and a row that cannot be decoded raises an error
 * instead of being skipped.
 */
#include "sql/withdrawals.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/store/sqlite/sql/common.hpp"
#include "fenra/store/sqlite/trace_rows.hpp"

namespace fenra::store::sqlite {

namespace {

// withdrawn_at is not selected, so a stored time that cannot be parsed does not fail this read,
// though it fails the full one.
constexpr std::string_view kCanonicalContent =
    "SELECT superseded_by, authority_decision_digest FROM canonical_role_withdrawal WHERE "
    "key_id = ?1";
// There is no conflict clause, unlike in the stream key inserts: a row that breaks a constraint of
// the table surfaces as an SQLite error and is not silently dropped.
constexpr std::string_view kInsertCanonical =
    "INSERT INTO canonical_role_withdrawal (key_id, withdrawn_at, authority_decision_digest, "
    "superseded_by, persist_row_hash) VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr std::string_view kCanonicalByKey =
    "SELECT key_id, withdrawn_at, authority_decision_digest, superseded_by, persist_row_hash "
    "FROM canonical_role_withdrawal WHERE key_id = ?1";
constexpr std::string_view kCanonicalAll =
    "SELECT key_id, withdrawn_at, authority_decision_digest, superseded_by, persist_row_hash "
    "FROM canonical_role_withdrawal ORDER BY key_id";

constexpr std::string_view kRoleContent =
    "SELECT superseded_by, authority_decision_digest FROM federation_role_withdrawals WHERE "
    "role = ?1 AND key_id = ?2";
constexpr std::string_view kInsertRole =
    "INSERT INTO federation_role_withdrawals (role, key_id, withdrawn_at, "
    "authority_decision_digest, superseded_by, persist_row_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
constexpr std::string_view kRoleByKey =
    "SELECT role, key_id, withdrawn_at, authority_decision_digest, superseded_by, "
    "persist_row_hash FROM federation_role_withdrawals WHERE role = ?1 AND key_id = ?2";

// Columns are looked up by name, so this one reader serves the content selects of both tables.
// superseded_by may be NULL and then stays empty; the digest is read as a required text.
WithdrawalContent read_content(const Statement& row) {
  const RowReader reader(row);
  WithdrawalContent content;
  content.superseded_by = reader.optional_text("superseded_by");
  content.authority_decision_digest = reader.text("authority_decision_digest");
  return content;
}

// withdrawn_at as the instant its stored text names; a text that is not RFC 3339 fails the row.
base::Instant withdrawn_at_of(const RowReader& reader) {
  const std::string text = reader.text("withdrawn_at");
  try {
    return base::parse_rfc3339_strict(text);
  } catch (const base::InstantParseError& error) {
    // The revocation feed replaces an unreadable position with the current time, but here that
    // would invent a withdrawal time. The parse failure is instead rethrown as a conversion error
    // that names the column index and quotes the stored text, so callers meet the same RowError as
    // for other undecodable columns.
    throw RowError::conversion_failure(
        reader.index_of("withdrawn_at"), ColumnType::kText,
        ConversionCause(ConversionCause::Kind::kInvalidData,
                        "withdrawn_at " + text + ": " + error.what()));
  }
}

// persist_row_hash is handed on as stored; it is not recomputed or compared with the other fields
// here.
records::CanonicalWithdrawal read_canonical_row(const Statement& row) {
  const RowReader reader(row);
  records::CanonicalWithdrawal withdrawal;
  withdrawal.key_id = reader.text("key_id");
  withdrawal.withdrawn_at = withdrawn_at_of(reader);
  withdrawal.authority_decision_digest = reader.text("authority_decision_digest");
  withdrawal.superseded_by = reader.optional_text("superseded_by");
  withdrawal.persist_row_hash = reader.text("persist_row_hash");
  return withdrawal;
}

// Differs from the canonical reader by the role field alone; the time goes through withdrawn_at_of
// in both, so a bad text fails either kind of row in the same way.
records::RoleWithdrawal read_role_row(const Statement& row) {
  const RowReader reader(row);
  records::RoleWithdrawal withdrawal;
  withdrawal.role = reader.text("role");
  withdrawal.key_id = reader.text("key_id");
  withdrawal.withdrawn_at = withdrawn_at_of(reader);
  withdrawal.authority_decision_digest = reader.text("authority_decision_digest");
  withdrawal.superseded_by = reader.optional_text("superseded_by");
  withdrawal.persist_row_hash = reader.text("persist_row_hash");
  return withdrawal;
}

}  // namespace

std::optional<WithdrawalContent> select_canonical_withdrawal_content(Connection& writer,
                                                                     std::string_view key_id) {
  Statement statement = prepare_with_parameters(writer, kCanonicalContent, 1);
  statement.bind(1, key_id);
  if (!statement.step()) return std::nullopt;
  return read_content(statement);
}

void insert_canonical_withdrawal(Connection& writer,
                                 const records::CanonicalWithdrawal& withdrawal) {
  Statement statement = prepare_with_parameters(writer, kInsertCanonical, 5);
  // The arguments must stand in the order of the insert's column list, ?1 to ?5. The values are
  // mostly texts, so two swapped ones could be stored without an error. The instant is written by
  // stored_instant_text and has to stay readable by the strict parser in withdrawn_at_of.
  statement.bind_all(withdrawal.key_id, stored_instant_text(withdrawal.withdrawn_at),
                     withdrawal.authority_decision_digest, withdrawal.superseded_by,
                     withdrawal.persist_row_hash);
  statement.run();
}

std::optional<records::CanonicalWithdrawal> select_canonical_withdrawal(Connection& connection,
                                                                        std::string_view key_id) {
  Statement statement = prepare_with_parameters(connection, kCanonicalByKey, 1);
  statement.bind(1, key_id);
  if (!statement.step()) return std::nullopt;
  return read_canonical_row(statement);
}

// One row that does not decode throws out of the loop, so the caller gets either the whole list,
// ordered by key_id, or an error. An empty table gives an empty vector.
std::vector<records::CanonicalWithdrawal> select_canonical_withdrawals(Connection& connection) {
  Statement statement = prepare_with_parameters(connection, kCanonicalAll, 0);
  std::vector<records::CanonicalWithdrawal> withdrawals;
  while (statement.step()) withdrawals.push_back(read_canonical_row(statement));
  return withdrawals;
}

// Both parts must match: a key withdrawn from one role gives none when asked about another role.
// Canonical withdrawals are in their own table and are not consulted.
std::optional<WithdrawalContent> select_role_withdrawal_content(Connection& writer,
                                                                std::string_view role,
                                                                std::string_view key_id) {
  Statement statement = prepare_with_parameters(writer, kRoleContent, 2);
  statement.bind(1, role);
  statement.bind(2, key_id);
  if (!statement.step()) return std::nullopt;
  return read_content(statement);
}

void insert_role_withdrawal(Connection& writer, const records::RoleWithdrawal& withdrawal) {
  Statement statement = prepare_with_parameters(writer, kInsertRole, 6);
  // The role comes first here, so each later value sits one parameter higher than in the canonical
  // insert: the time is ?3, not ?2.
  statement.bind_all(
      withdrawal.role, withdrawal.key_id, stored_instant_text(withdrawal.withdrawn_at),
      withdrawal.authority_decision_digest, withdrawal.superseded_by, withdrawal.persist_row_hash);
  statement.run();
}

// Unlike the content read, this also decodes withdrawn_at, so it can throw for a row that
// select_role_withdrawal_content returns without trouble.
std::optional<records::RoleWithdrawal> select_role_withdrawal(Connection& connection,
                                                              std::string_view role,
                                                              std::string_view key_id) {
  Statement statement = prepare_with_parameters(connection, kRoleByKey, 2);
  statement.bind(1, role);
  statement.bind(2, key_id);
  if (!statement.step()) return std::nullopt;
  return read_role_row(statement);
}

}  // namespace fenra::store::sqlite
