/*
 * Brings a PostgreSQL database up to a list of migrations, at most once per connection string in a
 * process, and then runs a backfill. The phase uses a dedicated connection, on which it settles
 * the lock timeout, polls for a session-level advisory lock, repairs one recorded checksum and
 * only then compares the history table with the list. Nothing pending is applied until that whole
 * comparison has passed. Each migration commits together with its history row, so a failed run can
 * resume where it stopped. Failures reach the caller as StoreError, with the SQLSTATE where it is
 * carried along.
 */
#include "fenra/base/json/utf8.hpp"
#include "fenra/store/postgres/migrate.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/log.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "backfill.hpp"
#include "fenra/store/postgres/pg.hpp"

namespace fenra::store::postgres {

namespace {

using Kind = MigrationError::Kind;

constexpr std::string_view kLogTarget = "fenra_persist::store::postgres";

// A PostgreSQL duration with its unit, used when the environment gives no usable value.
constexpr std::string_view kDefaultLockTimeout = "120s";
// Ten minutes of polling for the advisory lock, separate from lock_timeout, which limits waits for
// locks inside a statement.
constexpr std::uint64_t kDefaultLockWaitSecs = 600;
// About four attempts a second, so roughly 60 go by between two waiting events 15 seconds apart.
constexpr auto kLockPollInterval = std::chrono::milliseconds(250);
constexpr auto kWaitingEventInterval = std::chrono::seconds(15);

// V070's text changed after earlier releases had recorded it; this is the one checksum rewrite
// the phase knows. The values are those of the checksums those releases recorded.
constexpr std::string_view kV070Name = "mrg_018_at_rest_blob_key_grants";
// The repair replaces a checksum only where the stored text equals the old value exactly. This
// pair belongs to the current history table and the next pair to the default-named one; mixing
// them would match no row.
constexpr std::string_view kV070OldChecksum = "10440797932346982783";
constexpr std::string_view kV070NewChecksum = "15706685101112936341";
constexpr std::string_view kV070OldTableOldChecksum = "13308137435046530964";
constexpr std::string_view kV070OldTableNewChecksum = "7163486563775091993";

// Connection strings whose DDL has completed in this process, byte for byte. Only grows.
std::mutex migrated_lock;  // guards migrated
std::set<std::string> migrated;

// The mutex covers only the lookup, so two threads may both get false and both start the phase.
// The advisory lock then puts them in turn, and the second finds the first one's migrations in the
// history.
bool already_migrated(const std::string& dsn) {
  std::lock_guard lock(migrated_lock);
  return migrated.count(dsn) != 0;
}

void mark_migrated(const std::string& dsn) {
  std::lock_guard lock(migrated_lock);
  migrated.insert(dsn);
}

// Returns a view into the argument, so the argument's storage must outlive the result. Text made
// only of blanks gives an empty view.
std::string_view trim(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlanks);
  // For "  5s " first is 2 and last is 3, so two characters are kept.
  return text.substr(first, last - first + 1);
}

// Keeps an unset variable (none) apart from one set to nothing (an empty view). The view points
// into the process environment, so it must be used before that variable is changed.
std::optional<std::string_view> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

// Repeatable because of IF NOT EXISTS. The checksum column is text because an unsigned 64-bit
// value can exceed int8, as 10440797932346982783 does.
std::string create_history_sql() {
  return "CREATE TABLE IF NOT EXISTS " + std::string(kMigrationHistoryTable) +
         " (version int4 PRIMARY KEY, name VARCHAR(255), applied_on VARCHAR(255), "
         "checksum VARCHAR(255))";
}

struct Recorded {
  std::int32_t version;
  std::string name;
  std::optional<std::uint64_t> checksum;  // none when the stored text is not a decimal u64
};

// Accepts decimal digits only: a sign, a blank or an empty text gives none. Twenty characters is
// the length of the largest value, 18446744073709551615.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With 1844674407370955161 read so far, a final 5 gives
    // a limit of 1844674407370955161 and passes, while a final 6 lowers the limit to
    // 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Keeps the database's text and SQLSTATE beside the message, so migration_error can later put the
// code into the StoreError.
MigrationError run_error(Kind kind, std::string message, const PgError& cause) {
  return MigrationError(kind, std::move(message), cause.what(), cause.sqlstate());
}

// Drops an open or aborted transaction so the connection can go on; a failure here changes
// nothing about the failure being reported.
void rollback_quietly(PgConnection& connection) noexcept {
  try {
    connection.exec("ROLLBACK");
  } catch (const PgError&) {
  }
}

void unlock_quietly(PgConnection& connection) noexcept {
  // A failed unlock is swallowed so that it cannot hide the outcome being reported. Only PgError
  // is caught; any other exception would leave a noexcept function and end the process.
  try {
    connection.exec("SELECT pg_advisory_unlock($1::int8)", {kMigrationLockId});
  } catch (const PgError&) {
    // The lock is session-level and ends with the connection, which closes right after.
  }
}

// Step 3 of the phase: leaves a lock_timeout inherited from the connection string in force,
// otherwise sets the configured one for the session.
void settle_lock_timeout(PgConnection& connection) {
  std::string current;
  {
    PgResult shown = [&] {
      try {
        return connection.exec("SHOW lock_timeout");
      } catch (const PgError& e) {
        throw migration_error("read lock_timeout", e);
      }
    }();
    try {
      current = shown.text(0, 0);
    } catch (const PgError& e) {
      throw StoreError::migration(std::string("read lock_timeout column: ") + e.what());
    }
  }
  // PostgreSQL shows a disabled timeout as "0". Any other value, such as "30s", is left alone,
  // including one that comes from a role or database default, since SHOW does not tell where a
  // setting was made.
  if (trim(current) != "0") {
    base::log::info(kLogTarget,
                    "fenra-persist: migration session inherited lock_timeout from the DSN — "
                    "honoured",
                    {{"lock_timeout", current}});
    return;
  }
  const std::string wanted =
      migration_lock_timeout_setting(env("FENRA_PERSIST_MIGRATION_LOCK_TIMEOUT"));
  // The session already has the value 0 at this point, so there is nothing to set.
  if (trim(wanted) == "0") {
    base::log::warn(kLogTarget,
                    "fenra-persist: migration lock_timeout explicitly disabled — DDL will wait "
                    "indefinitely for table locks (the pre-FenraPersist#559 behaviour)");
    return;
  }
  try {
    // The false makes the setting last for the session; with true it would end with the current
    // transaction and not reach the migrations' own transactions. set_config is used because SET
    // takes no bound parameter. A text the server rejects fails here, before any migration has
    // run.
    connection.exec("SELECT set_config('lock_timeout', $1, false)", {wanted});
  } catch (const PgError& e) {
    throw migration_error("set lock_timeout", e);
  }
  base::log::info(kLogTarget,
                  "fenra-persist: migration session lock_timeout set (FenraPersist#559)",
                  {{"lock_timeout", wanted}});
}

// Step 4: polls pg_try_advisory_lock until it succeeds or the budget is spent.
void acquire_lock(PgConnection& connection) {
  // A budget of 0 means waiting without limit.
  const std::uint64_t budget =
      migration_lock_wait_secs(env("FENRA_PERSIST_MIGRATION_LOCK_WAIT_SECS"));
  const auto start = std::chrono::steady_clock::now();
  auto last_event = start;
  for (;;) {
    bool acquired;
    {
      // pg_try_advisory_lock returns at once instead of blocking, which leaves the budget and the
      // waiting events under this loop's control.
      PgResult result = [&] {
        try {
          return connection.exec("SELECT pg_try_advisory_lock($1::int8)", {kMigrationLockId});
        } catch (const PgError& e) {
          throw migration_error("acquire advisory lock", e);
        }
      }();
      try {
        acquired = result.boolean(0, 0);
      } catch (const PgError& e) {
        throw StoreError::migration(std::string("read pg_try_advisory_lock result: ") + e.what());
      }
    }
    if (acquired) {
      base::log::info(kLogTarget, "fenra-persist: migration phase begin (advisory lock acquired)",
                      {{"lock_id", kMigrationLockId}});
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    const auto waited = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(now - start).count());
    // Checked after an attempt, so the lock is tried at least once whatever the budget. Waited
    // time is cut to whole seconds: 599.9 counts as 599 and polling goes on under a budget of 600.
    if (budget != 0 && waited >= budget) {
      throw StoreError::migration_lock_timeout(
          kMigrationLockId, waited, migration_lock_timeout_text(kMigrationLockId, waited));
    }
    // last_event begins at the start time, so a wait shorter than 15 seconds logs nothing.
    if (now - last_event >= kWaitingEventInterval) {
      base::log::info(
          kLogTarget,
          "fenra-persist: waiting for the migration advisory lock — another "
          "occurrence is migrating this database",
          {{"lock_id", kMigrationLockId}, {"waited_secs", waited}, {"budget_secs", budget}});
      last_event = now;
    }
    std::this_thread::sleep_for(kLockPollInterval);
  }
}

// Step 5: the V070 checksum repair, only on a database that has a history table.
void repair_v070(PgConnection& connection) {
  try {
    // to_regclass gives NULL for a table that does not exist instead of raising an error, so a
    // fresh database skips the repair.
    const bool has_history =
        connection
            .exec("SELECT to_regclass('" + std::string(kMigrationHistoryTable) + "') IS NOT NULL")
            .boolean(0, 0);
    if (has_history) connection.exec_script(v070_repair_statement(true));
  } catch (const PgError& e) {
    // The exception leaves run_migrations before its own unlock call, so the lock is given back
    // here.
    unlock_quietly(connection);
    throw StoreError::migration(std::string("postgres V070 checksum repair (#840): ") + e.what());
  }
}

}  // namespace

