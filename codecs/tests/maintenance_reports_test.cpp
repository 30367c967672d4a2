// The housekeeping reports as their JSON texts: member order, the always-written members and the
// two that a migration without an error leaves out.

#include "fenra/codecs/maintenance_reports.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fenra/base/instant.hpp"

namespace fenra::codecs {
namespace {

// Compares whole texts, so a member added, dropped or moved in either nested report shows up here.
// Both the vacuum part and the outer report have an `elapsed_ms`, with different values so that a
// mix-up is visible.
TEST(MaintenanceReports, UmbrellaRunNestsVacuumAndArchiveBeforeItsOwnTimes) {
  records::MaintenanceReport report;
  report.vacuum = {"sqlite", 41};
  // Inserted with traces first but expected with audit first: modules are written in key order,
  // not insertion order.
  report.archive.per_module = {{"traces", 7}, {"audit", 3}};
  report.archive.total_removed = 10;
  // The offset is removed on output: 10:00 at +02:00 is written as 08:00Z, and the .250 fraction
  // is kept.
  report.started_at = base::parse_rfc3339("2026-03-01T10:00:00.250+02:00");
  report.elapsed_ms = 4294967295u;  // the full unsigned 32-bit range
  EXPECT_EQ(write_maintenance_report(report),
            R"({"vacuum":{"dialect":"sqlite","elapsed_ms":41},)"
            R"("archive":{"per_module":{"audit":3,"traces":7},"total_removed":10},)"
            R"("started_at":"2026-03-01T08:00:00.250Z","elapsed_ms":4294967295})");
  // An archive that moved nothing still writes both members.
  EXPECT_EQ(write_maintenance_report({{"postgres", 0}, {}, base::parse_rfc3339("2026-03-01T10:00:00Z"), 0}),
            R"({"vacuum":{"dialect":"postgres","elapsed_ms":0},)"
            R"("archive":{"per_module":{},"total_removed":0},)"
            R"("started_at":"2026-03-01T10:00:00Z","elapsed_ms":0})");
}

TEST(MaintenanceReports, EachReportInItsTableOrder) {
  // The values follow the struct's field order, which is also the order of the written members.
  // Most counts differ so that swapped fields show, and the -1 shows that a negative count is
  // written as it stands.
  records::LegacyMigrationStats clean{"completed", 5, 4, 1, 0, 9, 8, 1, -1, 0,
                                      std::nullopt, std::nullopt};
  // Copies the clean run and changes the outcome, the error count and the two error members, so
  // both migration cases can share the text in `counts`.
  records::LegacyMigrationStats failed = clean;
  failed.outcome = "partial";
  failed.errors = 2;
  failed.first_error_at_node_id = "n-7";
  failed.first_error_message = "attributes: \"bad\"";
  const std::string counts =
      R"("nodes_read":5,"nodes_written":4,"nodes_skipped_already_present":1,)"
      R"("nodes_skipped_too_large":0,"edges_read":9,"edges_written":8,)"
      R"("edges_skipped_already_present":1,"edges_skipped_dangling_fk":-1,)";
  // The writers run while this table is being built, before the loop sets its trace, so an
  // exception from one of them is reported without a case name. The largest unsigned 64-bit value
  // must come out with all its digits, and quotes inside the error message must be escaped.
  const struct {
    const char* name;
    std::string written;
    std::string expected;
  } cases[] = {
      // A prune that set no anchor writes null, never leaves the member out.
      {"prune, nothing removed", write_prune_report({0, std::nullopt}),
       R"({"entries_removed":0,"new_anchor_id":null})"},
      {"prune with an anchor", write_prune_report({18446744073709551615u, "anchor-2"}),
       R"({"entries_removed":18446744073709551615,"new_anchor_id":"anchor-2"})"},
      // Ten members, ending with `errors`.
      {"migration without an error", write_legacy_migration_stats(clean),
       R"({"outcome":"completed",)" + counts + R"("errors":0})"},
      {"migration with its first error", write_legacy_migration_stats(failed),
       R"({"outcome":"partial",)" + counts +
           R"("errors":2,"first_error_at_node_id":"n-7","first_error_message":"attributes: \"bad\""})"},
      {"typed consolidation that wrote nothing", write_typed_consolidation_outcome({false, 0}),
       R"({"summary_written":false,"source_rows":0})"},
      {"typed consolidation", write_typed_consolidation_outcome({true, -3}),
       R"({"summary_written":true,"source_rows":-3})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.written, c.expected);
  }
}

}  // namespace
}  // namespace fenra::codecs
