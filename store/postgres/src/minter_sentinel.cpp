/*
 * Rewrites the placeholder minter key id in four key-state tables to the node's own key id, in one
 * transaction that commits only when no placeholder row is left. With a key id each table gets one
 * UPDATE; then a single count over all four decides between the commit and a migration error.
 * Without a key id nothing is rewritten, so the call succeeds only if the tables hold no
 * placeholder. The result is the number of rows rewritten.
 */
#include "fenra/store/postgres/minter_sentinel.hpp"

#include <array>
#include <string_view>

#include "fenra/base/text.hpp"
#include "fenra/store/common/store_error.hpp"
#include "fenra/store/postgres/backend.hpp"

namespace fenra::store::postgres {
namespace {

constexpr std::string_view kSentinel = "__this_node__";
constexpr std::string_view kPrefix = "postgres minter-sentinel resolution (#848): ";

// The four key-state tables, in the order every step visits them.
constexpr std::array<std::string_view, 4> kTables = {
    "fenralens.federation_community_dek_epoch",
    "fenralens.federation_community_dek",
    "fenralens.federation_community_dek_member_grants",
    "fenralens.federation_community_blob_epoch",
};

// Carries the SQLSTATE along with the text, so the error's class survives the change of type; the
// step is "begin", a table name, "count" or "commit".
StoreError failed(std::string_view step, const PgError& error) {
  return StoreError::migration(std::string(kPrefix) + std::string(step) + ": " + error.what(),
                               error.sqlstate());
}

}  // namespace

std::int64_t resolve_minter_sentinel(PostgresBackend& backend,
                                     const std::optional<std::string>& node_key_id) {
  // One request, no retry: a node that cannot reach its store at boot says so at once.
  std::optional<PgPool::Client> client;
  try {
    client.emplace(backend.pool().get());
  } catch (const PgError& error) {
    throw StoreError::backend(std::string("pool: ") + error.what());
  }
  // The client outlives the rollback guard declared after it: locals are destroyed in reverse
  // order, so a ROLLBACK still runs on a held connection.
  PgConnection& db = **client;
  try {
    db.exec("START TRANSACTION");
  } catch (const PgError& error) {
    throw failed("begin", error);
  }
  // Until the commit, every exit rolls the transaction back so the client returns clean.
  struct Rollback {
    PgConnection& db;
    // Stays true through the COMMIT attempt as well, so a failed commit is also followed by a
    // ROLLBACK.
    bool armed = true;
    ~Rollback() {
      if (!armed) return;
      try {
        db.exec("ROLLBACK");
      } catch (const PgError&) {
        // The connection is unusable; the pool discards it when it reports itself closed.
      }
    }
  } rollback{db};

  std::int64_t rewritten = 0;
  if (node_key_id) {
    for (std::string_view table : kTables) {
      try {
        // The table names are constants of this file; both values are bound.
        rewritten += db.exec("UPDATE " + std::string(table) +
                                 " SET minter_key_id = $1 WHERE minter_key_id = $2",
                             {*node_key_id, kSentinel})
                         .affected();
      } catch (const PgError& error) {
        throw failed(table, error);
      }
    }
  }
  std::int64_t left = 0;
  try {
    // The four tables are spelled out again here, so a change to kTables needs the same change in
    // this text. The one bound value serves all four uses of $1, and the bigint cast fixes the
    // type the int64 reader insists on.
    PgResult count = db.exec(
        "SELECT ((SELECT COUNT(*) FROM fenralens.federation_community_dek_epoch WHERE "
        "minter_key_id = $1) + (SELECT COUNT(*) FROM fenralens.federation_community_dek WHERE "
        "minter_key_id = $1) + (SELECT COUNT(*) FROM "
        "fenralens.federation_community_dek_member_grants WHERE minter_key_id = $1) + (SELECT "
        "COUNT(*) FROM fenralens.federation_community_blob_epoch WHERE minter_key_id = "
        "$1))::bigint "
        "AS n",
        {kSentinel});
    left = decode_column(count, 0, "n", &PgResult::int64);
  } catch (const PgError& error) {
    throw failed("count", error);
  } catch (const StoreError& error) {
    throw StoreError::migration(error.detail());
  }
  // Throwing here also undoes the UPDATEs above, so the tables are never left half resolved.
  if (left != 0) {
    const std::string node =
        node_key_id
            ? "Some(" + base::quoted_debug(*node_key_id, base::DebugEscapes::kUnicodeControls) + ")"
            : std::string("None");
    throw StoreError::migration(std::to_string(left) +
                                " community-DEK row(s) still carry the V145 minter sentinel after "
                                "resolution to " +
                                node +
                                "; a minter of nobody cannot be served (FenraPersist#848, "
                                "BLOB_REPLICATION.md §16)");
  }
  try {
    db.exec("COMMIT");
  } catch (const PgError& error) {
    throw failed("commit", error);
  }
  rollback.armed = false;
  return rewritten;
}

}  // namespace fenra::store::postgres