// Pads to at least three digits and never cuts: 7 becomes "V007__" and 1234 becomes "V1234__",
// each followed by the name.
std::string migration_display(std::int32_t version, std::string_view name) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%03d", static_cast<int>(version));
  return "V" + std::string(digits) + "__" + std::string(name);
}

// The caller must hold the advisory lock, as nothing here keeps a second runner out. Returns only
// the versions applied by this call, in ascending order, and an empty list when the database is up
// to date.
std::vector<std::int32_t> run_postgres_migrations(PgConnection& connection,
                                                  std::span<const EmbeddedMigration> migrations) {
  // Sorts pointers into the caller's span rather than the migrations themselves, so the input may
  // come in any order and is left untouched.
  std::vector<const EmbeddedMigration*> listed;
  listed.reserve(migrations.size());
  for (const auto& m : migrations) listed.push_back(&m);
  std::stable_sort(listed.begin(), listed.end(),
                   [](const auto* a, const auto* b) { return a->version < b->version; });
  std::map<std::int32_t, const EmbeddedMigration*> by_version;
  for (const auto* m : listed) {
    // emplace refuses a version that is already present, so a repeated version stops the run
    // before any statement is sent.
    if (!by_version.emplace(m->version, m).second) {
      throw MigrationError(Kind::kRepeated, "migration " + migration_display(m->version, m->name) +
                                                " is repeated, migration versions must be unique");
    }
  }

  try {
    // Runs outside the migrations' transactions, so the table stays even if a later check or
    // migration fails.
    connection.exec_script(create_history_sql());
  } catch (const PgError& e) {
    throw run_error(Kind::kAssertTable, "error asserting migrations table", e);
  }

  std::vector<Recorded> recorded;
  try {
    PgResult rows = connection.exec("SELECT version, name, checksum FROM " +
                                    std::string(kMigrationHistoryTable) + " ORDER BY version ASC");
    for (int row = 0; row < rows.rows(); ++row) {
      // A NULL or non-numeric checksum becomes none and a NULL name becomes an empty text. Neither
      // is an error at this point; the comparison below judges them.
      const std::optional<std::string> checksum = rows.opt_text(row, 2);
      recorded.push_back({rows.int32(row, 0), rows.opt_text(row, 1).value_or(""),
                          checksum ? parse_u64(*checksum) : std::nullopt});
    }
  } catch (const PgError& e) {
    throw run_error(Kind::kReadApplied, "error getting applied migrations", e);
  }

  std::optional<std::int32_t> newest;
  std::set<std::int32_t> applied_before;
  for (const Recorded& row : recorded) {
    const auto it = by_version.find(row.version);
    // A version in the history that the list lacks stops the run, for example when a program with
    // an older list meets a database migrated further.
    if (it == by_version.end()) {
      throw MigrationError(Kind::kMissingFromFilesystem,
                           "migration " + migration_display(row.version, row.name) +
                               " is missing from the filesystem");
    }
    const EmbeddedMigration& m = *it->second;
    // An empty checksum is unequal to every number, so an unreadable one counts as divergent. This
    // comparison is why the V070 repair has to run first.
    if (row.name != m.name ||
        row.checksum != store::migration_checksum(m.version, m.name, m.script)) {
      throw MigrationError(Kind::kDivergent, "applied migration " +
                                                 migration_display(row.version, row.name) +
                                                 " is different than filesystem one " +
                                                 migration_display(m.version, m.name));
    }
    newest = std::max(newest.value_or(row.version), row.version);
    applied_before.insert(row.version);
  }

  std::vector<const EmbeddedMigration*> pending;
  for (const auto* m : listed) {
    if (applied_before.count(m->version) != 0) continue;
    // Filling a gap is refused: with 1, 2 and 4 recorded, a listed 3 is an error while 5 is
    // pending. With an empty history newest has no value, and the whole list is pending.
    if (newest && m->version < *newest) {
      throw MigrationError(Kind::kNotApplied, "found migration on file system " +
                                                  migration_display(m->version, m->name) +
                                                  " not applied");
    }
    pending.push_back(m);
  }
  if (pending.empty()) base::log::info(kLogTarget, "no migrations to apply");

  const std::string record_sql = "INSERT INTO " + std::string(kMigrationHistoryTable) +
                                 " (version, name, applied_on, checksum) VALUES "
                                 "($1::int4, $2, $3, $4)";
  std::vector<std::int32_t> applied;
  for (const auto* m : pending) {
    const std::string display = migration_display(m->version, m->name);
    try {
      // The script and its history row share one transaction, so neither can be stored without the
      // other. Scripts must therefore avoid statements that PostgreSQL bars from a transaction
      // block, and must not commit by themselves.
      connection.exec("BEGIN");
      connection.exec_script(m->script);
      connection.exec(record_sql,
                      {static_cast<std::int64_t>(m->version), m->name,
                       base::format_rfc3339(base::Instant::now()),
                       std::to_string(store::migration_checksum(m->version, m->name, m->script))});
      connection.exec("COMMIT");
    } catch (const PgError& e) {
      // Must come before the caller's unlock, because PostgreSQL rejects ordinary statements in an
      // aborted transaction. Migrations committed earlier in the loop stay, and the next run
      // starts at the one that failed.
      rollback_quietly(connection);
      base::log::error(kLogTarget, "migration failed",
                       {{"migration", display}, {"error", e.what()}});
      throw run_error(Kind::kApply, "error applying migration " + display, e);
    }
    base::log::debug(kLogTarget, "applied migration", {{"migration", display}});
    applied.push_back(m->version);
  }
  return applied;
}

