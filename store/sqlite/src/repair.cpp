/*
 * Repairs two kinds of outdated content in an existing database, each inside an immediate
 * transaction on the writer. The first edits CREATE TABLE texts in sqlite_master:
 * repair_portable_defaults prepares the connection, rewrite does the transaction, and the
 * connection's settings are put back on success and failure alike. The second replaces a sentinel
 * minter key in four tables with the node's key. Both count what is left before they commit and
 * throw RepairError if something remains, so the transaction rolls back. A repeated run finds
 * nothing to do and returns 0.
 */
#include "fenra/store/sqlite/repair.hpp"

#include <sqlite3.h>

#include <exception>
#include <optional>
#include <string>

#include "fenra/base/log.hpp"
#include "fenra/base/text.hpp"
#include "fenra/store/sqlite/db.hpp"

namespace fenra::store::sqlite {

namespace {

constexpr std::string_view kLogTarget = "fenra_persist::store::sqlite";

// Counts tables, not columns: a table with two obsolete defaults counts once. It searches for the
// constant itself, so rewrite must be given that same text as `obsolete` for its final count to
// mean anything.
std::int64_t count_obsolete(Connection& writer) {
  Statement count = writer.prepare(
      "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND instr(sql, ?1) > 0");
  count.bind(1, kObsoleteTimestampDefault);
  count.step();
  return count.column_int64(0);
}

// No row reads as 0, which for writable_schema is taken as a refusal.
std::int64_t pragma_int(Connection& writer, const char* sql) {
  Statement read = writer.prepare_uncached(sql);
  if (!read.step()) return 0;
  return read.column_int64(0);
}

// The rewrite inside one transaction: none when the connection refused schema writes.
std::optional<std::int64_t> rewrite(Connection& writer, std::string_view obsolete,
                                    std::string_view replacement, RepairFault fault) {
  // Immediate: the transaction reads before it writes, and another process opening the same
  // file may run this repair at the same moment. Under the lock, a rewrite the other one
  // committed meanwhile leaves nothing to do.
  Transaction tx(writer, Transaction::Begin::kImmediate);
  // 0 means that nothing needed rewriting, while an empty optional means that the connection
  // refused; the caller treats the two differently.
  if (count_obsolete(writer) == 0) return 0;
  const std::int64_t cookie = pragma_int(writer, "PRAGMA schema_version");
  if (fault != RepairFault::kRefuse) writer.execute_batch("PRAGMA writable_schema = ON");
  if (pragma_int(writer, "PRAGMA writable_schema") == 0) return std::nullopt;  // tx rolls back
  // Fails at the point where schema writes are on, which exercises both the rollback and the
  // caller's restoring of the settings.
  if (fault == RepairFault::kFailAfterEnable) {
    throw RepairError(RepairError::Kind::kInjectedFault,
                      "injected fault after writable_schema = ON");
  }

  // replace changes every occurrence within a table's text. The instr condition keeps untouched
  // tables out of the change count.
  Statement update = writer.prepare_uncached(
      "UPDATE sqlite_master SET sql = replace(sql, ?1, ?2) WHERE type = 'table' AND "
      "instr(sql, ?1) > 0");
  update.bind(1, obsolete).bind(2, replacement).run();
  // Read before another statement runs on this connection and can alter the count.
  const std::int64_t rewritten = writer.changes();

  // Every connection to the file, this one included, reloads the schema before its next
  // statement once the cookie moves.
  writer.execute_batch("PRAGMA schema_version = " + std::to_string(cookie + 1));
  writer.execute_batch("PRAGMA writable_schema = OFF");

  std::string answer;
  {
    // A sound file answers with the single row "ok"; problems come one to a row and are joined by
    // line breaks, so any other answer fails the comparison below. The inner block finalises the
    // statement before the commit.
    Statement check = writer.prepare_uncached("PRAGMA integrity_check");
    while (check.step()) {
      if (!answer.empty()) answer += '\n';
      answer += check.column_text(0);
    }
  }
  if (answer != "ok") {
    throw RepairError(RepairError::Kind::kIntegrity,
                      "portable-default repair: integrity_check answered " +
                          base::quoted_debug(answer, base::DebugEscapes::kUnicodeControls));
  }
  // Catches a replacement that itself contains the obsolete text: the update would succeed and
  // still leave the tables matching.
  if (std::int64_t remaining = count_obsolete(writer); remaining > 0) {
    throw RepairError(RepairError::Kind::kStillObsolete,
                      "portable-default repair: " + std::to_string(remaining) +
                          " CREATE TABLE statement(s) still carry the obsolete default after "
                          "rewriting " +
                          std::to_string(rewritten));
  }
  tx.commit();
  return rewritten;
}

}  // namespace

std::int64_t repair_portable_defaults(Connection& writer, std::string_view replacement,
                                      RepairFault fault) {
  // A first look without the write lock, so a database with nothing to repair is left without
  // starting a transaction. rewrite counts again under the lock.
  const std::int64_t remaining = count_obsolete(writer);
  if (remaining == 0) return 0;

  bool modifier_is_null;
  {
    // datetime gives NULL for a modifier it does not know, so this tells whether the default
    // already in the schema works on this SQLite. The answer matters only if the rewrite is
    // refused.
    Statement probe = writer.prepare_uncached("SELECT datetime('now', 'subsec') IS NULL");
    probe.step();
    modifier_is_null = probe.column_int64(0) != 0;
  }

  sqlite3* db = writer.handle();
  int defensive = 0;
  // The argument -1 asks for the current setting without changing it.
  if (sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, -1, &defensive) != SQLITE_OK) {
    defensive = 0;  // unreadable: carry on as if it were off
  }
  if (defensive != 0) {
    int rc = sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 0, nullptr);
    if (rc != SQLITE_OK) {
      throw SqliteError(SqliteError::Kind::kConfig, rc, writer.last_error_message());
    }
  }

  std::optional<std::int64_t> rewritten;
  // Held until the settings are restored, so that a failed rewrite cannot leave the connection
  // open to schema writes.
  std::exception_ptr failure;
  try {
    rewritten = rewrite(writer, kObsoleteTimestampDefault, replacement, fault);
  } catch (...) {
    failure = std::current_exception();
  }
  // Whatever happened inside: schema writes off, defensive mode back as it was.
  sqlite3_exec(db, "PRAGMA writable_schema = OFF", nullptr, nullptr, nullptr);
  // Switched on again only if it was on before. The result is ignored, so it cannot hide the
  // failure rethrown next.
  if (defensive != 0) sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  if (failure) std::rethrow_exception(failure);

  // A refusal is fatal only when the existing default yields NULL here, as inserts relying on it
  // would fail. Otherwise the old text still works and a warning is enough; the 0 returned then
  // means "left alone", not "nothing obsolete".
  if (!rewritten) {
    if (modifier_is_null) {
      throw RepairError(
          RepairError::Kind::kSchemaWritesRefused,
          "this SQLite (" + std::string(sqlite3_libversion()) +
              ") evaluates the subsec modifier to NULL and the connection refuses schema writes "
              "(writable_schema stays 0). Every insert relying on a defaulted timestamp column "
              "would fail NOT NULL. Upgrade libsqlite3 to >= 3.42 or allow writable_schema "
              "(#845)");
    }
    base::log::warn(kLogTarget,
                    "portable-default repair refused by this SQLite connection; the modifier "
                    "evaluates here (>= 3.42) so writes proceed — schema text left as shipped "
                    "(#845)",
                    {{"remaining", remaining}});
    return 0;
  }
  return *rewritten;
}

