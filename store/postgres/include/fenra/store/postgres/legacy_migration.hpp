#pragma once

// The legacy graph migration (fenra/store/legacy_migration.hpp) on PostgreSQL, where the legacy
// tables graph_nodes and graph_edges live in the schema the options name (public by default).
// Each legacy read and each key-set read takes one pooled connection; each graph write takes
// its own. Legacy values that do not read are handled row by row.

#include <string>
#include <string_view>

#include "fenra/store/lens_service_error.hpp"
#include "fenra/store/legacy_migration.hpp"

namespace fenra::store::postgres {

class PgError;
class PostgresBackend;

// Backend "{context}: {detail}", the detail being the server's message or the client's text.
lens::LensServiceError context_pg_error(std::string_view context, const PgError& error);

// The node phase, then the edge phase, on one report; `options.legacy_schema` must have passed
// legacy::check_legacy_schema. Both throw lens::LensServiceError (backend) when a table or key
// set cannot be read.
void migrate_legacy_nodes_pg(PostgresBackend& backend, const legacy::LegacyMigrationOptions& options,
                             legacy::MigrationTally& tally);
void migrate_legacy_edges_pg(PostgresBackend& backend, const legacy::LegacyMigrationOptions& options,
                             legacy::MigrationTally& tally);

// The whole run: the schema check first, before any database access, then both phases.
legacy::LegacyMigrationStats run_legacy_graph_migration_pg(
    PostgresBackend& backend, const legacy::LegacyMigrationOptions& options);

}  // namespace fenra::store::postgres
