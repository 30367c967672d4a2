#pragma once

// What the engine's housekeeping runs report: the maintenance umbrella run (vacuum and archive),
// the audit-chain prune, the legacy graph migration and one typed time-series consolidation.
// Plain values; their JSON forms are the codecs' (maintenance_reports.hpp there).

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "fenra/base/instant.hpp"

namespace fenra::records {

struct VacuumReport {
  std::string dialect;           // the store dialect that ran the vacuum
  std::uint32_t elapsed_ms = 0;  // the vacuum alone
  bool operator==(const VacuumReport&) const = default;
};

struct ArchiveReport {
  std::map<std::string, std::uint64_t> per_module;  // substrate module -> rows it archived
  std::uint64_t total_removed = 0;
  bool operator==(const ArchiveReport&) const = default;
};

struct MaintenanceReport {
  VacuumReport vacuum;
  ArchiveReport archive;
  base::Instant started_at;
  std::uint32_t elapsed_ms = 0;  // the whole run
  bool operator==(const MaintenanceReport&) const = default;
};

struct PruneReport {
  std::uint64_t entries_removed = 0;
  std::optional<std::string> new_anchor_id;  // none when no new anchor was set
  bool operator==(const PruneReport&) const = default;
};

struct LegacyMigrationStats {
  std::string outcome;
  std::int64_t nodes_read = 0;
  std::int64_t nodes_written = 0;
  std::int64_t nodes_skipped_already_present = 0;
  std::int64_t nodes_skipped_too_large = 0;
  std::int64_t edges_read = 0;
  std::int64_t edges_written = 0;
  std::int64_t edges_skipped_already_present = 0;
  std::int64_t edges_skipped_dangling_fk = 0;
  std::int64_t errors = 0;
  // Set together, by the first error the migration met.
  std::optional<std::string> first_error_at_node_id;
  std::optional<std::string> first_error_message;
  bool operator==(const LegacyMigrationStats&) const = default;
};

struct TypedConsolidationOutcome {
  bool summary_written = false;
  std::int64_t source_rows = 0;
  bool operator==(const TypedConsolidationOutcome&) const = default;
};

}  // namespace fenra::records
