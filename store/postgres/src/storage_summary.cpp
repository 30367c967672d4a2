// PostgresBackend::storage_summary (see fenra/store/common/storage_summary.hpp): its queries
// one after another on one pooled connection, outside a transaction.

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/store/common/storage_summary.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/pg.hpp"

namespace fenra::store::postgres {

namespace {

using summary::finish;
using summary::kMainTables;
using summary::MainTable;
using summary::quoted;
using summary::quoted_qualified;
using summary::SummaryFailure;
using summary::time_column_of;

// Measures how much the database holds: its total size, then row counts and time ranges, first for
// the fixed main tables and then for each table the catalogue query lists. Both passes go through
// the same per-table query; the first fills named members of the summary, the second a map keyed
// by bare table name. Any query or decode failure ends the whole run as a SummaryFailure whose
// text names the step, so a caller gets no partial summary.
TableUsage postgres_usage(PgConnection& db, std::string_view table,
                          std::optional<std::string_view> time_column,
                          std::optional<std::string_view> admission_column) {
  const std::string name(table);
  // A table without a time column selects MIN(NULL) and MAX(NULL), which keeps one query shape and
  // leaves oldest and newest unset.
  const std::string column = time_column ? quoted(*time_column) : std::string("NULL");
  std::optional<PgResult> result;
  try {
    result.emplace(db.exec("SELECT count(*)::BIGINT AS rows, MIN(" + column +
                           ")::TIMESTAMPTZ AS oldest, MAX(" + column +
                           ")::TIMESTAMPTZ AS newest FROM " + quoted_qualified(table)));
  } catch (const std::exception& error) {
    throw SummaryFailure("stats query " + name + ": " + error.what());
  }
  TableUsage usage;
  // Runs one column read and adds the table and column to its failure, since the reader's own
  // error need not say which table was being measured.
  auto decode = [&](std::string_view what, auto&& read) {
    try {
      read();
    } catch (const std::exception& error) {
      throw SummaryFailure("decode " + name + " " + std::string(what) + ": " + error.what());
    }
  };
  if (result->rows() > 0) {
    decode("rows", [&] {
      const std::int64_t rows = result->int64(0, "rows");
      // The count arrives signed; anything not above zero becomes 0, as a direct cast would turn a
      // negative number into a huge unsigned one.
      usage.rows = rows > 0 ? static_cast<std::uint64_t>(rows) : 0;
    });
    decode("oldest", [&] { usage.oldest = result->opt_instant(0, "oldest"); });
    decode("newest", [&] { usage.newest = result->opt_instant(0, "newest"); });
  }
  // A second scan, made just for tables that have an admission column; for the others
  // newest_admitted_at stays as constructed.
  if (admission_column) {
    std::optional<PgResult> admitted;
    try {
      admitted.emplace(db.exec("SELECT MAX(" + quoted(*admission_column) +
                               ")::TIMESTAMPTZ AS newest_admitted FROM " +
                               quoted_qualified(table)));
    } catch (const std::exception& error) {
      throw SummaryFailure("admitted stats " + name + ": " + error.what());
    }
    if (admitted->rows() > 0) {
      decode("newest_admitted",
             [&] { usage.newest_admitted_at = admitted->opt_instant(0, "newest_admitted"); });
    }
  }
  return usage;
}

StorageSummary postgres_summary(const PostgresBackend& backend) {
  // Optional so that the connection can be taken inside the try block and still live until the end
  // of the function.
  std::optional<PgPool::Client> client;
  try {
    client.emplace(backend.client());
  } catch (const std::exception& error) {
    throw SummaryFailure(std::string("pool: ") + error.what());
  }
  PgConnection& db = **client;
  StorageSummary summary;
  std::optional<PgResult> size;
  try {
    size.emplace(db.exec("SELECT pg_database_size(current_database())::BIGINT AS sz"));
  } catch (const std::exception& error) {
    throw SummaryFailure(std::string("pg_database_size: ") + error.what());
  }
  try {
    const std::int64_t bytes = size->rows() > 0 ? size->int64(0, "sz") : 0;
    summary.database_size_bytes = bytes > 0 ? static_cast<std::uint64_t>(bytes) : 0;
  } catch (const std::exception& error) {
    throw SummaryFailure(std::string("decode db size: ") + error.what());
  }
  for (const MainTable& main : kMainTables) {
    // The table entry carries a pointer to member, which selects the summary field this result
    // belongs to.
    summary.*main.member =
        postgres_usage(db, main.postgres_name, main.time_column, main.admission_column);
  }
  std::optional<PgResult> listing;
  try {
    // The escaped underscore makes LIKE match it literally: pg_toast is left out, while a schema
    // called pgdata would be kept. The privilege test drops tables this role may not read, as
    // counting one would fail the whole summary.
    listing.emplace(db.exec(
        "SELECT schemaname || '.' || tablename AS qname FROM pg_tables WHERE schemaname NOT IN "
        "('pg_catalog', 'information_schema') AND schemaname NOT LIKE 'pg\\_%' AND "
        "has_table_privilege(schemaname || '.' || tablename, 'SELECT') ORDER BY 1"));
  } catch (const std::exception& error) {
    throw SummaryFailure(std::string("catalogue: ") + error.what());
  }
  std::vector<std::string> names;
  try {
    for (int row = 0; row < listing->rows(); ++row) names.push_back(listing->text(row, "qname"));
  } catch (const std::exception& error) {
    throw SummaryFailure(std::string("decode catalogue: ") + error.what());
  }
  for (const std::string& qualified : names) {
    const auto dot = qualified.find('.');
    // Cuts the schema off for the key, so fenralens.tasks is stored as tasks; the query itself
    // still uses the qualified name.
    const std::string bare = dot == std::string::npos ? qualified : qualified.substr(dot + 1);
    // The last qualified name in order wins a bare name two schemas share.
    summary.tables[bare] = postgres_usage(db, qualified, time_column_of(bare), std::nullopt);
  }
  // Runs last, when the main members and the table map are both filled.
  finish(summary);
  return summary;
}

}  // namespace

StorageSummary PostgresBackend::storage_summary() const { return postgres_summary(*this); }

}  // namespace fenra::store::postgres
