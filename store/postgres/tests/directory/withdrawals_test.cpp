// The withdrawal tombstones on the PostgreSQL directory: recorded once and read back exactly,
// the same content again a no-op that keeps the first row, different content refused with its
// text and nothing written, and a concurrent writer's row deciding the outcome.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fenra/testing/eventually.hpp"
#include "store/postgres/tests/directory_test_rows.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/codecs/withdrawal.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/row_hash.hpp"
#include "fenra/records/withdrawal.hpp"

namespace fenra::store::postgres {
namespace {

using records::FederationError;
using Kind = records::FederationError::Kind;
using test::refusal_of;

// The database keeps microseconds: an instant taken before a write, cut the same way.
base::Instant to_micros(const base::Instant& instant) {
  // Integer division and multiplication drop the last three digits, so 1234567 ns becomes 1234000
  // ns. Without this, a row stamped in the same microsecond as `before` could read back as earlier
  // than `before` and fail the lower-bound checks.
  return base::Instant::from_unix_nanos(
      static_cast<std::int64_t>(instant.unix_nanos() / 1000 * 1000));
}

// Inherits an empty seed(), so a test starts from a migrated database and writes all its own
// tombstones. `dir_` is the subject under test, while `sql_` is a separate session for looking at
// tables and for playing another writer.
class PostgresWithdrawals : public test::MigratedDirectoryTest {
 protected:
  PostgresWithdrawals() : MigratedDirectoryTest("fenra_withdrawals") {}

  // Counts through the plain connection, so it also sees rows that a lookup by key would not ask
  // for. The table name is spliced into the statement unquoted and must therefore be a literal
  // from the tests. count(*) is a bigint, hence the int64 read.
  std::int64_t rows_in(const std::string& table) {
    return sql_->exec("SELECT count(*) FROM fenralens." + table).int64(0, 0);
  }
};

TEST_F(PostgresWithdrawals, CanonicalWithdrawalsAreRecordedOnceAndReadBackExactly) {
  EXPECT_TRUE(dir_->list_canonical_withdrawals().empty());
  EXPECT_EQ(dir_->lookup_canonical_withdrawal("k-b"), std::nullopt);

  // The two instants bracket both writes, so the stamp must fall between them. The upper bound is
  // compared uncut, because cutting a stamp to microseconds can only lower it.
  const base::Instant before = base::Instant::now();
  // k-b is written before k-a on purpose: the listing checked below returns k-a first, which tells
  // key order apart from insertion order.
  dir_->record_canonical_withdrawal("k-b", std::nullopt, "digest-1");
  dir_->record_canonical_withdrawal("k-a", "k-successor", "digest-2");
  const base::Instant after = base::Instant::now();

  const std::optional<records::CanonicalWithdrawal> first =
      dir_->lookup_canonical_withdrawal("k-b");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->key_id, "k-b");
  EXPECT_EQ(first->authority_decision_digest, "digest-1");
  EXPECT_EQ(first->superseded_by, std::nullopt);
  EXPECT_GE(first->withdrawn_at, to_micros(before));
  EXPECT_LE(first->withdrawn_at, after);
  // The hash is recomputed from the record as it was read back, not from the arguments. A hashed
  // field that changed on its way through the database would make the two differ.
  EXPECT_EQ(first->persist_row_hash,
            records::compute_persist_row_hash(codecs::canonical_withdrawal_value(*first)));

  // The same content again: success, and the first row's instant and hash stay.
  test_support::clock_passes(first->withdrawn_at);  // a new stamp would differ
  dir_->record_canonical_withdrawal("k-b", std::nullopt, "digest-1");
  // The whole record is compared, so a rewritten row would show through its later withdrawn_at
  // even though key, digest and successor are equal.
  EXPECT_EQ(dir_->lookup_canonical_withdrawal("k-b"), first);

