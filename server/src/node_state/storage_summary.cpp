#include "node_state/storage_summary.hpp"

#include <array>
#include <exception>
#include <limits>
#include <string_view>
#include <vector>

#include "fenra/engine/engine.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/pg.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/db.hpp"

namespace fenra::server::node_state {

namespace {

// A failure of the summary, its text already the one the caller reports.
struct SummaryFailure {
  std::string text;
};

struct MainTable {
  TableUsage StorageSummary::*member;
  std::string_view sqlite_name;
  std::string_view postgres_name;
  std::string_view time_column;
  std::optional<std::string_view> admission_column;
};

constexpr std::array<MainTable, 6> kMainTables{{
    {&StorageSummary::trace_events, "trace_events", "fenralens.trace_events", "ts", "admitted_at"},
    {&StorageSummary::trace_llm_calls, "trace_llm_calls", "fenralens.trace_llm_calls", "ts",
     std::nullopt},
    {&StorageSummary::detection_events, "fenralens_derived_detection_events",
     "fenralens_derived.detection_events", "ts", std::nullopt},
    {&StorageSummary::audit_log, "fenralens_audit_log", "fenralens.audit_log", "recorded_at",
     std::nullopt},
    {&StorageSummary::outbound_queue, "edge_outbound_queue", "fenralens.edge_outbound_queue",
     "enqueued_at", std::nullopt},
    {&StorageSummary::federation_keys, "federation_keys", "fenralens.federation_keys",
     "valid_from", std::nullopt},
}};

// The time column of a listed table, by exact bare name.
std::optional<std::string_view> time_column_of(std::string_view bare) {
  struct Entry {
    std::string_view name, column;
  };
  static constexpr std::array<Entry, 11> kColumns{{
      {"audit_log", "recorded_at"},
      {"fenralens_audit_log", "recorded_at"},
      {"trace_events", "ts"},
      {"trace_llm_calls", "ts"},
      {"detection_events", "ts"},
      {"fenralens_derived_detection_events", "ts"},
      {"federation_keys", "valid_from"},
      {"announced_peers", "last_seen_at"},
      {"edge_outbound_queue", "enqueued_at"},
      {"transport_destinations", "asserted_at"},
      {"federation_attestations", "asserted_at"},
  }};
  for (const Entry& entry : kColumns) {
    if (entry.name == bare) return entry.column;
  }
  return std::nullopt;
}

// Names reach the SQL text only from the fixed tables above and the database's own catalogue;
// each is still quoted as an identifier, so a catalogue name with a quote or a dot in it stays
// one name.
std::string quoted(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}
std::string quoted_qualified(std::string_view name) {
  const auto dot = name.find('.');
  if (dot == std::string_view::npos) return quoted(name);
  return quoted(name.substr(0, dot)) + "." + quoted(name.substr(dot + 1));
}

void finish(StorageSummary& summary) {
  std::uint64_t attributed = 0;
  for (const auto& [name, usage] : summary.tables) attributed += usage.size_bytes;
  summary.unattributed_bytes =
      summary.database_size_bytes > attributed ? summary.database_size_bytes - attributed : 0;
}

// ---- SQLite --------------------------------------------------------------------------------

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
    throw SummaryFailure{std::string("ts parse: ") + error.what() + " (raw=" + *text + ")"};
  }
}

std::optional<std::string> sqlite_text(const store::sqlite::Statement& statement, int column) {
  if (statement.column_is_null(column)) return std::nullopt;
  if (statement.column_type(column) == store::sqlite::ColumnType::kText) {
    return statement.column_text(column);
  }
  return std::to_string(statement.column_int64(column));
}

TableUsage sqlite_usage(store::sqlite::Connection& db, std::string_view table,
                        std::optional<std::string_view> time_column,
                        std::optional<std::string_view> admission_column) {
  TableUsage usage;
  try {
    auto exists = db.prepare("SELECT 1 FROM sqlite_master WHERE type='table' AND name = ?1");
    exists.bind(1, table);
    if (!exists.step()) return usage;
  } catch (const std::exception& error) {
    throw SummaryFailure{"table existence " + std::string(table) + ": " + error.what()};
  }
  std::optional<std::string> oldest;
  std::optional<std::string> newest;
  try {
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
    throw SummaryFailure{"stats query " + std::string(table) + ": " + error.what()};
  }
  std::optional<std::string> admitted;
  if (admission_column) {
    try {
      auto stats = db.prepare_uncached("SELECT MAX(" + quoted(*admission_column) + ") FROM " +
                                       quoted(table));
      if (stats.step()) admitted = sqlite_text(stats, 0);
    } catch (const std::exception& error) {
      throw SummaryFailure{"admitted stats " + std::string(table) + ": " + error.what()};
    }
  }
  usage.oldest = sqlite_instant(oldest);
  usage.newest = sqlite_instant(newest);
  usage.newest_admitted_at = sqlite_instant(admitted);
  return usage;
}

