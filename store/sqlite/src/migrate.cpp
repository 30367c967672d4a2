#include "fenra/store/sqlite/migrate.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/log.hpp"
#include "fenra/base/siphash.hpp"
#include "fenra/store/sqlite/db.hpp"

namespace fenra::store::sqlite {

namespace {

constexpr std::string_view kLogTarget = "fenra_persist::sqlite::migrate";

// The only checksum rewrite this release knows: V070's text was edited after earlier releases
// had recorded it. The stale value is re-pointed at the checksum of the V070 script this build
// ships, so the next run accepts the history row.
constexpr std::string_view kV070Name = "mrg_018_at_rest_blob_key_grants";
constexpr std::string_view kV070OldChecksum = "13308137435046530964";

// The history table's name is interpolated into SQL text, so it must be a bare identifier.
const std::string& checked_table(const MigrationSettings& settings) {
  const std::string& name = settings.history_table;
  bool ok = !name.empty() && !(name[0] >= '0' && name[0] <= '9') &&
            std::all_of(name.begin(), name.end(), [](char c) {
              return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '_';
            });
  if (!ok) {
    throw MigrationError(MigrationError::Kind::kInvalidHistoryTable,
                         "invalid migration history table name '" + name + "'");
  }
  return name;
}

bool history_table_exists(Connection& writer, const std::string& table) {
  Statement probe =
      writer.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
  probe.bind(1, table);
  return probe.step();
}

std::string create_history_sql(const std::string& table) {
  const std::string indent(13, ' ');
  return "CREATE TABLE IF NOT EXISTS " + table + "(\n" + indent + "version int4 PRIMARY KEY,\n" +
         indent + "name VARCHAR(255),\n" + indent + "applied_on VARCHAR(255),\n" + indent +
         "checksum VARCHAR(255));";
}

struct Recorded {
  std::int32_t version;
  std::string name;
  std::optional<std::uint64_t> checksum;  // none when the stored text is not a decimal u64
};

// A column of the history table as text, whatever type the row stored.
std::string text_of(const Statement& row, int column) {
  switch (row.column_type(column)) {
    case ColumnType::kNull:
      return {};
    case ColumnType::kInteger:
      return std::to_string(row.column_int64(column));
    default:
      return row.column_text(column);
  }
}

std::optional<std::uint64_t> parse_checksum(const std::string& text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::vector<Recorded> read_recorded(Connection& writer, const std::string& table) {
  Statement select = writer.prepare_uncached("SELECT version, name, applied_on, checksum FROM " +
                                             table + " ORDER BY version ASC;");
  std::vector<Recorded> rows;
  while (select.step()) {
    rows.push_back({static_cast<std::int32_t>(select.column_int64(0)), text_of(select, 1),
                    parse_checksum(text_of(select, 3))});
  }
  return rows;
}

}  // namespace

std::string migration_display(std::int32_t version, std::string_view name) {
  return "V" + std::to_string(version) + "__" + std::string(name);
}

std::int64_t repair_v070_checksum(Connection& writer, const MigrationSettings& settings) {
  const std::string& table = checked_table(settings);
  if (!history_table_exists(writer, table)) return 0;
  const EmbeddedMigration* shipped = nullptr;
  for (const EmbeddedMigration& migration : embedded_migrations()) {
    if (migration.version == 70) shipped = &migration;
  }
  if (shipped == nullptr) return 0;  // nothing to re-point at in a build without V070
  const std::string new_checksum =
      std::to_string(migration_checksum(shipped->version, shipped->name, shipped->script));
  // Constants only; the table name is a checked identifier.
  writer.execute_batch("UPDATE " + table + " SET checksum = '" + new_checksum +
                       "' WHERE version = 70 AND name = '" + std::string(kV070Name) +
                       "' AND checksum = '" + std::string(kV070OldChecksum) + "'");
  return writer.changes();
}

namespace {

// What the history says is still to do, checked against the embedded set.
struct Plan {
  bool table_exists = false;
  std::vector<const EmbeddedMigration*> pending;  // ascending by version
};

// The tables and views a database holds that SQLite did not make itself.
std::vector<std::string> foreign_tables(Connection& writer) {
  Statement select = writer.prepare_uncached(
      "SELECT name FROM sqlite_master WHERE type IN ('table', 'view') AND name NOT LIKE "
      "'sqlite\\_%' ESCAPE '\\' ORDER BY name");
  std::vector<std::string> names;
  while (select.step()) names.push_back(select.column_text(0));
  return names;
}

// Reads the history and verifies it. Throws the refusals of MigrationError. A database with
// no history but tables of its own belongs to another program: migrating beside them would
// mix two schemas in one file (or fail half-way on a name both use), so it is refused before
// anything is written.
Plan read_plan(Connection& writer, const std::string& table,
               const std::vector<const EmbeddedMigration*>& embedded,
               const std::map<std::int32_t, const EmbeddedMigration*>& by_version) {
  Plan plan;
  std::vector<Recorded> recorded;
  std::vector<std::string> foreign;
  try {
    plan.table_exists = history_table_exists(writer, table);
    if (!plan.table_exists) foreign = foreign_tables(writer);
  } catch (const SqliteError& e) {
    throw MigrationError(MigrationError::Kind::kAssertTable, "error asserting migrations table",
                         e.what());
  }
  if (!foreign.empty()) {
    throw MigrationError(MigrationError::Kind::kAssertTable, "error asserting migrations table",
                         "the database holds " + std::to_string(foreign.size()) +
                             " table(s) of another program (first: '" + foreign.front() +
                             "') and no migration history table '" + table +
                             "'; it is not migrated beside them");
  }
  if (plan.table_exists) {
    try {
      recorded = read_recorded(writer, table);
    } catch (const SqliteError& e) {
      throw MigrationError(MigrationError::Kind::kReadApplied, "error getting applied migrations",
                           e.what());
    }
  }

  std::optional<std::int32_t> current;
  for (const Recorded& row : recorded) {
    auto it = by_version.find(row.version);
    if (it == by_version.end()) {
      throw MigrationError(MigrationError::Kind::kMissingFromFilesystem,
                           "migration " + migration_display(row.version, row.name) +
                               " is missing from the filesystem");
    }
    const EmbeddedMigration& m = *it->second;
    if (row.name != m.name || row.checksum != migration_checksum(m.version, m.name, m.script)) {
      throw MigrationError(MigrationError::Kind::kDivergent,
                           "applied migration " + migration_display(row.version, row.name) +
                               " is different than filesystem one " +
                               migration_display(m.version, m.name));
    }
    current = std::max(current.value_or(row.version), row.version);
  }

  for (const auto* m : embedded) {
    bool applied = std::any_of(recorded.begin(), recorded.end(),
                               [&](const Recorded& r) { return r.version == m->version; });
    if (applied) continue;
    if (current && m->version < *current) {
      throw MigrationError(MigrationError::Kind::kNotApplied,
                           "found migration on file system " +
                               migration_display(m->version, m->name) + " not applied");
    }
    plan.pending.push_back(m);
  }
  return plan;
}

// Takes the database's write lock for one step of the run. Waits as long as the connection's
// busy timeout allows (the writer's is 30 s); a lock still held after that fails the step with
// the wait and SQLite's text, never at once.
Transaction lock_for(Connection& writer, const std::string& display, MigrationError::Kind kind,
                     const std::string& message) {
  const auto start = std::chrono::steady_clock::now();
  try {
    return Transaction(writer, Transaction::Begin::kImmediate);
  } catch (const SqliteError& e) {
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    std::string cause = e.what();
    if ((e.code() & 0xff) == SQLITE_BUSY || (e.code() & 0xff) == SQLITE_LOCKED) {
      cause = "another connection held the database's write lock for the whole wait of " +
              std::to_string(waited.count()) + " ms (" + cause + ")";
    }
    base::log::error(kLogTarget, "migration failed", {{"migration", display}, {"error", cause}});
    throw MigrationError(kind, message, std::move(cause));
  }
}

}  // namespace

std::vector<std::int32_t> run_sqlite_migrations(Connection& writer,
                                                const MigrationSettings& settings,
                                                std::span<const EmbeddedMigration> migrations) {
  const auto start = std::chrono::steady_clock::now();
  const std::string& table = checked_table(settings);

  std::vector<const EmbeddedMigration*> embedded;
  embedded.reserve(migrations.size());
  for (const auto& m : migrations) embedded.push_back(&m);
  std::stable_sort(embedded.begin(), embedded.end(),
                   [](const auto* a, const auto* b) { return a->version < b->version; });
  std::map<std::int32_t, const EmbeddedMigration*> by_version;
  for (const auto* m : embedded) {
    if (!by_version.emplace(m->version, m).second) {
      throw MigrationError(MigrationError::Kind::kRepeated,
                           "migration " + migration_display(m->version, m->name) +
                               " is repeated, migration versions must be unique");
    }
  }

  // A first look without the lock: a settled database (up to date, or refused) is answered
  // without waiting for writers. Every committed state is consistent here, because the history
  // table is created in the same transaction as the first migration: a database without it
  // holds nothing of ours, so a run that fails there leaves a foreign file as it found it.
  // The two reads of the look (is there a history table; which tables are there) run in one
  // read transaction: outside one, another opener's first migration could commit between them,
  // and its tables would be taken for another program's.
  Plan plan;
  {
    Transaction snapshot(writer);
    plan = read_plan(writer, table, embedded, by_version);
    snapshot.commit();
  }
  const std::string create_sql = create_history_sql(table);

  // Other processes may open the same file at the same time. Each step takes the write lock
  // first and reads the history again under it, so a migration another connection applied
  // while this one waited is seen as applied, never run twice.
  std::vector<std::int32_t> applied;
  if (plan.pending.empty() && !plan.table_exists) {
    Transaction tx = lock_for(writer, table, MigrationError::Kind::kAssertTable,
                              "error asserting migrations table");
    read_plan(writer, table, embedded, by_version);
    try {
      writer.execute_batch(create_sql);
      tx.commit();
    } catch (const SqliteError& e) {
      throw MigrationError(MigrationError::Kind::kAssertTable, "error asserting migrations table",
                           e.what());
    }
  }
  while (!plan.pending.empty()) {
    std::string display =
        migration_display(plan.pending.front()->version, plan.pending.front()->name);
    Transaction tx = lock_for(writer, display, MigrationError::Kind::kApply,
                              "error applying migration " + display);
    plan = read_plan(writer, table, embedded, by_version);
    if (plan.pending.empty()) break;  // applied by another connection meanwhile; tx rolls back
    const EmbeddedMigration* m = plan.pending.front();
    display = migration_display(m->version, m->name);
    try {
      if (!plan.table_exists) {
        try {
          writer.execute_batch(create_sql);
        } catch (const SqliteError& e) {
          throw MigrationError(MigrationError::Kind::kAssertTable,
                               "error asserting migrations table", e.what());
        }
      }
      writer.execute_batch(std::string(m->script));
      Statement record =
          writer.prepare_uncached("INSERT INTO " + table +
                                  " (version, name, applied_on, checksum) VALUES (?1, ?2, ?3, ?4)");
      record.bind_all(static_cast<std::int64_t>(m->version), m->name,
                      base::format_rfc3339(base::Instant::now()),
                      std::to_string(migration_checksum(m->version, m->name, m->script)));
      record.run();
      tx.commit();
    } catch (const SqliteError& e) {
      base::log::error(kLogTarget, "migration failed",
                       {{"migration", display}, {"error", e.what()}});
      throw MigrationError(MigrationError::Kind::kApply, "error applying migration " + display,
                           e.what());
    }
    base::log::debug(kLogTarget, "applied migration", {{"migration", display}});
    applied.push_back(m->version);
    plan.table_exists = true;
    plan.pending.erase(plan.pending.begin());
  }
  if (applied.empty()) base::log::info(kLogTarget, "no migrations to apply");

  write_migration_timing_log("sqlite",
                             std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::steady_clock::now() - start),
                             applied);
  return applied;
}

}  // namespace fenra::store::sqlite
