// Community DEK state on PostgreSQL: the epoch pointer of each (community, minter) with its bump
// and retention policy, this node's own minted keys and their key states, the member grants, and
// the bindings of sealed blobs to the key that sealed them.
//
// Text orderings are byte orderings (COLLATE "C"), as SQLite orders them. The counter bump, the
// key-state move and a chunk's guarded binding each run in a transaction that first takes the
// community's advisory lock (lock_community_dek), so none of them judges another's uncommitted
// state: a live binding never lands under a destroyed key or a rotated-away epoch.

#include <limits>
#include <utility>

#include "blob/statements.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/store/common/blob/dek_values.hpp"
#include "fenra/store/postgres/blob/postgres_blob_storage.hpp"

namespace fenra::store::postgres {

using blob::at_most_one;
using blob::column;
using blob::digest;
using blob::run;
using blob::run_plain;
using blob::take_client;
using blob::Transaction;
using federation::BlobError;
using store::blob::bound_epoch;
using store::blob::stored_epoch;

namespace {

// Serves the community key tables by binding ids and epochs into the SQL constants here and
// decoding the rows that come back. Single reads and writes run through query on a short-lived
// client, while the epoch bump and the key-state change hold one client, a transaction and the
// community lock across their steps. Unsigned epochs pass through bound_epoch and stored_epoch, or
// are range-checked in place; signed ones are bound directly. The guards on key states sit in the
// WHERE clauses, so a refused change shows up as zero affected rows.
constexpr std::string_view kCurrentEpoch =
    "SELECT epoch FROM fenralens.federation_community_dek_epoch WHERE community_key_id = $1 AND "
    "minter_key_id = $2";
// With no pointer row the insert yields epoch 1. An existing row goes up by one, so 0 (a row
// created by the retention policy alone) becomes 1 and 4 becomes 5.
constexpr std::string_view kBumpEpoch =
    "INSERT INTO fenralens.federation_community_dek_epoch (community_key_id, minter_key_id, "
    "epoch, rotated_at) VALUES ($1, $2, 1, now()) ON CONFLICT (community_key_id, minter_key_id) "
    "DO UPDATE SET epoch = fenralens.federation_community_dek_epoch.epoch + 1, rotated_at = "
    "now() RETURNING epoch";
// Creates the pointer row at epoch 0 when there is none, so a policy can be stored before the
// first bump. On an existing row only the policy changes; the epoch and rotated_at stay.
constexpr std::string_view kSetRetainPastEpochs =
    "INSERT INTO fenralens.federation_community_dek_epoch (community_key_id, minter_key_id, "
    "epoch, retain_past_epochs) VALUES ($1, $2, 0, $3) ON CONFLICT (community_key_id, "
    "minter_key_id) DO UPDATE SET retain_past_epochs = EXCLUDED.retain_past_epochs";
// A community is listed if it has a key or merely a pointer row, and UNION drops duplicates. The
// subselect is needed because PostgreSQL lets ORDER BY on a UNION use only output column names,
// not an expression such as COLLATE.
constexpr std::string_view kCommunities =
    "SELECT community_key_id FROM (SELECT community_key_id FROM "
    "fenralens.federation_community_dek UNION SELECT community_key_id FROM "
    "fenralens.federation_community_dek_epoch) AS c ORDER BY community_key_id COLLATE \"C\"";
constexpr std::string_view kEpochs =
    "SELECT epoch, key_state FROM fenralens.federation_community_dek WHERE community_key_id = $1 "
    "AND minter_key_id = $2 ORDER BY epoch ASC";
constexpr std::string_view kKeyState =
    "SELECT key_state FROM fenralens.federation_community_dek WHERE community_key_id = $1 AND "
    "minter_key_id = $2 AND epoch = $3";
constexpr std::string_view kMintedAt =
    "SELECT minted_at FROM fenralens.federation_community_dek WHERE community_key_id = $1 AND "
    "minter_key_id = $2 AND epoch = $3";
// Three guards apply in the same statement as the update: the key is not destroyed yet, the epoch
// is not the current one, and no unevicted binding uses it. With the pointer at 3, epoch 2 with
// one live binding matches no row; once that binding has evicted_at set, it matches. COALESCE
// matters when there is no pointer row: comparing with NULL would match nothing, whereas 0
// protects only epoch 0.
constexpr std::string_view kDestroy =
    "UPDATE fenralens.federation_community_dek SET key_state = 'destroyed', wrapped_dek = NULL "
    "WHERE community_key_id = $1 AND minter_key_id = $2 AND epoch = $3 AND key_state <> "
    "'destroyed' AND epoch <> COALESCE((SELECT epoch FROM "
    "fenralens.federation_community_dek_epoch WHERE community_key_id = $1 AND minter_key_id = "
    "$2), 0) AND NOT EXISTS (SELECT 1 FROM fenralens.federation_community_blob_epoch WHERE "
    "community_key_id = $1 AND minter_key_id = $2 AND epoch = $3 AND evicted_at IS NULL)";
constexpr std::string_view kDeleteMemberGrants =
    "DELETE FROM fenralens.federation_community_dek_member_grants WHERE community_key_id = $1 "
    "AND minter_key_id = $2 AND epoch = $3";
// Destroyed is final, because no row in that state matches. $5 lifts the current-epoch guard;
// without it, a pointer at 3 makes a change to epoch 3 affect no row while epoch 2 can still
// change.
constexpr std::string_view kSetState =
    "UPDATE fenralens.federation_community_dek SET key_state = $4 WHERE community_key_id = $1 "
    "AND minter_key_id = $2 AND epoch = $3 AND key_state <> 'destroyed' AND ($5::boolean OR "
    "epoch <> COALESCE((SELECT epoch FROM fenralens.federation_community_dek_epoch WHERE "
    "community_key_id = $1 AND minter_key_id = $2), 0))";

constexpr std::string_view kHasMemberGrant =
    "SELECT 1 AS one FROM fenralens.federation_community_dek_member_grants WHERE "
    "community_key_id = $1 AND minter_key_id = $2 AND epoch = $3 AND member_key_id = $4";
// The first wrap stored for a member and epoch wins; a second insert affects no row, even if its
// wrap differs.
constexpr std::string_view kPutMemberGrant =
    "INSERT INTO fenralens.federation_community_dek_member_grants (community_key_id, "
    "minter_key_id, epoch, member_key_id, wrap_algorithm, wrapped_dek) VALUES ($1, $2, $3, $4, "
    "$5, $6) ON CONFLICT (community_key_id, minter_key_id, epoch, member_key_id) DO NOTHING";
constexpr std::string_view kMemberGrantRecipients =
    "SELECT member_key_id FROM fenralens.federation_community_dek_member_grants WHERE "
    "community_key_id = $1 AND minter_key_id = $2 AND epoch = $3 ORDER BY member_key_id "
    "COLLATE \"C\"";
// $2 is a JSON array of member ids, unpacked into rows for the IN test. DISTINCT folds an epoch
// granted to several of those members into one row, and it sits in a subselect because PostgreSQL
// requires the sort expressions of a SELECT DISTINCT to be in its select list.
constexpr std::string_view kMemberGrantEpochs =
    "SELECT minter_key_id, epoch FROM (SELECT DISTINCT minter_key_id, epoch FROM "
    "fenralens.federation_community_dek_member_grants WHERE community_key_id = $1 AND "
    "member_key_id IN (SELECT jsonb_array_elements_text($2::jsonb))) AS g ORDER BY "
    "minter_key_id COLLATE \"C\" ASC, epoch ASC";
constexpr std::string_view kSelfRetention =
    "SELECT wrapped_dek FROM fenralens.federation_community_dek WHERE community_key_id = $1 AND "
    "minter_key_id = $2 AND epoch = $3";
constexpr std::string_view kMemberGrantWrap =
    "SELECT wrap_algorithm, wrapped_dek FROM fenralens.federation_community_dek_member_grants "
    "WHERE community_key_id = $1 AND minter_key_id = $2 AND epoch = $3 AND member_key_id = $4";

// Evicted bindings are returned too; evicted_at tells them from live ones.
constexpr std::string_view kBlobBinding =
    "SELECT community_key_id, minter_key_id, epoch, evicted_at FROM "
    "fenralens.federation_community_blob_epoch WHERE at_rest_sha256 = $1";
// Counts live bindings only, by the same test that kDestroy uses to refuse a destroy.
constexpr std::string_view kEpochObjectCount =
    "SELECT COUNT(*) AS live FROM fenralens.federation_community_blob_epoch WHERE "
    "community_key_id = $1 AND minter_key_id = $2 AND epoch = $3 AND evicted_at IS NULL";
// Looks at grants alone and not at key_state. A destroyed epoch drops out because
// community_dek_set_key_state deletes its grants along with the key.
constexpr std::string_view kMintersGranting =
    "SELECT minter_key_id FROM (SELECT DISTINCT minter_key_id FROM "
    "fenralens.federation_community_dek_member_grants WHERE community_key_id = $1 AND epoch = $2 "
    "AND member_key_id = $3) AS m ORDER BY minter_key_id COLLATE \"C\" ASC";
// The digest is compared as text inside the JSON envelope, so $2 must be the hex form and not the
// raw bytes bound elsewhere.
constexpr std::string_view kMinterOfBlob =
    "SELECT attesting_key_id FROM fenralens.federation_attestations WHERE attestation_type = $1 "
    "AND (attestation_envelope::jsonb) ->> 'at_rest_sha256' = $2 ORDER BY asserted_at ASC LIMIT "
    "1";
constexpr std::string_view kContentKeyGrantType = "key_grant:content:v1";

// One statement on a client of its own; the operation's name labels every failure.
PgResult query(PostgresBackend& backend, std::string_view operation, std::string_view sql,
               std::initializer_list<PgParam> params) {
  // The client is local, so it is released before the caller decodes the result. Each call may
  // therefore land on a different connection: a step that belongs to an open transaction must call
  // run on that transaction's client instead, or it would run outside the transaction and not see
  // its uncommitted writes.
  PgPool::Client client = take_client(backend, std::string(operation) + ": ");
  return run(*client, operation, sql, params);
}

// Keeps the row order of the result, so the order of the returned list is decided by the ORDER BY
// of the statement behind it.
std::vector<std::string> text_list(const PgResult& result, std::string_view name) {
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(result.rows()));
  for (int row = 0; row < result.rows(); ++row) out.push_back(column(result, row, name, &PgResult::text));
  return out;
}

// Shared by the two binding lookups, which differ only in how much of the result they pass on. The
// operation name is a parameter so that a failure carries the name of the public method that was
// called.
std::optional<federation::CommunityBlobBinding> read_binding(PostgresBackend& backend,
                                                             std::string_view operation,
                                                             const federation::BlobHash& sha256) {
  const PgResult result = query(backend, operation, kBlobBinding, {digest(sha256)});
  if (!at_most_one(result, operation)) return std::nullopt;
  federation::CommunityBlobBinding binding;
  binding.binding.community_key_id = column(result, "community_key_id", &PgResult::text);
  binding.binding.minter_key_id = column(result, "minter_key_id", &PgResult::text);
  binding.binding.epoch = stored_epoch(column(result, "epoch", &PgResult::int64));
  // A NULL evicted_at means the binding is live, and the field then stays empty.
  if (const std::optional<base::Instant> evicted =
          column(result, "evicted_at", &PgResult::opt_instant)) {
    binding.evicted_at = base::format_rfc3339(*evicted);
  }
  return binding;
}

}  // namespace