// The old checksum in the WHERE clause makes the statement repeatable: once a row is repaired, it
// matches nothing. Passing false aims it at the default-named history table with that table's own
// pair of checksums.
std::string v070_repair_statement(bool current_table) {
  const std::string table = current_table ? std::string(kMigrationHistoryTable)
                                          : std::string(store::kDefaultMigrationHistoryTable);
  const std::string_view old_sum = current_table ? kV070OldChecksum : kV070OldTableOldChecksum;
  const std::string_view new_sum = current_table ? kV070NewChecksum : kV070OldTableNewChecksum;
  return "UPDATE " + table + " SET checksum = '" + std::string(new_sum) +
         "' WHERE version = 70 AND name = '" + std::string(kV070Name) + "' AND checksum = '" +
         std::string(old_sum) + "'";
}

// Falls back to the default when the variable is unset, not valid UTF-8 or blank. Otherwise the
// text is returned unchanged, blanks included, and the server decides whether it is a valid
// duration.
std::string migration_lock_timeout_setting(std::optional<std::string_view> env_value) {
  if (!env_value || !base::json::is_valid_utf8(*env_value) || trim(*env_value).empty()) {
    return std::string(kDefaultLockTimeout);
  }
  return std::string(*env_value);
}

// " 30 " and "+30" both give 30, and "0" gives 0, which acquire_lock takes as no limit. Anything
// that is not a plain number, such as "-5" or "30s", falls back to 600 without an error.
std::uint64_t migration_lock_wait_secs(std::optional<std::string_view> env_value) {
  if (!env_value) return kDefaultLockWaitSecs;
  std::string_view text = trim(*env_value);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return parse_u64(text).value_or(kDefaultLockWaitSecs);
}

