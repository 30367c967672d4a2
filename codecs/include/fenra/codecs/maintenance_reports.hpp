/*
 * Turns the results of housekeeping runs into JSON text, in one direction: four writers are
 * declared here and no reader. Each report type has a table that pairs a key with a record member
 * and a rule for absent values, and the order of the rows is the order in the text. The vacuum and
 * archive tables have no writer of their own here; they reach the output inside a maintenance
 * report.
 */
#pragma once

// The housekeeping reports' JSON forms: compact text, members in declaration order, date-times
// in UTC. Every member is always written except the two first-error members of a migration
// report, which are left out when the migration met no error; a prune without a new anchor
// writes `new_anchor_id` as null.

#include <string>

#include "fenra/codecs/codec.hpp"
#include "fenra/records/maintenance_reports.hpp"

namespace fenra::codecs {

// An explicit specialization must be declared before a use that would instantiate the primary
// template, so keep this table and the archive one above the report that nests them. `inline` lets
// several source files include the header and share one definition.
template <>
inline constexpr auto fields<records::VacuumReport> = table<records::VacuumReport>(
    "VacuumReport", required("dialect", &records::VacuumReport::dialect),
    required("elapsed_ms", &records::VacuumReport::elapsed_ms));

template <>
inline constexpr auto fields<records::ArchiveReport> = table<records::ArchiveReport>(
    "ArchiveReport", required("per_module", &records::ArchiveReport::per_module),
    required("total_removed", &records::ArchiveReport::total_removed));

// `elapsed_ms` occurs at two levels, as in {"vacuum":{…,"elapsed_ms":12},…,"elapsed_ms":40}: 12
// belongs to the vacuum alone, 40 to the whole report. Consumers have to look it up by path, not
// by key name.
template <>
inline constexpr auto fields<records::MaintenanceReport> = table<records::MaintenanceReport>(
    "MaintenanceReport", required("vacuum", &records::MaintenanceReport::vacuum),
    required("archive", &records::MaintenanceReport::archive),
    required("started_at", &records::MaintenanceReport::started_at),
    required("elapsed_ms", &records::MaintenanceReport::elapsed_ms));

// With three entries removed and no new anchor the text is
// {"entries_removed":3,"new_anchor_id":null}; `optional_null` keeps the key where
// `optional_omitted` would drop it.
template <>
inline constexpr auto fields<records::PruneReport> = table<records::PruneReport>(
    "PruneReport", required("entries_removed", &records::PruneReport::entries_removed),
    optional_null("new_anchor_id", &records::PruneReport::new_anchor_id));

// Ten rows are required and the last two are `optional_omitted`, so a run without errors gives ten
// members and one with both error details gives twelve. Consumers must test whether those two keys
// are present, not whether they are null.
template <>
inline constexpr auto fields<records::LegacyMigrationStats> = table<records::LegacyMigrationStats>(
    "LegacyMigrationStats", required("outcome", &records::LegacyMigrationStats::outcome),
    required("nodes_read", &records::LegacyMigrationStats::nodes_read),
    required("nodes_written", &records::LegacyMigrationStats::nodes_written),
    required("nodes_skipped_already_present",
             &records::LegacyMigrationStats::nodes_skipped_already_present),
    required("nodes_skipped_too_large", &records::LegacyMigrationStats::nodes_skipped_too_large),
    required("edges_read", &records::LegacyMigrationStats::edges_read),
    required("edges_written", &records::LegacyMigrationStats::edges_written),
    required("edges_skipped_already_present",
             &records::LegacyMigrationStats::edges_skipped_already_present),
    required("edges_skipped_dangling_fk", &records::LegacyMigrationStats::edges_skipped_dangling_fk),
    required("errors", &records::LegacyMigrationStats::errors),
    optional_omitted("first_error_at_node_id",
                     &records::LegacyMigrationStats::first_error_at_node_id),
    optional_omitted("first_error_message", &records::LegacyMigrationStats::first_error_message));

template <>
inline constexpr auto fields<records::TypedConsolidationOutcome> =
    table<records::TypedConsolidationOutcome>(
        "TypedConsolidationOutcome",
        required("summary_written", &records::TypedConsolidationOutcome::summary_written),
        required("source_rows", &records::TypedConsolidationOutcome::source_rows));

std::string write_maintenance_report(const records::MaintenanceReport& report);
std::string write_prune_report(const records::PruneReport& report);
std::string write_legacy_migration_stats(const records::LegacyMigrationStats& stats);
std::string write_typed_consolidation_outcome(const records::TypedConsolidationOutcome& outcome);

}  // namespace fenra::codecs