// ---- Epochs ----

std::uint64_t PostgresBlobStorage::community_dek_current_epoch(
    std::string_view community_key_id, std::string_view minter_key_id) const {
  constexpr std::string_view kOp = "community_dek_current_epoch";
  const PgResult result = query(*backend_, kOp, kCurrentEpoch, {community_key_id, minter_key_id});
  // No pointer row reads as epoch 0, the same answer as for a row that holds only a retention
  // policy. The COALESCE in the key-state statements follows the same rule.
  if (!at_most_one(result, kOp)) return 0;
  return stored_epoch(column(result, "epoch", &PgResult::int64));
}

std::uint64_t PostgresBlobStorage::community_dek_bump_epoch(std::string_view community_key_id,
                                                            std::string_view minter_key_id) const {
  constexpr std::string_view kOp = "community_dek_bump_epoch";
  PgPool::Client client = take_client(*backend_, std::string(kOp) + ": ");
  Transaction tx(*client, "bump tx");
  // The lock comes before the upsert, so a key-state change that holds it finishes before the
  // pointer moves. Otherwise that change could judge which epoch is current from a value about to
  // be replaced.
  blob::lock_community_dek(*client, community_key_id);
  // One upsert: the epoch it returns is the one it produced.
  const PgResult result = run(*client, kOp, kBumpEpoch, {community_key_id, minter_key_id});
  // Both the insert and the update path return a row, so an empty result is treated as a failure
  // rather than as epoch 0.
  if (!at_most_one(result, kOp)) throw BlobError::backend(std::string(kOp) + ": Query returned no rows");
  const std::uint64_t epoch = stored_epoch(column(result, "epoch", &PgResult::int64));
  // The new epoch is handed out only after the commit succeeds; returning it earlier could give
  // the caller a number that the table never kept.
  tx.commit("bump commit");
  return epoch;
}

