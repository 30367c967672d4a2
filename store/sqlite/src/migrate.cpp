#include "fenra/store/sqlite/migrate.hpp"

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

  // A database without the table has applied nothing. Its creation waits for the first
  // migration's transaction, so a run that fails there leaves a foreign file as it found it.
  bool table_exists;
  std::vector<Recorded> recorded;
  try {
    table_exists = history_table_exists(writer, table);
  } catch (const SqliteError& e) {
    throw MigrationError(MigrationError::Kind::kAssertTable, "error asserting migrations table",
                         e.what());
  }
  if (table_exists) {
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

  std::vector<const EmbeddedMigration*> pending;
  for (const auto* m : embedded) {
    bool applied = std::any_of(recorded.begin(), recorded.end(),
                               [&](const Recorded& r) { return r.version == m->version; });
    if (applied) continue;
    if (current && m->version < *current) {
      throw MigrationError(MigrationError::Kind::kNotApplied,
                           "found migration on file system " +
                               migration_display(m->version, m->name) + " not applied");
    }
    pending.push_back(m);
  }

  const std::string create_sql = create_history_sql(table);
  if (pending.empty()) {
    if (!table_exists) {
      try {
        writer.execute_batch(create_sql);
      } catch (const SqliteError& e) {
        throw MigrationError(MigrationError::Kind::kAssertTable, "error asserting migrations table",
                             e.what());
      }
    }
    base::log::info(kLogTarget, "no migrations to apply");
  }

  std::vector<std::int32_t> applied;
  for (const auto* m : pending) {
    const std::string display = migration_display(m->version, m->name);
    try {
      Transaction tx(writer);
      if (!table_exists) {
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
      table_exists = true;
    } catch (const SqliteError& e) {
      base::log::error(kLogTarget, "migration failed",
                       {{"migration", display}, {"error", e.what()}});
      throw MigrationError(MigrationError::Kind::kApply, "error applying migration " + display,
                           e.what());
    }
    base::log::debug(kLogTarget, "applied migration", {{"migration", display}});
    applied.push_back(m->version);
  }

  write_migration_timing_log("sqlite",
                             std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::steady_clock::now() - start),
                             applied);
  return applied;
}

}  // namespace fenra::store::sqlite