  const std::vector<records::CanonicalWithdrawal> listed = dir_->list_canonical_withdrawals();
  // The size is asserted rather than expected because the lines below index both elements.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].key_id, "k-a");
  EXPECT_EQ(listed[0].superseded_by, std::optional<std::string>("k-successor"));
  EXPECT_EQ(listed[0], dir_->lookup_canonical_withdrawal("k-a"));
  EXPECT_EQ(listed[1], *first);
}

TEST_F(PostgresWithdrawals, DifferentContentOverATombstoneIsRefusedAndWritesNothing) {
  // One tombstone without a successor and one with, in each of the two tables, all under digest-1.
  // From this base each case below can differ from the stored row in exactly one field.
  dir_->record_canonical_withdrawal("k-plain", std::nullopt, "digest-1");
  dir_->record_canonical_withdrawal("k-super", "k-next", "digest-1");
  dir_->record_role_withdrawal("infra:attest", "k-plain", std::nullopt, "digest-1");
  dir_->record_role_withdrawal("infra:attest", "k-super", "k-next", "digest-1");
  const auto canonical_before = dir_->list_canonical_withdrawals();
  const auto role_plain = dir_->lookup_role_withdrawal("infra:attest", "k-plain");
  const auto role_super = dir_->lookup_role_withdrawal("infra:attest", "k-super");

  struct Case {
    const char* name;
    const char* key;
    std::optional<std::string> superseded_by;
    const char* digest;
  };
  // For example, "another successor" offers k-other with digest-1 for k-super, where k-next with
  // digest-1 is stored: the digest agrees and the successor alone causes the refusal. Going from a
  // successor to none, or from none to one, counts as different content too.
  const Case cases[] = {
      {"a successor where none is stored", "k-plain", "k-next", "digest-1"},
      {"no successor where one is stored", "k-super", std::nullopt, "digest-1"},
      {"another successor", "k-super", "k-other", "digest-1"},
      {"another authorizing decision", "k-plain", std::nullopt, "digest-2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The view borrows from the string inside `cases`, which outlives both calls made with it. An
    // empty optional stays empty and means that no successor is given.
    const std::optional<std::string_view> successor =
        c.superseded_by ? std::optional<std::string_view>(*c.superseded_by) : std::nullopt;
    // If the call returns instead of throwing, refusal_of marks the test as failed and hands back
    // a backend error, so the kind check fails as well.
    const FederationError canonical =
        refusal_of([&] { dir_->record_canonical_withdrawal(c.key, successor, c.digest); });
    EXPECT_EQ(canonical.kind(), Kind::Conflict);
    // detail() is the text without the "conflicts with existing row: " lead that what() puts
    // before it. There is also no mention of the concurrent-insert path here, since the stored row
    // was committed long before the call.
    EXPECT_EQ(canonical.detail(), std::string("canonical_role_withdrawal for ") + c.key +
                                      " already exists with different content");
    const FederationError role = refusal_of(
        [&] { dir_->record_role_withdrawal("infra:attest", c.key, successor, c.digest); });
    EXPECT_EQ(role.kind(), Kind::Conflict);
    EXPECT_EQ(role.detail(), std::string("role_withdrawal (infra:attest, ") + c.key +
                                 ") already exists with different content");
  }
  EXPECT_EQ(dir_->list_canonical_withdrawals(), canonical_before);
  EXPECT_EQ(dir_->lookup_role_withdrawal("infra:attest", "k-plain"), role_plain);
  EXPECT_EQ(dir_->lookup_role_withdrawal("infra:attest", "k-super"), role_super);
  // The two lookups above would miss a stray row under some other role or key, so the table is
  // counted as well. The canonical side needs no count because its full listing was compared.
  EXPECT_EQ(rows_in("federation_role_withdrawals"), 2);
}

TEST_F(PostgresWithdrawals, RoleWithdrawalsAreKeyedByExactRoleAndKey) {
  const base::Instant before = base::Instant::now();
  // The same key is withdrawn under two roles with different digests and successors. If the key
  // alone identified a row, the second call would be refused as a conflict; the count of 2 shows
  // that the pair does.
  dir_->record_role_withdrawal("infra:attest", "k-a", std::nullopt, "digest-1");
  dir_->record_role_withdrawal("canonical", "k-a", "k-b", "digest-2");
  EXPECT_EQ(rows_in("federation_role_withdrawals"), 2);

  const std::optional<records::RoleWithdrawal> attest =
      dir_->lookup_role_withdrawal("infra:attest", "k-a");
  ASSERT_TRUE(attest);
  EXPECT_EQ(attest->role, "infra:attest");
  EXPECT_EQ(attest->key_id, "k-a");
  EXPECT_EQ(attest->authority_decision_digest, "digest-1");
  EXPECT_EQ(attest->superseded_by, std::nullopt);
  EXPECT_GE(attest->withdrawn_at, to_micros(before));
  EXPECT_EQ(attest->persist_row_hash,
            records::compute_persist_row_hash(codecs::role_withdrawal_value(*attest)));
  const std::optional<records::RoleWithdrawal> canonical =
      dir_->lookup_role_withdrawal("canonical", "k-a");
  ASSERT_TRUE(canonical);
  EXPECT_EQ(canonical->superseded_by, std::optional<std::string>("k-b"));

  // The same content again keeps the first row.
  test_support::clock_passes(attest->withdrawn_at);  // a new stamp would differ
  dir_->record_role_withdrawal("infra:attest", "k-a", std::nullopt, "digest-1");
  EXPECT_EQ(dir_->lookup_role_withdrawal("infra:attest", "k-a"), attest);

  // Lookups match exactly; the role tombstones are not canonical ones.
  EXPECT_EQ(dir_->lookup_role_withdrawal("INFRA:ATTEST", "k-a"), std::nullopt);
  EXPECT_EQ(dir_->lookup_role_withdrawal("infra:attest", "K-A"), std::nullopt);
  // k-b occurs in the table just as the successor named by another row, and being named there does
  // not make it withdrawn.
  EXPECT_EQ(dir_->lookup_role_withdrawal("infra:attest", "k-b"), std::nullopt);
  // A row with the role "canonical" exists for k-a at this point, yet the canonical lookup stays
  // empty: that role name does not link the two tables.
  EXPECT_EQ(dir_->lookup_canonical_withdrawal("k-a"), std::nullopt);
}

// Another writer's uncommitted insert of the same pair: the directory's read sees nothing, its
// insert waits for that writer's commit, and the committed row decides.
class PostgresWithdrawalRace : public PostgresWithdrawals {
 protected:
  // Returns "recorded" when `record` succeeds, or the what() text of the FederationError it
  // throws; another exception type comes out of get(). `insert` must write the same primary key
  // that `record` writes, otherwise nothing blocks and the timeout check fails. The insert runs on
  // `sql_` and `record` on a second thread, because one thread could not both wait for the lock
  // and commit.
  template <typename Record>
  std::string outcome_behind_concurrent_insert(const std::string& insert, Record record) {
    sql_->exec("BEGIN");
    sql_->exec(insert);
    // The async policy is required. A deferred task would not start until get(), after the commit,
    // and would then meet an ordinary stored row instead of a race.
    std::future<std::string> pending = std::async(std::launch::async, [&] {
      try {
        record();
        return std::string("recorded");
      } catch (const FederationError& error) {
        return std::string(error.what());
      }
    });
    // The directory's insert blocks on the uncommitted row until it is committed: another
    // session sees it wait on the row's lock, and it has not returned.
    PgConnection watcher = db_->connect();
    // The poll also ends when the call has already finished, so a call that never blocks is
    // reported by the next check rather than by a long wait. The datname filter keeps lock waits
    // in databases of other tests from being mistaken for this one.
    test_support::eventually([&] {
      return pending.wait_for(std::chrono::seconds(0)) == std::future_status::ready ||
             watcher
                     .exec("SELECT COUNT(*) FROM pg_stat_activity WHERE datname = "
                           "current_database() AND wait_event_type = 'Lock'")
                     .int64(0, 0) > 0;
    });
    EXPECT_EQ(pending.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    // The commit must come before get(), because the blocked insert cannot finish while this
    // transaction is open.
    sql_->exec("COMMIT");
    return pending.get();
  }
};

TEST_F(PostgresWithdrawalRace, TheConcurrentRowDecidesARoleWithdrawal) {
  struct Case {
    const char* name;
    const char* key;
    const char* digest;
    const char* expected;
  };
  // The row already inserted carries digest-1 and no successor. Offering digest-1 therefore counts
  // as recorded although instant and hash differ from what the directory would write, while
  // digest-2 is a conflict. The keys differ so that the first case leaves nothing behind for the
  // second.
  const Case cases[] = {
      {"same content", "k-same", "digest-1", "recorded"},
      {"different content", "k-diff", "digest-2",
       "conflicts with existing row: role_withdrawal (infra:attest, k-diff) already exists with "
       "different content (decided on the concurrent-insert path)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 'first-hash' is a marker no real computation yields, so finding it afterwards proves that
    // the row of this insert was kept.
    const std::string insert =
        std::string(
            "INSERT INTO fenralens.federation_role_withdrawals (role, key_id, withdrawn_at, "
            "authority_decision_digest, superseded_by, persist_row_hash) VALUES ('infra:attest', "
            "'") +
        c.key + "', '2026-03-01T00:00:00Z', 'digest-1', NULL, 'first-hash')";
    EXPECT_EQ(
        outcome_behind_concurrent_insert(
            insert,
            [&] { dir_->record_role_withdrawal("infra:attest", c.key, std::nullopt, c.digest); }),
        c.expected);
    // The winner's row is the one stored.
    const auto stored = dir_->lookup_role_withdrawal("infra:attest", c.key);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->persist_row_hash, "first-hash");
    EXPECT_EQ(stored->withdrawn_at, base::parse_rfc3339("2026-03-01T00:00:00Z"));
  }
}

// The canonical table behaves unlike the role table when it loses the race: even with identical
// content the primary-key violation surfaces as a backend error, and the caller has to call again.
TEST_F(PostgresWithdrawalRace, ALostCanonicalInsertIsABackendFailureAndARetryIsIdempotent) {
  const std::string result = outcome_behind_concurrent_insert(
      "INSERT INTO fenralens.canonical_role_withdrawal (key_id, withdrawn_at, "
      "authority_decision_digest, superseded_by, persist_row_hash) VALUES ('k-a', "
      "'2026-03-01T00:00:00Z', 'digest-1', NULL, 'first-hash')",
      [&] { dir_->record_canonical_withdrawal("k-a", std::nullopt, "digest-1"); });
  EXPECT_TRUE(result.starts_with("backend: record_canonical_withdrawal: ")) << result;
  // The constraint name shows that the failure is the key collision itself and not some other
  // backend error with the same lead.
  EXPECT_NE(result.find("canonical_role_withdrawal_pkey"), std::string::npos) << result;

  // By now the other row is committed, so this call finds equal content and returns. An exception
  // here would fail the test, and the marker hash below shows that nothing was overwritten.
  dir_->record_canonical_withdrawal("k-a", std::nullopt, "digest-1");
  const auto stored = dir_->lookup_canonical_withdrawal("k-a");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->persist_row_hash, "first-hash");
}

TEST_F(PostgresWithdrawals, AStoredRowThatDoesNotDecodeNamesItsColumn) {
  // Widened so that a NULL can be stored where the reader requires text.
  sql_->exec(
      "ALTER TABLE fenralens.federation_role_withdrawals ALTER COLUMN persist_row_hash DROP NOT "
      "NULL");
  // The statement leaves out both persist_row_hash and superseded_by, so both are NULL. The error
  // names the hash column alone, since a missing successor is a legal value.
  sql_->exec(
      "INSERT INTO fenralens.federation_role_withdrawals (role, key_id, withdrawn_at, "
      "authority_decision_digest) VALUES ('r', 'k', now(), 'd')");
  const FederationError error = refusal_of([&] { dir_->lookup_role_withdrawal("r", "k"); });
  EXPECT_EQ(error.kind(), Kind::Backend);
  EXPECT_TRUE(error.detail().starts_with("decode column persist_row_hash: ")) << error.what();
}

}  // namespace
}  // namespace fenra::store::postgres