// Lists the epochs that have a key row, oldest first and destroyed ones included. An epoch that
// was bumped to but has no key row does not appear.
std::vector<std::pair<std::uint64_t, federation::CommunityDekKeyState>>
PostgresBlobStorage::community_dek_epochs(std::string_view community_key_id,
                                          std::string_view minter_key_id) const {
  const PgResult result =
      query(*backend_, "community_dek_epochs", kEpochs, {community_key_id, minter_key_id});
  std::vector<std::pair<std::uint64_t, federation::CommunityDekKeyState>> epochs;
  epochs.reserve(static_cast<std::size_t>(result.rows()));
  for (int row = 0; row < result.rows(); ++row) {
    // A state word that does not parse fails the whole list, unprefixed.
    epochs.emplace_back(stored_epoch(column(result, row, "epoch", &PgResult::int64)),
                        store::blob::parse_community_dek_key_state(
                            column(result, row, "key_state", &PgResult::text)));
  }
  return epochs;
}

std::optional<base::Instant> PostgresBlobStorage::community_dek_minted_at(
    std::string_view community_key_id, std::string_view minter_key_id, std::uint64_t epoch) const {
  constexpr std::string_view kOp = "community_dek_minted_at";
  const PgResult result =
      query(*backend_, kOp, kMintedAt, {community_key_id, minter_key_id, bound_epoch(epoch)});
  if (!at_most_one(result, kOp)) return std::nullopt;
  return column(result, "minted_at", &PgResult::instant);
}

