#include "fenra/codecs/maintenance_reports.hpp"

#include "fenra/codecs/detail/walk.hpp"

namespace fenra::codecs {

namespace {

// The reports are written into a buffer that starts at 128 bytes: most fit without growing.
template <typename T>
std::string write_report(const T& value) {
  std::string out;
  out.reserve(128);
  detail::write_record(fields<T>, value, out);
  return out;
}

}  // namespace

std::string write_maintenance_report(const records::MaintenanceReport& report) {
  return write_report(report);
}

std::string write_prune_report(const records::PruneReport& report) { return write_report(report); }

std::string write_legacy_migration_stats(const records::LegacyMigrationStats& stats) {
  return write_report(stats);
}

std::string write_typed_consolidation_outcome(const records::TypedConsolidationOutcome& outcome) {
  return write_report(outcome);
}

}  // namespace fenra::codecs