std::int64_t sqlite_pragma(store::sqlite::Connection& db, std::string_view name) {
  try {
    auto statement = db.prepare_uncached("PRAGMA " + std::string(name));
    return statement.step() ? statement.column_int64(0) : 0;
  } catch (const std::exception& error) {
    throw SummaryFailure{"pragma " + std::string(name) + ": " + error.what()};
  }
}

StorageSummary sqlite_summary(store::sqlite::SqliteBackend& backend) {
  return backend.run_writer_task([](store::sqlite::Connection& db) {
    StorageSummary summary;
    const std::int64_t pages = sqlite_pragma(db, "page_count");
    const std::int64_t page_size = sqlite_pragma(db, "page_size");
    if (pages > 0 && page_size > 0) {
      const std::int64_t limit = std::numeric_limits<std::int64_t>::max();
      summary.database_size_bytes =
          static_cast<std::uint64_t>(pages > limit / page_size ? limit : pages * page_size);
    }
    for (const MainTable& main : kMainTables) {
      summary.*main.member =
          sqlite_usage(db, main.sqlite_name, main.time_column, main.admission_column);
    }
    std::vector<std::string> names;
    std::optional<store::sqlite::Statement> listing;
    try {
      listing.emplace(db.prepare_uncached(
          "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' "
          "ORDER BY name"));
    } catch (const std::exception& error) {
      throw SummaryFailure{std::string("catalogue: ") + error.what()};
    }
    try {
      while (listing->step()) names.push_back(listing->column_text(0));
    } catch (const std::exception& error) {
      throw SummaryFailure{std::string("catalogue rows: ") + error.what()};
    }
    for (const std::string& name : names) {
      summary.tables[name] = sqlite_usage(db, name, time_column_of(name), std::nullopt);
    }
    finish(summary);
    return summary;
  });
}

// ---- PostgreSQL ----------------------------------------------------------------------------

TableUsage postgres_usage(store::postgres::PgConnection& db, std::string_view table,
                          std::optional<std::string_view> time_column,
                          std::optional<std::string_view> admission_column) {
  const std::string name(table);
  const std::string column = time_column ? quoted(*time_column) : std::string("NULL");
  std::optional<store::postgres::PgResult> result;
  try {
    result.emplace(db.exec("SELECT count(*)::BIGINT AS rows, MIN(" + column +
                           ")::TIMESTAMPTZ AS oldest, MAX(" + column +
                           ")::TIMESTAMPTZ AS newest FROM " + quoted_qualified(table)));
  } catch (const std::exception& error) {
    throw SummaryFailure{"stats query " + name + ": " + error.what()};
  }
  TableUsage usage;
  auto decode = [&](std::string_view what, auto&& read) {
    try {
      read();
    } catch (const std::exception& error) {
      throw SummaryFailure{"decode " + name + " " + std::string(what) + ": " + error.what()};
    }
  };
  if (result->rows() > 0) {
    decode("rows", [&] {
      const std::int64_t rows = result->int64(0, "rows");
      usage.rows = rows > 0 ? static_cast<std::uint64_t>(rows) : 0;
    });
    decode("oldest", [&] { usage.oldest = result->opt_instant(0, "oldest"); });
    decode("newest", [&] { usage.newest = result->opt_instant(0, "newest"); });
  }
  if (admission_column) {
    std::optional<store::postgres::PgResult> admitted;
    try {
      admitted.emplace(db.exec("SELECT MAX(" + quoted(*admission_column) +
                               ")::TIMESTAMPTZ AS newest_admitted FROM " +
                               quoted_qualified(table)));
    } catch (const std::exception& error) {
      throw SummaryFailure{"admitted stats " + name + ": " + error.what()};
    }
    if (admitted->rows() > 0) {
      decode("newest_admitted",
             [&] { usage.newest_admitted_at = admitted->opt_instant(0, "newest_admitted"); });
    }
  }
  return usage;
}

