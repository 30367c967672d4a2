#pragma once

// The SQLite statements of the role-withdrawal tombstones: canonical_role_withdrawal (one row
// per key whose canonical role is withdrawn) and federation_role_withdrawals (one row per
// withdrawn role of a key). Rows are only ever inserted; nothing here updates or deletes one.
//
// withdrawn_at is written in the stored instant form and read back by parsing it; a stored value
// that does not parse is a conversion failure of that column (RowError). persist_row_hash is
// returned as stored, never recomputed.
//
// Every function takes the connection it runs on and binds every value; none keeps it. Failures
// are thrown as the SQLite layer's errors (SqliteError, RowError); the directory operation
// prefixes them with its name.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/records/withdrawal.hpp"
#include "fenra/store/sqlite/db.hpp"

namespace fenra::store::sqlite {

// The content a stored tombstone is compared on when it is recorded again: the authority and the
// successor. withdrawn_at and the row hash take no part.
struct WithdrawalContent {
  std::optional<std::string> superseded_by;
  std::string authority_decision_digest;
};

// ---- canonical_role_withdrawal ----

// The stored content of `key_id`'s tombstone, if any. Meant for the writer under its mutex, just
// before the insert below.
std::optional<WithdrawalContent> select_canonical_withdrawal_content(Connection& writer,
                                                                     std::string_view key_id);
// Inserts `withdrawal` (superseded_by NULL when absent); one statement. A row for the key that is
// already stored fails it with SQLite's constraint error.
void insert_canonical_withdrawal(Connection& writer,
                                 const records::CanonicalWithdrawal& withdrawal);
// The tombstone of `key_id`, if any.
std::optional<records::CanonicalWithdrawal> select_canonical_withdrawal(Connection& connection,
                                                                        std::string_view key_id);
// Every canonical tombstone in ascending byte order of key_id. One row that does not decode fails
// the whole listing.
std::vector<records::CanonicalWithdrawal> select_canonical_withdrawals(Connection& connection);

// ---- federation_role_withdrawals ----

std::optional<WithdrawalContent> select_role_withdrawal_content(Connection& writer,
                                                                std::string_view role,
                                                                std::string_view key_id);
void insert_role_withdrawal(Connection& writer, const records::RoleWithdrawal& withdrawal);
std::optional<records::RoleWithdrawal> select_role_withdrawal(Connection& connection,
                                                              std::string_view role,
                                                              std::string_view key_id);

}  // namespace fenra::store::sqlite