// PostgreSQL lists a 64-bit advisory key in pg_locks as two halves, with the low 32 bits in objid,
// hence the narrowing cast. An id of 0x100000002 would be searched for as objid 2. The hexadecimal
// form shows all 64 bits.
std::string migration_lock_timeout_text(std::int64_t lock_id, std::uint64_t waited_secs) {
  char hex[32];
  std::snprintf(hex, sizeof hex, "0x%llx",
                static_cast<unsigned long long>(static_cast<std::uint64_t>(lock_id)));
  return "migration advisory lock " + std::string(hex) + " not acquired after " +
         std::to_string(waited_secs) +
         "s (another occurrence is migrating this database, or a holder is stuck); nothing was "
         "written — retry, or find the holder with `SELECT * FROM pg_locks WHERE locktype = "
         "'advisory' AND objid = " +
         std::to_string(static_cast<std::uint32_t>(lock_id)) + "`";
}

StoreError migration_error(std::string_view label, const std::exception& error) {
  std::optional<std::string> sqlstate;
  std::string text = error.what();
  // The dynamic type decides what is kept: a PgError adds its SQLSTATE, and a MigrationError adds
  // its SQLSTATE and swaps what() for its full text. With state 42P01 and the label "migrations"
  // the message begins "migrations: [42P01] ".
  if (const auto* pg = dynamic_cast<const PgError*>(&error)) {
    sqlstate = pg->sqlstate();
  } else if (const auto* run = dynamic_cast<const MigrationError*>(&error)) {
    sqlstate = run->sqlstate();
    text = run->full_text();
  }
  if (sqlstate) {
    return StoreError::migration(std::string(label) + ": [" + *sqlstate + "] " + text, sqlstate);
  }
  return StoreError::migration(std::string(label) + ": " + text);
}