// Uses run_plain on a client of its own, since the statement takes no parameters and query always
// binds a list.
std::vector<std::string> PostgresBlobStorage::community_dek_communities() const {
  constexpr std::string_view kOp = "community_dek_communities";
  PgPool::Client client = take_client(*backend_, std::string(kOp) + ": ");
  return text_list(run_plain(*client, kOp, kCommunities), "community_key_id");
}

void PostgresBlobStorage::community_dek_set_retain_past_epochs(
    std::string_view community_key_id, std::string_view minter_key_id,
    std::optional<std::uint64_t> retain_past_epochs) const {
  // The column is a 32-bit INTEGER here: a policy beyond its range is stored as none too,
  // keeping every past epoch, rather than failing the write.
  std::optional<std::int64_t> bound = store::blob::bound_retain_past_epochs(retain_past_epochs);
  // 2147483647 is stored as given, while 2147483648 becomes NULL. The upsert writes that NULL over
  // any earlier policy, so an oversized value also clears a smaller one set before.
  if (bound && *bound > std::numeric_limits<std::int32_t>::max()) bound.reset();
  query(*backend_, "community_dek_set_retain_past_epochs", kSetRetainPastEpochs,
        {community_key_id, minter_key_id, bound});
}

// ---- Key states ----

std::optional<federation::CommunityDekKeyState> PostgresBlobStorage::community_dek_key_state(
    std::string_view community_key_id, std::string_view minter_key_id, std::uint64_t epoch) const {
  constexpr std::string_view kOp = "community_dek_key_state";
  const PgResult result =
      query(*backend_, kOp, kKeyState, {community_key_id, minter_key_id, bound_epoch(epoch)});
  if (!at_most_one(result, kOp)) return std::nullopt;
  return store::blob::parse_community_dek_key_state(column(result, "key_state", &PgResult::text));
}

