#pragma once

// The legacy graph migration (fenra/store/legacy_migration.hpp) on SQLite, where the legacy
// tables graph_nodes and graph_edges share the database file with the graph tables. Only
// "public" is accepted as the legacy schema. Each database step (probe, legacy read, key-set
// read, graph write) takes the writer connection by itself, so other work interleaves between
// rows; nothing runs in a transaction.

#include <memory>
#include <string_view>

#include "fenra/store/legacy_migration.hpp"

namespace fenra::store::sqlite {

class SqliteBackend;

// Whether a table of that name exists; backend "probe sqlite_master: {}" on a driver failure.
bool probe_sqlite_table(SqliteBackend& backend, std::string_view name);

// The whole run: the schema check, the probes, the node phase, then the edge phase. Throws
// lens::LensServiceError (invalid argument or backend) when the run ends without a report.
legacy::LegacyMigrationStats run_legacy_graph_migration_sqlite(
    SqliteBackend& backend, const legacy::LegacyMigrationOptions& options);

}  // namespace fenra::store::sqlite
