// SqliteBackend::storage_summary (see fenra/store/common/storage_summary.hpp): one read on the
// writer, so writes wait until it is done.

#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/store/common/storage_summary.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/db.hpp"

namespace fenra::store::sqlite {

namespace {

using summary::finish;
using summary::kMainTables;
using summary::MainTable;
using summary::quoted;
using summary::SummaryFailure;
using summary::time_column_of;

// Absent text stays absent. Otherwise the text is parsed as it stands and, failing that, with "Z"
// added: "2024-05-01T10:00:00" succeeds on the second try. When both fail, the error carries the
// second parser message and the raw text.
std::optional<base::Instant> sqlite_instant(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  try {
    return base::parse_rfc3339(*text);
  } catch (const base::InstantParseError&) {
  }
  // A text without an offset is read as UTC.
  try {
    return base::parse_rfc3339(*text + "Z");
  } catch (const base::InstantParseError& error) {
    throw SummaryFailure(std::string("ts parse: ") + error.what() + " (raw=" + *text + ")");
  }
}

// Brings a MIN or MAX result to text for sqlite_instant. NULL, which an empty table yields,
// becomes nullopt; a value that is not text goes through SQLite's integer conversion, so the
// integer 1700000000 becomes its decimal digits.
std::optional<std::string> sqlite_text(const Statement& statement, int column) {
  if (statement.column_is_null(column)) return std::nullopt;
  if (statement.column_type(column) == ColumnType::kText) {
    return statement.column_text(column);
  }
  return std::to_string(statement.column_int64(column));
}

TableUsage sqlite_usage(Connection& db, std::string_view table,
                        std::optional<std::string_view> time_column,
                        std::optional<std::string_view> admission_column) {
  TableUsage usage;
  try {
    auto exists = db.prepare("SELECT 1 FROM sqlite_master WHERE type='table' AND name = ?1");
    exists.bind(1, table);
    // A table the database does not have reports the default usage instead of failing the whole
    // summary.
    if (!exists.step()) return usage;
  } catch (const std::exception& error) {
    throw SummaryFailure("table existence " + std::string(table) + ": " + error.what());
  }
  std::optional<std::string> oldest;
  std::optional<std::string> newest;
  try {
    // Identifiers cannot be bound as parameters, so they go into the text through quoted().
    // Without a time column the two NULLs keep the three-column shape that the reads below expect.
    const std::string sql =
        time_column ? "SELECT count(*), MIN(" + quoted(*time_column) + "), MAX(" +
                          quoted(*time_column) + ") FROM " + quoted(table)
                    : "SELECT count(*), NULL, NULL FROM " + quoted(table);
    auto stats = db.prepare_uncached(sql);
    if (stats.step()) {
      const std::int64_t rows = stats.column_int64(0);
      usage.rows = rows > 0 ? static_cast<std::uint64_t>(rows) : 0;
      oldest = sqlite_text(stats, 1);
      newest = sqlite_text(stats, 2);
    }
  } catch (const std::exception& error) {
    throw SummaryFailure("stats query " + std::string(table) + ": " + error.what());
  }
  std::optional<std::string> admitted;
  if (admission_column) {
    try {
      auto stats = db.prepare_uncached("SELECT MAX(" + quoted(*admission_column) + ") FROM " +
                                       quoted(table));
      if (stats.step()) admitted = sqlite_text(stats, 0);
    } catch (const std::exception& error) {
      throw SummaryFailure("admitted stats " + std::string(table) + ": " + error.what());
    }
  }
  // The parsing stands outside the try blocks above, so a bad instant keeps its own "ts parse"
  // message and is not wrapped as a query failure.
  usage.oldest = sqlite_instant(oldest);
  usage.newest = sqlite_instant(newest);
  usage.newest_admitted_at = sqlite_instant(admitted);
  return usage;
}

std::int64_t sqlite_pragma(Connection& db, std::string_view name) {
  try {
    auto statement = db.prepare_uncached("PRAGMA " + std::string(name));
    return statement.step() ? statement.column_int64(0) : 0;
  } catch (const std::exception& error) {
    throw SummaryFailure("pragma " + std::string(name) + ": " + error.what());
  }
}

StorageSummary sqlite_summary(SqliteBackend& backend) {
  return backend.run_writer_task([](Connection& db) {
    StorageSummary summary;
    const std::int64_t pages = sqlite_pragma(db, "page_count");
    const std::int64_t page_size = sqlite_pragma(db, "page_size");
    if (pages > 0 && page_size > 0) {
      const std::int64_t limit = std::numeric_limits<std::int64_t>::max();
      summary.database_size_bytes =
          static_cast<std::uint64_t>(pages > limit / page_size ? limit : pages * page_size);
    }
    // Each entry carries a pointer to the summary member it fills, so a table added to kMainTables
    // needs no change here.
    for (const MainTable& main : kMainTables) {
      summary.*main.member =
          sqlite_usage(db, main.sqlite_name, main.time_column, main.admission_column);
    }
    std::vector<std::string> names;
    // The optional lets preparing and stepping fail under different labels while the statement
    // outlives the first try block.
    std::optional<Statement> listing;
    try {
      listing.emplace(db.prepare_uncached(
          "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' "
          "ORDER BY name"));
    } catch (const std::exception& error) {
      throw SummaryFailure(std::string("catalogue: ") + error.what());
    }
    try {
      while (listing->step()) names.push_back(listing->column_text(0));
    } catch (const std::exception& error) {
      throw SummaryFailure(std::string("catalogue rows: ") + error.what());
    }
    for (const std::string& name : names) {
      // The listing also includes those main tables that exist, so they are measured a second
      // time, here without an admission column.
      summary.tables[name] = sqlite_usage(db, name, time_column_of(name), std::nullopt);
    }
    finish(summary);
    return summary;
  });
}

}  // namespace

StorageSummary SqliteBackend::storage_summary() const {
  return sqlite_summary(const_cast<SqliteBackend&>(*this));
}

}  // namespace fenra::store::sqlite
