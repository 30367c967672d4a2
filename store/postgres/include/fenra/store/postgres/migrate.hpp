#pragma once

// The PostgreSQL migration phase: brings a database's schemas up to the scripts built into the
// library (migrations/README.md says how) before the backend serves anything, then fills the
// legacy shard keys (backfill.hpp).
//
// Several processes may open one database at the same moment, so the phase runs on a dedicated
// connection outside the pool, serialises itself across processes with a session-level advisory
// lock, bounds how long its DDL waits for table locks (lock_timeout) and how long it waits for
// the advisory lock. Within one process it does the DDL at most once per connection string.
//
// Threads: run_migrations may be called from any thread, concurrently; the once-per-process set
// and the timing log have their own mutexes, and concurrent calls for one database are
// serialised by the advisory lock like separate processes.

#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/error.hpp"
#include "fenra/store/common/store_error.hpp"
#include "fenra/store/common/migration.hpp"

namespace fenra::store::postgres {

class PgConnection;
class PostgresBackend;

// One script as the build embeds it (persist/embed.cmake): the shape every store shares.
using store::EmbeddedMigration;

// The embedded scripts, ascending by version. Defined in the generated source.
std::span<const EmbeddedMigration> embedded_migrations();

// Created and kept by the runner without a schema qualifier, so in the first schema of the
// migrating connection's search path.
inline constexpr std::string_view kMigrationHistoryTable = "fenra_persist_schema_history";

// The advisory lock key: the ASCII bytes "fenrapsr" read as a big-endian integer. pg_locks
// shows it with objid = its low 32 bits (1634759538).
inline constexpr std::int64_t kMigrationLockId = 0x66656E7261707372;

// "V<version, three digits or more>__<name>", the name a migration carries in this store.
std::string migration_display(std::int32_t version, std::string_view name);

// The runner's refusals and failures are store::MigrationError, the kinds and texts every store's
// runner shares: what() is the runner's message, cause() the server's or client's text behind it
// (empty when there is none), sqlstate() the server's code when the server raised the cause.

// The runner: compares `migrations` with the history table and applies what is pending, in
// ascending version, each script in a transaction of its own together with its history row.
// Refuses (before applying anything) a recorded migration that is not in the list or whose
// name or checksum differs, a listed version below the newest recorded one that was never
// applied, and two scripts of one version. Returns the versions applied, in order.
// Throws MigrationError.
std::vector<std::int32_t> run_postgres_migrations(PgConnection& connection,
                                                  std::span<const EmbeddedMigration> migrations);

// The statement that rewrites V070's stale recorded checksum: for this store's history table
// when `current_table`, else for the older one earlier releases' runner kept under its default
// name (the SQLite store's). Constants only.
std::string v070_repair_statement(bool current_table);

// The session lock_timeout the phase sets when the session has none: the value of
// FENRA_PERSIST_MIGRATION_LOCK_TIMEOUT as given (untrimmed), or "120s" when it is absent, not
// UTF-8, or blank. A value that trims to "0" means no bound.
std::string migration_lock_timeout_setting(std::optional<std::string_view> env_value);

// Seconds to wait for the advisory lock from FENRA_PERSIST_MIGRATION_LOCK_WAIT_SECS: unsigned
// decimal, blanks trimmed, one leading '+' allowed; anything else (absent, empty, a sign '-',
// other characters, above 64 bits) gives 600. 0 means no limit.
std::uint64_t migration_lock_wait_secs(std::optional<std::string_view> env_value);

// The display text of the lock time-out.
std::string migration_lock_timeout_text(std::int64_t lock_id, std::uint64_t waited_secs);

// The phase's rule for turning a failure into StoreError::Migration: when the failure carries
// the server's SQLSTATE C, detail "{label}: [C] {text}" and sqlstate C; otherwise detail
// "{label}: {text}" without sqlstate.
StoreError migration_error(std::string_view label, const std::exception& error);

// The migration phase of an open, then the shard-key backfill. Throws StoreError: Migration,
// MigrationLockTimeout, or the backfill's Backend error. `migrations` replaces the embedded
// list (tests).
void run_migrations(const PostgresBackend& backend);
void run_migrations(const PostgresBackend& backend, std::span<const EmbeddedMigration> migrations);

}  // namespace fenra::store::postgres
