// SqliteDirectory: the tombstones of accord-conferred roles. The admission gate that confers a
// role is monotonic and replication re-runs it, so a withdrawal is kept as a durable tombstone
// the gate consults rather than an unset role. The accord decision behind a tombstone is checked
// by the callers before they record; the store keeps its digest and never verifies it.
//
// A tombstone, once stored, is never updated or deleted here. Recording it again with the same
// authority and successor is a no-op that keeps the first withdrawn_at and row hash.

#include "sql/withdrawals.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/codecs/withdrawal.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/row_hash.hpp"
#include "fenra/records/withdrawal.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "fenra/store/sqlite/trace_rows.hpp"

namespace fenra::store::sqlite {

namespace {

using records::FederationError;

constexpr std::string_view kRecordCanonicalPrefix = "record_canonical_withdrawal: ";
constexpr std::string_view kLookupCanonicalPrefix = "lookup_canonical_withdrawal: ";
constexpr std::string_view kListCanonicalPrefix = "list_canonical_withdrawals: ";
constexpr std::string_view kRecordRolePrefix = "record_role_withdrawal: ";
constexpr std::string_view kLookupRolePrefix = "lookup_role_withdrawal: ";

std::optional<std::string> owned(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

// Whether a stored tombstone says what the new one says: the same authority, and both without a
// successor or both naming the same one.
bool same_content(const WithdrawalContent& stored, const std::optional<std::string>& superseded_by,
                  std::string_view authority_decision_digest) {
  return stored.authority_decision_digest == authority_decision_digest &&
         stored.superseded_by == superseded_by;
}

}  // namespace

void SqliteDirectory::record_canonical_withdrawal(
    std::string_view key_id, std::optional<std::string_view> superseded_by,
    std::string_view authority_decision_digest) const {
  records::CanonicalWithdrawal withdrawal;
  withdrawal.key_id = std::string(key_id);
  withdrawal.withdrawn_at = base::Instant::now();
  withdrawal.authority_decision_digest = std::string(authority_decision_digest);
  withdrawal.superseded_by = owned(superseded_by);
  withdrawal.persist_row_hash =
      records::compute_persist_row_hash(codecs::canonical_withdrawal_value(withdrawal));

  // The read and the insert are two statements on the locked writer: no other write of this
  // store runs between them, so the insert never meets a row the read did not see.
  backend_->write_operation(kRecordCanonicalPrefix, [&](Connection& writer) {
    const std::optional<WithdrawalContent> stored =
        select_canonical_withdrawal_content(writer, withdrawal.key_id);
    if (stored) {
      if (same_content(*stored, withdrawal.superseded_by, withdrawal.authority_decision_digest)) {
        return;
      }
      throw FederationError::conflict("canonical_role_withdrawal for " + withdrawal.key_id +
                                      " already exists with different content");
    }
    insert_canonical_withdrawal(writer, withdrawal);
  });
}

std::optional<records::CanonicalWithdrawal> SqliteDirectory::lookup_canonical_withdrawal(
    std::string_view key_id) const {
  return backend_->read_operation(kLookupCanonicalPrefix, [&](Connection& connection) {
    return select_canonical_withdrawal(connection, key_id);
  });
}

std::vector<records::CanonicalWithdrawal> SqliteDirectory::list_canonical_withdrawals() const {
  return backend_->read_operation(kListCanonicalPrefix, [&](Connection& connection) {
    return select_canonical_withdrawals(connection);
  });
}

void SqliteDirectory::record_role_withdrawal(std::string_view role, std::string_view key_id,
                                             std::optional<std::string_view> superseded_by,
                                             std::string_view authority_decision_digest) const {
  records::RoleWithdrawal withdrawal;
  withdrawal.role = std::string(role);
  withdrawal.key_id = std::string(key_id);
  withdrawal.withdrawn_at = base::Instant::now();
  withdrawal.authority_decision_digest = std::string(authority_decision_digest);
  withdrawal.superseded_by = owned(superseded_by);
  withdrawal.persist_row_hash =
      records::compute_persist_row_hash(codecs::role_withdrawal_value(withdrawal));

  backend_->write_operation(kRecordRolePrefix, [&](Connection& writer) {
    const std::optional<WithdrawalContent> stored =
        select_role_withdrawal_content(writer, withdrawal.role, withdrawal.key_id);
    if (stored) {
      if (same_content(*stored, withdrawal.superseded_by, withdrawal.authority_decision_digest)) {
        return;
      }
      throw FederationError::conflict("role_withdrawal (" + withdrawal.role + ", " +
                                      withdrawal.key_id +
                                      ") already exists with different content");
    }
    insert_role_withdrawal(writer, withdrawal);
  });
}

std::optional<records::RoleWithdrawal> SqliteDirectory::lookup_role_withdrawal(
    std::string_view role, std::string_view key_id) const {
  return backend_->read_operation(kLookupRolePrefix, [&](Connection& connection) {
    return select_role_withdrawal(connection, role, key_id);
  });
}

}  // namespace fenra::store::sqlite