// Moves a key to the target state with one guarded update and learns from the affected row count
// whether it took effect. Only a refused change goes on to explain_refused_key_state, after the
// transaction is over.
void PostgresBlobStorage::community_dek_set_key_state(std::string_view community_key_id,
                                                      std::string_view minter_key_id,
                                                      std::uint64_t epoch,
                                                      federation::CommunityDekKeyState target) const {
  constexpr std::string_view kOp = "community_dek_set_key_state";
  const bool destroy = target == federation::CommunityDekKeyState::Destroyed;
  // Enabled is the one target that may be applied to the current epoch; any other target needs the
  // pointer to have moved on first.
  const bool allow_current = target == federation::CommunityDekKeyState::Enabled;
  const std::int64_t bound = bound_epoch(epoch);

  // Declared outside the block so the outcome survives it. The block's end gives up the
  // transaction and the client before the explanation runs, so that step does not have to take a
  // second pooled client while this one is still held.
  bool changed = false;
  {
    PgPool::Client client = take_client(*backend_, std::string(kOp) + ": ");
    Transaction tx(*client, "set_key_state tx");
    blob::lock_community_dek(*client, community_key_id);
    // The destroy statement also clears wrapped_dek and tests for live bindings, which the plain
    // state change does not do. Both keep to the rule that a destroyed key stays destroyed.
    const PgResult update =
        destroy ? run(*client, "set_key_state", kDestroy, {community_key_id, minter_key_id, bound})
                : run(*client, "set_key_state", kSetState,
                      {community_key_id, minter_key_id, bound, store::blob::key_state_text(target),
                       allow_current});
    changed = update.affected() > 0;
    if (changed) {
      // The members' wraps go in the same transaction as the node's own. Split in two, a failure
      // in between could leave a key marked destroyed while grants still carry copies of it.
      if (destroy) {
        run(*client, "destroy: delete grants", kDeleteMemberGrants,
            {community_key_id, minter_key_id, bound});
      }
      tx.commit("set_key_state commit");
    }
  }
  // Zero affected rows has several causes that the count cannot tell apart: no such key, one
  // already destroyed, the current epoch or, for a destroy, a live binding.
  if (changed) return;
  // Unchanged: say why, from what the store holds now.
  store::blob::explain_refused_key_state(*this, community_key_id, minter_key_id, epoch, target);
}

// ---- Member grants ----

bool PostgresBlobStorage::community_dek_has_member_grant(std::string_view community_key_id,
                                                         std::string_view minter_key_id,
                                                         std::int64_t epoch,
                                                         std::string_view member_key_id) const {
  // The grant's existence is the whole answer; the wrap itself is not fetched.
  return query(*backend_, "community_dek_has_member_grant", kHasMemberGrant,
               {community_key_id, minter_key_id, epoch, member_key_id})
             .rows() > 0;
}

bool PostgresBlobStorage::community_dek_put_member_grant(std::string_view community_key_id,
                                                         std::string_view minter_key_id,
                                                         std::int64_t epoch,
                                                         std::string_view member_key_id,
                                                         std::string_view wrap_algorithm,
                                                         std::string_view wrapped_dek) const {
  // True only when this call inserted the grant. False means the member already had one for this
  // epoch and the given wrap was not stored, so it must not be read as a failure.
  return query(*backend_, "community_dek_put_member_grant", kPutMemberGrant,
               {community_key_id, minter_key_id, epoch, member_key_id, wrap_algorithm,
                wrapped_dek})
             .affected() > 0;
}

std::vector<std::string> PostgresBlobStorage::community_dek_member_grant_recipients(
    std::string_view community_key_id, std::string_view minter_key_id, std::int64_t epoch) const {
  // The recipients come back in byte order of their ids, whatever the database's own collation is.
  return text_list(query(*backend_, "community_dek_member_grant_recipients",
                         kMemberGrantRecipients, {community_key_id, minter_key_id, epoch}),
                   "member_key_id");
}

std::vector<federation::MinterEpoch> PostgresBlobStorage::community_dek_member_grant_epochs(
    std::string_view community_key_id, const std::vector<std::string>& member_key_ids) const {
  // The member ids travel as one bound JSON array.
  base::json::Array members;
  for (const std::string& member : member_key_ids) members.push_back(base::json::Value(member));
  // An empty member list is written as an empty array, which unpacks to no rows, so the result is
  // empty without a special case. If two listed members both hold a grant for epoch 3 of one
  // minter, that epoch is returned once.
  const std::string members_text = base::json::write_compact(base::json::Value(std::move(members)));
  const PgResult result = query(*backend_, "community_dek_member_grant_epochs",
                                kMemberGrantEpochs, {community_key_id, members_text});
  std::vector<federation::MinterEpoch> epochs;
  epochs.reserve(static_cast<std::size_t>(result.rows()));
  for (int row = 0; row < result.rows(); ++row) {
    epochs.push_back({column(result, row, "minter_key_id", &PgResult::text),
                      column(result, row, "epoch", &PgResult::int64)});
  }
  return epochs;
}

std::optional<std::string> PostgresBlobStorage::community_dek_get_self_retention(
    std::string_view community_key_id, std::string_view minter_key_id, std::int64_t epoch) const {
  constexpr std::string_view kOp = "community_dek_get_self_retention";
  const PgResult result =
      query(*backend_, kOp, kSelfRetention, {community_key_id, minter_key_id, epoch});
  // A destroyed epoch keeps its row without a wrap: absent, like an epoch never minted here.
  if (!at_most_one(result, kOp)) return std::nullopt;
  // Read as optional because kDestroy sets the column to NULL while keeping the row; a plain text
  // read expects a value.
  return column(result, "wrapped_dek", &PgResult::opt_text);
}

