// PostgresDirectory: the canonical-role and role withdrawal tombstones.
//
// A tombstone is written once and never changed: recording it again with the same content (the
// same successor and authorizing decision) is a no-op that keeps the first row's instant and
// hash, and recording different content over it is a conflict. The caller has verified the
// accord decision before it records; this file only keeps the tombstone.
//
// No transaction and no lock: each operation is a read and at most one insert on one pooled
// client. Two writers of one role withdrawal are reconciled by the insert's conflict clause and
// a re-read; two writers of one canonical withdrawal are not, and the loser's insert fails on
// the primary key as a backend error the caller may retry.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/codecs/withdrawal.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/row_hash.hpp"
#include "fenra/records/withdrawal.hpp"
#include "directory/operation.hpp"
#include "directory/rows.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"
#include "fenra/store/postgres/pg.hpp"

namespace fenra::store::postgres {

namespace {

using records::FederationError;

constexpr std::string_view kCanonicalExisting =
    "SELECT superseded_by, authority_decision_digest FROM fenralens.canonical_role_withdrawal "
    "WHERE key_id = $1";
constexpr std::string_view kCanonicalInsert =
    "INSERT INTO fenralens.canonical_role_withdrawal (key_id, withdrawn_at, "
    "authority_decision_digest, superseded_by, persist_row_hash) VALUES ($1, $2, $3, $4, $5)";
constexpr std::string_view kCanonicalLookup =
    "SELECT key_id, withdrawn_at, authority_decision_digest, superseded_by, persist_row_hash FROM "
    "fenralens.canonical_role_withdrawal WHERE key_id = $1";
constexpr std::string_view kCanonicalList =
    "SELECT key_id, withdrawn_at, authority_decision_digest, superseded_by, persist_row_hash FROM "
    "fenralens.canonical_role_withdrawal ORDER BY key_id COLLATE \"C\"";

constexpr std::string_view kRoleExisting =
    "SELECT superseded_by, authority_decision_digest FROM fenralens.federation_role_withdrawals "
    "WHERE role = $1 AND key_id = $2";
constexpr std::string_view kRoleInsert =
    "INSERT INTO fenralens.federation_role_withdrawals (role, key_id, withdrawn_at, "
    "authority_decision_digest, superseded_by, persist_row_hash) VALUES ($1, $2, $3, $4, $5, $6) "
    "ON CONFLICT (role, key_id) DO NOTHING";
constexpr std::string_view kRoleLookup =
    "SELECT role, key_id, withdrawn_at, authority_decision_digest, superseded_by, "
    "persist_row_hash FROM fenralens.federation_role_withdrawals WHERE role = $1 AND key_id = $2";

// What decides whether two tombstones of one key (and role) are the same: the successor and the
// authorizing decision. The instant and the row hash are not compared.
struct TombstoneContent {
  std::optional<std::string> superseded_by;
  std::string authority_decision_digest;