namespace {

// In the order they are repaired; constants, so the loop below builds no text from input.
constexpr std::string_view kSentinelUpdates[] = {
    "UPDATE federation_community_dek_epoch SET minter_key_id = ?1 WHERE minter_key_id = ?2",
    "UPDATE federation_community_dek SET minter_key_id = ?1 WHERE minter_key_id = ?2",
    "UPDATE federation_community_dek_member_grants SET minter_key_id = ?1 WHERE minter_key_id = ?2",
    "UPDATE federation_community_blob_epoch SET minter_key_id = ?1 WHERE minter_key_id = ?2",
};

// Must name the same tables as kSentinelUpdates: a table updated but not counted could keep
// sentinel rows unnoticed, and one counted but not updated would make the repair fail.
constexpr std::string_view kSentinelCount =
    "SELECT (SELECT COUNT(*) FROM federation_community_dek_epoch WHERE minter_key_id = ?1) + "
    "(SELECT COUNT(*) FROM federation_community_dek WHERE minter_key_id = ?1) + "
    "(SELECT COUNT(*) FROM federation_community_dek_member_grants WHERE minter_key_id = ?1) + "
    "(SELECT COUNT(*) FROM federation_community_blob_epoch WHERE minter_key_id = ?1)";

}  // namespace

// Without a node key no update runs, and the call succeeds only if no sentinel row exists.
std::int64_t repair_minter_sentinel(Connection& writer,
                                    const std::optional<std::string>& node_key_id) {
  // Rolls back on every way out but the commit, ignoring the rollback's own failure.
  Transaction tx(writer, Transaction::Begin::kImmediate);
  std::int64_t rewritten = 0;
  if (node_key_id) {
    for (std::string_view sql : kSentinelUpdates) {
      writer.prepare(sql).bind_all(*node_key_id, kMinterSentinel).run();
      // changes() covers the latest statement alone, so it is added up inside the loop: updates of
      // 2, 0, 5 and 1 rows return 8.
      rewritten += writer.changes();
    }
  }
  std::int64_t left;
  {
    Statement count = writer.prepare(kSentinelCount);
    count.bind(1, kMinterSentinel);
    count.step();
    left = count.column_int64(0);
  }
  // Also reached after the updates: a node key equal to the sentinel would rewrite the rows to
  // themselves and be caught here. The throw skips the commit, so the updates are undone.
  if (left != 0) {
    const std::string shown =
        node_key_id
            ? "Some(" + base::quoted_debug(*node_key_id, base::DebugEscapes::kUnicodeControls) + ")"
            : std::string("None");
    throw RepairError(RepairError::Kind::kMinterSentinelLeft,
                      std::to_string(left) +
                          " community-DEK row(s) still carry the V145 minter sentinel after "
                          "resolution to " +
                          shown +
                          " (None = no Ed25519 identity to resolve to); a minter of nobody cannot "
                          "be served (FenraPersist#848, BLOB_REPLICATION.md \u00a716)");
  }
  tx.commit();
  return rewritten;
}

}  // namespace fenra::store::sqlite