void run_migrations(const PostgresBackend& backend) {
  run_migrations(backend, embedded_migrations());
}

void run_migrations(const PostgresBackend& backend, std::span<const EmbeddedMigration> migrations) {
  const std::string& dsn = backend.dsn();
  // The record is kept per connection string and does not look at the migration list, so a later
  // call with another list for the same string skips the DDL as well.
  if (already_migrated(dsn)) {
    base::log::debug(kLogTarget,
                     "fenra-persist: migration phase already completed in this process for this "
                     "database — skipping the DDL (FenraPersist#559)");
  } else {
    // The dedicated connection closes when this block ends, on every path; with it ends the
    // session-level advisory lock, whatever the unlock below did.
    std::optional<PgConnection> connection;
    try {
      connection.emplace(PgConnection::connect(dsn));
    } catch (const PgError& e) {
      throw StoreError::migration(std::string("dedicated connect: ") + e.what(), e.sqlstate());
    }
    // The order matters: the timeout must be in force before any DDL, the lock must be held before
    // the history is touched, and the checksum must be repaired before it is compared.
    settle_lock_timeout(*connection);
    acquire_lock(*connection);
    repair_v070(*connection);

    const auto start = std::chrono::steady_clock::now();
    // The failure is kept rather than thrown at once, so the unlock and the close come first and
    // other waiting processes can go ahead.
    std::optional<StoreError> failure;
    try {
      const std::vector<std::int32_t> applied = run_postgres_migrations(*connection, migrations);
      store::write_migration_timing_log("postgres",
                                         std::chrono::duration_cast<std::chrono::microseconds>(
                                             std::chrono::steady_clock::now() - start),
                                         applied);
    } catch (const MigrationError& e) {
      failure = migration_error("migrations", e);
    }
    unlock_quietly(*connection);
    connection.reset();
    if (failure) throw *failure;
    // Reached only on success, so after a failure the next call in this process runs the phase
    // again.
    mark_migrated(dsn);
    base::log::info(kLogTarget, "fenra-persist: migration phase complete");
  }
  // Runs on every call that gets this far, including those that skipped the DDL. It comes after
  // the migrations have committed and the dedicated connection has closed.
  backfill_trace_dedup_shard_keys(backend);
}

}  // namespace fenra::store::postgres