  bool operator==(const TombstoneContent&) const = default;
};

// The content of the stored row of `result`, when there is one.
std::optional<TombstoneContent> stored_content(const PgResult& result) {
  if (result.rows() == 0) return std::nullopt;
  return TombstoneContent{
      read_column(result, 0, "superseded_by", &PgResult::opt_text),
      read_column(result, 0, "authority_decision_digest", &PgResult::text),
  };
}

records::CanonicalWithdrawal decode_canonical_withdrawal_row(const PgResult& result, int row) {
  records::CanonicalWithdrawal out;
  out.key_id = read_column(result, row, "key_id", &PgResult::text);
  out.withdrawn_at = read_column(result, row, "withdrawn_at", &PgResult::instant);
  out.authority_decision_digest =
      read_column(result, row, "authority_decision_digest", &PgResult::text);
  out.superseded_by = read_column(result, row, "superseded_by", &PgResult::opt_text);
  out.persist_row_hash = read_column(result, row, "persist_row_hash", &PgResult::text);
  return out;
}

records::RoleWithdrawal decode_role_withdrawal_row(const PgResult& result, int row) {
  records::RoleWithdrawal out;
  out.role = read_column(result, row, "role", &PgResult::text);
  out.key_id = read_column(result, row, "key_id", &PgResult::text);
  out.withdrawn_at = read_column(result, row, "withdrawn_at", &PgResult::instant);
  out.authority_decision_digest =
      read_column(result, row, "authority_decision_digest", &PgResult::text);
  out.superseded_by = read_column(result, row, "superseded_by", &PgResult::opt_text);
  out.persist_row_hash = read_column(result, row, "persist_row_hash", &PgResult::text);
  return out;
}

// The recording instant as the database keeps it (microseconds). The server would round a finer
// instant, so the row hash is computed over the value that is actually stored.
base::Instant recording_instant() {
  base::Instant now = base::Instant::now();
  now.nanos -= now.nanos % 1000;
  return now;
}

std::optional<std::string> owned(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

}  // namespace

void PostgresDirectory::record_canonical_withdrawal(
    std::string_view key_id, std::optional<std::string_view> superseded_by,
    std::string_view authority_decision_digest) const {
  records::CanonicalWithdrawal withdrawal;
  withdrawal.key_id = std::string(key_id);
  withdrawal.withdrawn_at = recording_instant();
  withdrawal.authority_decision_digest = std::string(authority_decision_digest);
  withdrawal.superseded_by = owned(superseded_by);
  withdrawal.persist_row_hash =
      records::compute_persist_row_hash(codecs::canonical_withdrawal_value(withdrawal));
  const TombstoneContent offered{withdrawal.superseded_by, withdrawal.authority_decision_digest};

  PgPool::Client client = take_client(*backend_);
  const PgResult existing = run_labelled("record_canonical_withdrawal read", [&] {
    return client->exec(kCanonicalExisting, {withdrawal.key_id});
  });
  if (const std::optional<TombstoneContent> stored = stored_content(existing)) {
    if (*stored == offered) return;
    throw FederationError::conflict("canonical_role_withdrawal for " + withdrawal.key_id +
                                    " already exists with different content");
  }
  // No conflict clause: a concurrent insert of the same key fails here on the primary key.
  run_labelled("record_canonical_withdrawal", [&] {
    client->exec(kCanonicalInsert,
                 {withdrawal.key_id, withdrawal.withdrawn_at, withdrawal.authority_decision_digest,
                  withdrawal.superseded_by, withdrawal.persist_row_hash});
  });
}

std::optional<records::CanonicalWithdrawal> PostgresDirectory::lookup_canonical_withdrawal(
    std::string_view key_id) const {
  PgPool::Client client = take_client(*backend_);
  const PgResult result = run_labelled("lookup_canonical_withdrawal",
                                       [&] { return client->exec(kCanonicalLookup, {key_id}); });
  if (result.rows() == 0) return std::nullopt;
  return decode_canonical_withdrawal_row(result, 0);
}

std::vector<records::CanonicalWithdrawal> PostgresDirectory::list_canonical_withdrawals() const {
  PgPool::Client client = take_client(*backend_);
  const PgResult result =
      run_labelled("list_canonical_withdrawals", [&] { return client->exec(kCanonicalList); });
  return collect_rows(result, decode_canonical_withdrawal_row);
}

void PostgresDirectory::record_role_withdrawal(std::string_view role, std::string_view key_id,
                                               std::optional<std::string_view> superseded_by,
                                               std::string_view authority_decision_digest) const {
  records::RoleWithdrawal withdrawal;
  withdrawal.role = std::string(role);
  withdrawal.key_id = std::string(key_id);
  withdrawal.withdrawn_at = recording_instant();
  withdrawal.authority_decision_digest = std::string(authority_decision_digest);
  withdrawal.superseded_by = owned(superseded_by);
  withdrawal.persist_row_hash =
      records::compute_persist_row_hash(codecs::role_withdrawal_value(withdrawal));
  const TombstoneContent offered{withdrawal.superseded_by, withdrawal.authority_decision_digest};
  const std::string pair = "(" + withdrawal.role + ", " + withdrawal.key_id + ")";

  PgPool::Client client = take_client(*backend_);
  const PgResult existing = run_labelled("record_role_withdrawal read", [&] {
    return client->exec(kRoleExisting, {withdrawal.role, withdrawal.key_id});
  });
  if (const std::optional<TombstoneContent> stored = stored_content(existing)) {
    if (*stored == offered) return;
    throw FederationError::conflict("role_withdrawal " + pair +
                                    " already exists with different content");
  }
  const std::int64_t inserted = run_labelled("record_role_withdrawal", [&] {
    return client
        ->exec(kRoleInsert, {withdrawal.role, withdrawal.key_id, withdrawal.withdrawn_at,
                             withdrawal.authority_decision_digest, withdrawal.superseded_by,
                             withdrawal.persist_row_hash})
        .affected();
  });
  if (inserted == 1) return;

  // A concurrent writer recorded the pair between the read and the insert: its content decides.
  const PgResult raced = run_labelled("record_role_withdrawal race re-read", [&] {
    return client->exec(kRoleExisting, {withdrawal.role, withdrawal.key_id});
  });
  const std::optional<TombstoneContent> stored = stored_content(raced);
  if (!stored) {
    throw FederationError::backend(
        "record_role_withdrawal: insert conflicted but no row is present");
  }
  if (*stored == offered) return;
  throw FederationError::conflict(
      "role_withdrawal " + pair +
      " already exists with different content (decided on the concurrent-insert path)");
}

std::optional<records::RoleWithdrawal> PostgresDirectory::lookup_role_withdrawal(
    std::string_view role, std::string_view key_id) const {
  PgPool::Client client = take_client(*backend_);
  const PgResult result = run_labelled("lookup_role_withdrawal", [&] {
    return client->exec(kRoleLookup, {role, key_id});
  });
  if (result.rows() == 0) return std::nullopt;
  return decode_role_withdrawal_row(result, 0);
}

}  // namespace fenra::store::postgres
