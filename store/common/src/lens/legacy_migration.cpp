/*
 * Keeps the running account of a legacy import and decides what counts as written, skipped or
 * failed. MigrationTally takes its limits from the options, and its write methods pass nodes and
 * edges to the graph store, sorting each failure into a skip counter or a refusal. Refusals add to
 * the error count and return the answer of spent(), which the write methods hand on to their
 * caller. Once the writing is over, finish sets the outcome and gives the statistics away.
 */
#include "fenra/store/legacy_migration.hpp"

#include <utility>
#include <vector>

#include "fenra/base/log.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "fenra/store/graph.hpp"

namespace fenra::store::legacy {

LegacyMigrationOptions read_legacy_migration_options(std::string_view text) {
  return codecs::detail::read_document(text, codecs::fields<LegacyMigrationOptions>, false);
}

std::string write_legacy_migration_stats(const LegacyMigrationStats& stats) {
  std::string out;
  codecs::detail::write_record(codecs::fields<LegacyMigrationStats>, stats, out);
  return out;
}

std::string legacy_migration_outcome(const LegacyMigrationStats& stats) {
  // A run without errors is "ok" even if it wrote nothing. Otherwise only nodes decide: one error
  // with 5 edges but no node written is "errors", while a single written node makes it "partial".
  if (stats.errors == 0) return "ok";
  return stats.nodes_written > 0 ? "partial" : "errors";
}

MigrationTally::MigrationTally(const LegacyMigrationOptions& options, std::string_view target)
    : cap(options.attributes_cap_bytes.value_or(graph::kDefaultAttributesCap)),
      budget(options.stop_after_errors.value_or(100)),
      target_(target) {}

namespace {

void warn(std::string_view target, std::string_view event, std::string_view id_name,
          const std::optional<std::string>& id, const std::optional<std::string>& error) {
  // An empty event suppresses the log line only; the callers have already counted the error.
  if (event.empty()) return;
  std::vector<base::log::Field> fields;
  if (id) fields.emplace_back(id_name, *id);
  if (error) fields.emplace_back("error", *error);
  base::log::emit(base::log::Level::kWarn, target, event, fields);
}

}  // namespace

bool MigrationTally::refuse_node(std::string_view event, const std::string& node_id,
                                 const std::optional<std::string>& error,
                                 std::optional<std::string> message) {
  // Counted before spent() is asked, so the current failure is part of the answer.
  ++stats.errors;
  if (!stats.first_error_at_node_id) {
    stats.first_error_at_node_id = node_id;
    // A node's message is kept only along with the first failing node id, and it does not replace
    // one that an earlier edge failure left.
    if (message && !stats.first_error_message) stats.first_error_message = std::move(message);
  }
  warn(target_, event, "node_id", node_id, error);
  return spent();
}

bool MigrationTally::refuse_edge(std::string_view event, const std::optional<std::string>& edge_id,
                                 const std::optional<std::string>& error,
                                 std::optional<std::string> message) {
  ++stats.errors;
  if (message && !stats.first_error_message) stats.first_error_message = std::move(message);
  warn(target_, event, "edge_id", edge_id, error);
  return spent();
}

void MigrationTally::skip_too_large(const std::string& node_id, std::size_t bytes) {
  // Leaves errors alone, so an oversized node does not use up the error budget or change the
  // outcome.
  ++stats.nodes_skipped_too_large;
  base::log::info(target_, "legacy node attributes exceed cap, skipping",
                  {{"node_id", node_id},
                   {"bytes", static_cast<std::uint64_t>(bytes)},
                   {"cap", cap}});
}

bool MigrationTally::write_node(graph::GraphStore& graph, const graph::GraphNode& node) {
  try {
    graph.upsert_node(node, 0, true);
    ++stats.nodes_written;
  } catch (const graph::GraphError& error) {
    // A conflict means the node is already there, so it is a skip, and repeating an import does
    // not fail on earlier nodes. Exceptions other than GraphError are not caught here and end up
    // with the caller.
    if (error.kind() == graph::GraphError::Kind::Conflict) {
      ++stats.nodes_skipped_already_present;
      return false;
    }
    const std::string text = error.what();
    return refuse_node("legacy node upsert failed", node.node_id, text, "node upsert: " + text);
  }
  return false;
}

bool MigrationTally::write_edge(graph::GraphStore& graph, const graph::GraphEdge& edge,
                                const std::string& legacy_id) {
  try {
    graph.upsert_edge(edge, true);
    ++stats.edges_written;
  } catch (const graph::GraphError& error) {
    const std::string text = error.what();
    // The kind alone cannot tell a missing endpoint from other invalid arguments, so the message
    // is searched for "FK". Rewording that message in the graph store would turn these skips into
    // counted errors.
    if (error.kind() == graph::GraphError::Kind::Conflict) {
      ++stats.edges_skipped_already_present;
    } else if (error.kind() == graph::GraphError::Kind::InvalidArgument &&
               text.find("FK") != std::string::npos) {
      ++stats.edges_skipped_dangling_fk;
    } else {
      return refuse_edge("legacy edge upsert failed", legacy_id, text,
                         "edge upsert (" + legacy_id + "): " + text);
    }
  }
  return false;
}

std::string node_key(std::string_view node_id, std::string_view scope) {
  std::string key(node_id);
  // The zero byte keeps the two parts apart: without it, "ab" with "c" and "a" with "bc" would
  // give the same key.
  key.push_back('\0');
  key.append(scope);
  return key;
}

LegacyMigrationStats MigrationTally::finish() {
  stats.outcome = legacy_migration_outcome(stats);
  // Moves the statistics out, so this must be the last call on the tally; the outcome is set first
  // because it is worked out from those counters.
  return std::move(stats);
}

}  // namespace fenra::store::legacy