std::optional<federation::WrappedDek> PostgresBlobStorage::community_dek_member_grant_wrap(
    std::string_view community_key_id, std::string_view minter_key_id, std::int64_t epoch,
    std::string_view member_key_id) const {
  constexpr std::string_view kOp = "community_dek_member_grant_wrap";
  const PgResult result = query(*backend_, kOp, kMemberGrantWrap,
                                {community_key_id, minter_key_id, epoch, member_key_id});
  if (!at_most_one(result, kOp)) return std::nullopt;
  // The algorithm name is returned with the wrap because it is stored per grant, so two grants of
  // the same epoch may differ in it.
  return federation::WrappedDek{column(result, "wrap_algorithm", &PgResult::text),
                                column(result, "wrapped_dek", &PgResult::text)};
}

// ---- Blob bindings ----

std::optional<federation::BlobEpochBinding> PostgresBlobStorage::community_dek_blob_epoch(
    const federation::BlobHash& at_rest_sha256) const {
  // Passes on only the key triple and drops the eviction mark. A caller that must tell a live
  // binding from an evicted one needs community_dek_blob_binding.
  std::optional<federation::CommunityBlobBinding> row =
      read_binding(*backend_, "community_dek_blob_epoch", at_rest_sha256);
  if (!row) return std::nullopt;
  return std::move(row->binding);
}

std::optional<federation::CommunityBlobBinding> PostgresBlobStorage::community_dek_blob_binding(
    const federation::BlobHash& at_rest_sha256) const {
  return read_binding(*backend_, "community_dek_blob_binding", at_rest_sha256);
}

std::uint64_t PostgresBlobStorage::community_dek_epoch_object_count(
    std::string_view community_key_id, std::string_view minter_key_id, std::uint64_t epoch) const {
  const PgResult result = query(*backend_, "community_dek_epoch_object_count", kEpochObjectCount,
                                {community_key_id, minter_key_id, bound_epoch(epoch)});
  // COUNT gives one row even when nothing matches, so an epoch without live bindings reads 0 from
  // the row itself. Evicted bindings are left out: three bindings with one evicted count as 2.
  return result.rows() == 1 ? stored_epoch(column(result, "live", &PgResult::int64)) : 0;
}

std::vector<std::string> PostgresBlobStorage::community_dek_minters_granting(
    std::string_view community_key_id, std::uint64_t epoch, std::string_view member_key_id) const {
  constexpr std::string_view kOp = "community_dek_minters_granting";
  // The client is taken before the epoch is checked, so when both would fail the pool error is the
  // one reported. Swapping the two steps would change which error callers see.
  PgPool::Client client = take_client(*backend_, std::string(kOp) + ": ");
  // The epoch column is BIGINT: an epoch past it names no grant the table could hold.
  if (epoch > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    throw federation::BlobError::invalid_argument("epoch exceeds i64");
  }
  // The cast cannot change the value after the check above: 9223372036854775807 still passes, and
  // one more has already thrown.
  return text_list(run(*client, kOp, kMintersGranting,
                       {community_key_id, static_cast<std::int64_t>(epoch), member_key_id}),
                   "minter_key_id");
}

// Tries two sources in order, the blob's binding and then the attestations, each with its own
// statement and client. The second lookup runs only when the blob has no binding row at all.
std::optional<std::string> PostgresBlobStorage::minter_of_blob(
    const federation::BlobHash& at_rest_sha256) const {
  // A community-tier blob names its minter in its binding, evicted or not.
  if (std::optional<federation::BlobEpochBinding> binding = community_dek_blob_epoch(at_rest_sha256)) {
    return std::move(binding->minter_key_id);
  }
  // A self or family blob: the attester of the earliest content-axis key-grant set naming it.
  const PgResult result = query(*backend_, "minter_of_blob", kMinterOfBlob,
                                {kContentKeyGrantType, base::hex_encode(at_rest_sha256)});
  // The statement is limited to one row, so only the empty case needs a test. None means that
  // neither a binding nor a matching attestation names the blob.
  if (result.rows() == 0) return std::nullopt;
  return column(result, "attesting_key_id", &PgResult::text);
}

}  // namespace fenra::store::postgres