StorageSummary postgres_summary(const store::postgres::PostgresBackend& backend) {
  std::optional<store::postgres::PgPool::Client> client;
  try {
    client.emplace(backend.client());
  } catch (const std::exception& error) {
    throw SummaryFailure{std::string("pool: ") + error.what()};
  }
  store::postgres::PgConnection& db = **client;
  StorageSummary summary;
  std::optional<store::postgres::PgResult> size;
  try {
    size.emplace(db.exec("SELECT pg_database_size(current_database())::BIGINT AS sz"));
  } catch (const std::exception& error) {
    throw SummaryFailure{std::string("pg_database_size: ") + error.what()};
  }
  try {
    const std::int64_t bytes = size->rows() > 0 ? size->int64(0, "sz") : 0;
    summary.database_size_bytes = bytes > 0 ? static_cast<std::uint64_t>(bytes) : 0;
  } catch (const std::exception& error) {
    throw SummaryFailure{std::string("decode db size: ") + error.what()};
  }
  for (const MainTable& main : kMainTables) {
    summary.*main.member =
        postgres_usage(db, main.postgres_name, main.time_column, main.admission_column);
  }
  std::optional<store::postgres::PgResult> listing;
  try {
    listing.emplace(db.exec(
        "SELECT schemaname || '.' || tablename AS qname FROM pg_tables WHERE schemaname NOT IN "
        "('pg_catalog', 'information_schema') AND schemaname NOT LIKE 'pg\\_%' AND "
        "has_table_privilege(schemaname || '.' || tablename, 'SELECT') ORDER BY 1"));
  } catch (const std::exception& error) {
    throw SummaryFailure{std::string("catalogue: ") + error.what()};
  }
  std::vector<std::string> names;
  try {
    for (int row = 0; row < listing->rows(); ++row) names.push_back(listing->text(row, "qname"));
  } catch (const std::exception& error) {
    throw SummaryFailure{std::string("decode catalogue: ") + error.what()};
  }
  for (const std::string& qualified : names) {
    const auto dot = qualified.find('.');
    const std::string bare = dot == std::string::npos ? qualified : qualified.substr(dot + 1);
    // The last qualified name in order wins a bare name two schemas share.
    summary.tables[bare] = postgres_usage(db, qualified, time_column_of(bare), std::nullopt);
  }
  finish(summary);
  return summary;
}

}  // namespace

std::variant<StorageSummary, std::string> storage_summary(const engine::EngineParts& engine) {
  try {
    if (store::sqlite::backend_of(engine.backend)) return sqlite_summary(*store::sqlite::backend_of(engine.backend));
    if (store::postgres::backend_of(engine.backend)) return postgres_summary(*store::postgres::backend_of(engine.backend));
    return std::string("no store backend");
  } catch (const SummaryFailure& failure) {
    return failure.text;
  } catch (const std::exception& error) {
    return std::string(error.what());
  }
}

std::variant<TraceCorpusAggregate, std::string> trace_corpus_aggregate(
    const std::variant<StorageSummary, std::string>& summary) {
  if (const auto* error = std::get_if<std::string>(&summary)) {
    return "read the trace corpus aggregate: " + *error;
  }
  const StorageSummary& s = std::get<StorageSummary>(summary);
  return TraceCorpusAggregate{s.trace_events.rows, s.trace_events.newest_admitted_at};
}

std::variant<StoreFootprint, std::string> store_footprint(
    const std::variant<StorageSummary, std::string>& summary) {
  if (const auto* error = std::get_if<std::string>(&summary)) return *error;
  const StorageSummary& s = std::get<StorageSummary>(summary);
  StoreFootprint out;
  for (const auto& [name, usage] : s.tables) {
    out.tables.push_back(StoreTable{name, usage.rows, usage.size_bytes});
  }
  out.total_disk_bytes = s.database_size_bytes;
  out.dark_bytes = s.unattributed_bytes;
  out.bytes_measurable = false;  // the summary measures no per-table size
  return out;
}

}  // namespace fenra::server::node_state
