#pragma once

// The one-time copy of an older agent schema's graph tables (graph_nodes, graph_edges) into the
// graph store, through its ordinary writes. Legacy rows are only read. A run may be repeated:
// what is already in the graph tables is counted as skipped and left alone, so a second run
// adds only what the first did not write. Refused rows are counted, never raised; only the
// error budget ends a phase early, and only a failed read of a whole table ends the run (with a
// LensServiceError of the service "legacy_migration", every write so far kept).
//
// The SQLite and PostgreSQL bodies live with their stores; this header holds what both keep:
// the options, the report, the outcome rule, and the tally that counts, records the first error,
// logs and applies the budget.
//
// Threads: plain values; a tally belongs to one run.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fenra/codecs/codec.hpp"

namespace fenra::store::graph {
class GraphStore;
struct GraphEdge;
struct GraphNode;
}  // namespace fenra::store::graph

namespace fenra::store::legacy {

struct LegacyMigrationOptions {
  bool dry_run = false;
  std::optional<std::uint64_t> attributes_cap_bytes;  // none: 1 MiB
  std::string legacy_schema = "public";
  std::optional<std::uint64_t> stop_after_errors;  // none: 100
};

struct LegacyMigrationStats {
  std::string outcome = "ok";
  std::uint64_t nodes_read = 0;
  std::uint64_t nodes_written = 0;
  std::uint64_t nodes_skipped_already_present = 0;
  std::uint64_t nodes_skipped_too_large = 0;
  std::uint64_t edges_read = 0;
  std::uint64_t edges_written = 0;
  std::uint64_t edges_skipped_already_present = 0;
  std::uint64_t edges_skipped_dangling_fk = 0;
  std::uint64_t errors = 0;
  std::optional<std::string> first_error_at_node_id;
  std::optional<std::string> first_error_message;
};

// A JSON object, every member optional; unknown members ignored, a repeated one refused, a null
// dry_run or legacy_schema refused. Throws base::json::ParseError.
LegacyMigrationOptions read_legacy_migration_options(std::string_view text);
// Compact, members in declaration order, the first-error members left out while unset.
std::string write_legacy_migration_stats(const LegacyMigrationStats& stats);

// "partial" with errors and a node written, "ok" without errors, "errors" otherwise (whatever
// edges were written).
std::string legacy_migration_outcome(const LegacyMigrationStats& stats);

// One run's report and the conventions of counting both backends keep.
class MigrationTally {
 public:
  // `target` is the log target of the backend's events.
  MigrationTally(const LegacyMigrationOptions& options, std::string_view target);

  LegacyMigrationStats stats;
  const std::uint64_t cap;
  const std::uint64_t budget;

  // A refused node: counts the error, records the node (and, when the step has one, the
  // message) unless a first node is recorded already, logs the WARN event (none when `event`
  // is empty) with node_id and, when given, error. True when the budget is spent and the phase
  // must end.
  bool refuse_node(std::string_view event, const std::string& node_id,
                   const std::optional<std::string>& error, std::optional<std::string> message);
  // A refused edge: counts, records the message when the step has one and none is recorded,
  // logs with edge_id and error when given. True when the budget is spent.
  bool refuse_edge(std::string_view event, const std::optional<std::string>& edge_id,
                   const std::optional<std::string>& error, std::optional<std::string> message);
  // The INFO event of a node skipped for its attributes' size.
  void skip_too_large(const std::string& node_id, std::size_t bytes);
  // The node written with expected version 0 and bulk import: counted as written, as already
  // present on a conflict, or refused ("legacy node upsert failed", "node upsert: {}"). True
  // when the budget is spent.
  bool write_node(graph::GraphStore& graph, const graph::GraphNode& node);
  // The edge written with bulk import: written, already present on a conflict, dangling on an
  // invalid argument that names a foreign key ("FK"), or refused ("legacy edge upsert failed",
  // "edge upsert ({legacy id}): {}"). True when the budget is spent.
  bool write_edge(graph::GraphStore& graph, const graph::GraphEdge& edge,
                  const std::string& legacy_id);
  // Sets the outcome and hands the report over.
  LegacyMigrationStats finish();

 private:
  bool spent() const { return stats.errors >= budget; }
  std::string target_;
};

// The key of (node_id, scope word) in the edge phase's node key set.
std::string node_key(std::string_view node_id, std::string_view scope);

}  // namespace fenra::store::legacy

namespace fenra::store {
class Backend;

// The whole run on `backend`'s own tables: the body of its store (SQLite or PostgreSQL). Throws
// lens::LensServiceError (invalid argument) on a store that keeps no such tables.
legacy::LegacyMigrationStats run_legacy_graph_migration(const std::shared_ptr<Backend>& backend,
                                                        const legacy::LegacyMigrationOptions& options);

}  // namespace fenra::store

namespace fenra::codecs {

template <>
inline constexpr auto fields<store::legacy::LegacyMigrationOptions> =
    table<store::legacy::LegacyMigrationOptions>(
        "LegacyMigrationOptions",
        defaulted("dry_run", &store::legacy::LegacyMigrationOptions::dry_run),
        optional_omitted("attributes_cap_bytes",
                         &store::legacy::LegacyMigrationOptions::attributes_cap_bytes),
        defaulted("legacy_schema", &store::legacy::LegacyMigrationOptions::legacy_schema),
        optional_omitted("stop_after_errors",
                         &store::legacy::LegacyMigrationOptions::stop_after_errors));

template <>
inline constexpr auto fields<store::legacy::LegacyMigrationStats> =
    table<store::legacy::LegacyMigrationStats>(
        "LegacyMigrationStats", required("outcome", &store::legacy::LegacyMigrationStats::outcome),
        required("nodes_read", &store::legacy::LegacyMigrationStats::nodes_read),
        required("nodes_written", &store::legacy::LegacyMigrationStats::nodes_written),
        required("nodes_skipped_already_present",
                 &store::legacy::LegacyMigrationStats::nodes_skipped_already_present),
        required("nodes_skipped_too_large",
                 &store::legacy::LegacyMigrationStats::nodes_skipped_too_large),
        required("edges_read", &store::legacy::LegacyMigrationStats::edges_read),
        required("edges_written", &store::legacy::LegacyMigrationStats::edges_written),
        required("edges_skipped_already_present",
                 &store::legacy::LegacyMigrationStats::edges_skipped_already_present),
        required("edges_skipped_dangling_fk",
                 &store::legacy::LegacyMigrationStats::edges_skipped_dangling_fk),
        required("errors", &store::legacy::LegacyMigrationStats::errors),
        optional_omitted("first_error_at_node_id",
                         &store::legacy::LegacyMigrationStats::first_error_at_node_id),
        optional_omitted("first_error_message",
                         &store::legacy::LegacyMigrationStats::first_error_message));

}  // namespace fenra::codecs
