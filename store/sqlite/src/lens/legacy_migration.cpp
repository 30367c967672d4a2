// The legacy graph migration on SQLite. Each legacy table is read whole before its first row is
// processed; a value that does not fit its column (a NULL where text is required, a text where
// an integer is, a version beyond 32 bits) fails the whole read.

#include "fenra/store/sqlite/legacy_migration.hpp"

#include <sqlite3.h>

#include <climits>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "fenra/base/json/writer.hpp"
#include "fenra/base/text.hpp"
#include "fenra/store/common/lens/legacy_values.hpp"
#include "fenra/store/graph.hpp"
#include "fenra/store/lens_service_error.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/db.hpp"

namespace fenra::store::sqlite {

namespace {

using lens::LensServiceError;
using namespace store::legacy;

constexpr std::string_view kTarget = "fenra_persist::legacy_migration::sqlite";

LensServiceError backend_error(std::string_view context, const std::string& detail) {
  return {kService, LensServiceError::Kind::Backend, std::string(context) + ": " + detail};
}

// The strict column readings of the legacy rows; each throws base::Error naming the fault.
class LegacyRow {
 public:
  explicit LegacyRow(const Statement& row) : row_(row) {}

  // NULL has a type of its own in SQLite, so a NULL fails the check too. That is what makes a
  // column required.
  std::string text(int index) const {
    expect(index, ColumnType::kText);
    return row_.column_text(index);
  }
  std::optional<std::string> opt_text(int index) const {
    if (row_.column_is_null(index)) return std::nullopt;
    return text(index);
  }
  // NULL is allowed and gives nullopt; a number stored as text, such as "3", is refused instead of
  // converted.
  std::optional<std::int32_t> opt_int32(int index) const {
    if (row_.column_is_null(index)) return std::nullopt;
    expect(index, ColumnType::kInteger);
    const std::int64_t value = row_.column_int64(index);
    // 2147483647 passes and 2147483648 throws, rather than wrapping to a negative number in the
    // cast.
    if (value < INT32_MIN || value > INT32_MAX) {
      throw base::Error("column " + name(index) + " holds " + std::to_string(value) +
                        ", beyond a signed 32-bit integer");
    }
    return static_cast<std::int32_t>(value);
  }
  // The one reading that accepts two types: a whole number may be stored as INTEGER, so a weight
  // of 1 is taken as 1.0. A text is still refused.
  std::optional<double> opt_real(int index) const {
    if (row_.column_is_null(index)) return std::nullopt;
    if (row_.column_type(index) == ColumnType::kInteger) {
      return static_cast<double>(row_.column_int64(index));
    }
    expect(index, ColumnType::kReal);
    return row_.column_double(index);
  }

 private:
  std::string name(int index) const { return sqlite3_column_name(row_.handle(), index); }
  void expect(int index, ColumnType wanted) const {
    const ColumnType got = row_.column_type(index);
    if (got == wanted) return;
    // Indexed by the numeric value of ColumnType, so the order must follow SQLite's type codes, 1
    // for INTEGER up to 5 for NULL. Slot 0 is only a filler.
    static constexpr const char* kNames[] = {"", "INTEGER", "REAL", "TEXT", "BLOB", "NULL"};
    throw base::Error("column " + name(index) + ": invalid column type " +
                      kNames[static_cast<int>(got)] + ", expected " +
                      kNames[static_cast<int>(wanted)]);
  }
  // A reference to the live statement, not a copy of the row: its values change with the next
  // step, so decoders must return owned data.
  const Statement& row_;
};

// Every row of `sql` decoded by `decode`, under the contexts "prepare {table}", "query {table}"
// and "{table} row".
template <typename Row, typename Decode>
std::vector<Row> read_all(SqliteBackend& backend, std::string_view table, const std::string& sql,
                          Decode&& decode) {
  // The rows are complete in memory before the task ends, so callers write to the graph with no
  // statement still open on the legacy table. The cost is that a whole table is held at once.
  return backend.run_writer_task([&](Connection& db) {
    const std::string name(table);
    // An optional, so that the statement can be created inside the try block and still be used
    // after it.
    std::optional<Statement> statement;
    try {
      statement.emplace(db.prepare_uncached(sql));
    } catch (const SqliteError& error) {
      throw backend_error("prepare " + name, error.what());
    }
    std::vector<Row> rows;
    while (true) {
      try {
        if (!statement->step()) break;
      } catch (const SqliteError& error) {
        throw backend_error("query " + name, error.what());
      }
      // Kept apart from the step above, so a value of the wrong type is reported as a "row" fault
      // and a failing query as a "query" fault. Either one discards the rows gathered so far.
      try {
        rows.push_back(decode(LegacyRow(*statement)));
      } catch (const base::Error& error) {
        throw backend_error(name + " row", error.what());
      }
    }
    return rows;
  });
}

// The optional members are the columns that may be NULL. Dates and attributes stay unparsed text,
// so a malformed one costs a single node later on instead of failing the read of the table.
struct LegacyNode {
  std::string node_id;
  std::string scope;
  std::string node_type;
  std::optional<std::string> attributes_json;
  std::optional<std::int32_t> version;
  std::optional<std::string> updated_by;
  std::optional<std::string> updated_at;
  std::string created_at;
};

// As with nodes, dates and attributes are parsed edge by edge. A NULL in an endpoint, the scope or
// the relationship, however, fails the whole read.
struct LegacyEdge {
  std::string edge_id;
  std::string source_node_id;
  std::string target_node_id;
  std::string scope;
  std::string relationship;
  std::optional<double> weight;
  std::optional<std::string> attributes_json;
  std::string created_at;
};

std::string display(const std::exception& error) { return error.what(); }

// Converts nodes one at a time: scope, attributes, size limit, dates, then the write. A node that
// fails a step goes to the tally, whose answer decides whether the phase ends or moves on to the
// next node.
void migrate_nodes(SqliteBackend& backend, graph::GraphStore& graph, bool dry_run,
                   MigrationTally& tally) {
  const std::vector<LegacyNode> nodes = read_all<LegacyNode>(
      backend, "graph_nodes",
      "SELECT node_id, scope, node_type, attributes_json, version, updated_by, updated_at, "
      "created_at FROM graph_nodes",
      [](const LegacyRow& row) {
        return LegacyNode{row.text(0),     row.text(1),      row.text(2),     row.opt_text(3),
                          row.opt_int32(4), row.opt_text(5), row.opt_text(6), row.text(7)};
      });
  LegacyMigrationStats& stats = tally.stats;
  for (const LegacyNode& legacy : nodes) {
    ++stats.nodes_read;
    // Returns true when the phase must stop, so each caller returns on true and continues on
    // false. The error is passed both bare and with the prefix of the failed step.
    const auto refuse = [&](std::string_view event, const std::string& error,
                            std::string_view head) {
      return tally.refuse_node(event, legacy.node_id, error, std::string(head) + error);
    };
    graph::GraphNode node;
    try {
      node.scope = normalize_legacy_scope(legacy.scope);
    } catch (const LensServiceError& error) {
      if (refuse("scope normalize failed", display(error), "scope normalize: ")) return;
      continue;
    }
    try {
      node.attributes = decode_legacy_attributes(legacy.attributes_json);
    } catch (const LensServiceError& error) {
      if (refuse("attributes parse failed", display(error), "attributes parse: ")) return;
      continue;
    }
    std::size_t bytes = 0;
    try {
      // Measures the attributes as they will be written, not the legacy text, so spacing does not
      // count: { "a": 1 } has 10 bytes there but 7 in compact form.
      bytes = base::json::write_compact(node.attributes).size();
    } catch (const std::exception& error) {
      if (refuse("attributes serialize failed", display(error), "attributes serialize: ")) return;
      continue;
    }
    // Attributes of exactly the cap still pass. An oversized node is skipped and the loop goes on,
    // with no question of stopping.
    if (bytes > tally.cap) {
      tally.skip_too_large(legacy.node_id, bytes);
      continue;
    }
    // A dry run has by now checked scope, attributes and size. It parses no dates, so a bad
    // created_at appears only in a real run.
    if (dry_run) continue;
    try {
      node.created_at = parse_datetime_column(legacy.created_at);
    } catch (const LensServiceError& error) {
      if (refuse("created_at parse failed", display(error), "created_at parse: ")) return;
      continue;
    }
    // Set before updated_at is tried, because a parse that throws leaves this value in place. A
    // missing or unreadable updated_at therefore falls back to created_at and does not refuse the
    // node.
    node.updated_at = node.created_at;
    if (legacy.updated_at) {
      try {
        node.updated_at = parse_datetime_column(*legacy.updated_at);
      } catch (const LensServiceError&) {
      }
    }
    node.node_id = legacy.node_id;
    node.node_type = legacy.node_type;
    // Versions start at 1: NULL, 0 and -2 all become 1, while 7 stays 7.
    node.version = legacy.version && *legacy.version > 1 ? *legacy.version : 1;
    // Only a NULL gets the marker; an empty string is kept as it is.
    node.updated_by = legacy.updated_by.value_or("legacy_unattributed");
    if (tally.write_node(graph, node)) return;
  }
}

// The graph tables' keys as they stand when the edge phase begins.
struct KeySets {
  std::unordered_set<std::string> nodes;  // node_id, a NUL, the scope word
  std::unordered_set<std::string> edges;
};

// A table that does not exist yields an empty set. It is probed first because preparing a SELECT
// on a missing table would fail the migration.
KeySets read_key_sets(SqliteBackend& backend) {
  KeySets sets;
  if (probe_sqlite_table(backend, "ruvevavuza_nodes")) {
    // Keys are built with the same node_key that migrate_edges uses for its lookups, so the two
    // sides cannot drift apart in format.
    for (std::string& key : read_all<std::string>(
             backend, "ruvevavuza_nodes", "SELECT node_id, scope FROM ruvevavuza_nodes",
             [](const LegacyRow& row) { return node_key(row.text(0), row.text(1)); })) {
      sets.nodes.insert(std::move(key));
    }
  }
  if (probe_sqlite_table(backend, "ruvevavuza_edges")) {
    for (std::string& id :
         read_all<std::string>(backend, "ruvevavuza_edges", "SELECT edge_id FROM ruvevavuza_edges",
                               [](const LegacyRow& row) { return row.text(0); })) {
      sets.edges.insert(std::move(id));
    }
  }
  return sets;
}

// Converts edges in the manner of migrate_nodes, with two extra tests against the graph: both
// endpoints must exist, and the edge must not be there yet. Those two skips are plain counts and
// never end the phase.
void migrate_edges(SqliteBackend& backend, graph::GraphStore& graph, bool dry_run,
                   MigrationTally& tally) {
  const std::vector<LegacyEdge> edges = read_all<LegacyEdge>(
      backend, "graph_edges",
      "SELECT edge_id, source_node_id, target_node_id, scope, relationship, weight, "
      "attributes_json, created_at FROM graph_edges",
      [](const LegacyRow& row) {
        return LegacyEdge{row.text(0), row.text(1),    row.text(2),     row.text(3),
                          row.text(4), row.opt_real(5), row.opt_text(6), row.text(7)};
      });
  // Read after the node phase, so edges may point to nodes migrated moments ago. The sets are not
  // updated while edges are written; they tell only what was there before the first one.
  const KeySets sets = read_key_sets(backend);
  LegacyMigrationStats& stats = tally.stats;
  for (const LegacyEdge& legacy : edges) {
    ++stats.edges_read;
    // A dry run only counts edges. It wrote no nodes, so the endpoint test would report edges as
    // dangling whose nodes a real run would have created.
    if (dry_run) continue;
    const auto refuse = [&](std::string_view event, const std::string& error,
                            const std::string& message) {
      return tally.refuse_edge(event, legacy.edge_id, error, message);
    };
    graph::GraphEdge edge;
    // From here on the converted id is the one compared and stored; the legacy id is kept for
    // reporting.
    edge.edge_id = legacy_edge_uuid(legacy.edge_id);
    try {
      edge.scope = normalize_legacy_scope(legacy.scope);
    } catch (const LensServiceError& error) {
      if (refuse("edge scope normalize failed", display(error),
                 "edge scope normalize: " + display(error))) {
        return;
      }
      continue;
    }
    // The word of the normalized scope, not the legacy text, since the node keys hold normalized
    // words. Both endpoints must exist under the edge's own scope: a target present only in
    // another scope leaves the edge dangling.
    const std::string_view scope = graph::scope_word(edge.scope);
    if (!sets.nodes.contains(node_key(legacy.source_node_id, scope)) ||
        !sets.nodes.contains(node_key(legacy.target_node_id, scope))) {
      ++stats.edges_skipped_dangling_fk;
      continue;
    }
    // Comes after the endpoint test, so an edge that is both dangling and present counts as
    // dangling. This is also how a second run passes over edges that an earlier run wrote under
    // the same id.
    if (sets.edges.contains(edge.edge_id)) {
      ++stats.edges_skipped_already_present;
      continue;
    }
    try {
      edge.attributes = decode_legacy_attributes(legacy.attributes_json);
    } catch (const LensServiceError& error) {
      if (refuse("edge attributes parse failed", display(error),
                 "edge attributes parse: " + display(error))) {
        return;
      }
      continue;
    }
    try {
      edge.created_at = parse_datetime_column(legacy.created_at);
    } catch (const LensServiceError& error) {
      if (refuse("edge created_at parse failed", display(error),
                 "edge created_at parse: " + display(error))) {
        return;
      }
      continue;
    }
    edge.source_node_id = legacy.source_node_id;
    edge.target_node_id = legacy.target_node_id;
    edge.relationship = legacy.relationship;
    edge.weight = legacy.weight;
    // The legacy id goes along because edge.edge_id may differ from it.
    if (tally.write_edge(graph, edge, legacy.edge_id)) return;
  }
}

}  // namespace

// True only for a real table; a view of the same name does not count, because of the type test.
// The name is bound as a parameter.
bool probe_sqlite_table(SqliteBackend& backend, std::string_view name) {
  return backend.run_writer_task([&](Connection& db) {
    try {
      Statement statement =
          db.prepare_uncached("SELECT 1 FROM sqlite_master WHERE type='table' AND name = ?1");
      statement.bind(1, name);
      return statement.step();
    } catch (const SqliteError& error) {
      throw backend_error("probe sqlite_master", error.what());
    }
  });
}

// Nodes must go before edges, because migrate_edges accepts an edge only when both its nodes are
// already in the graph. A legacy table that is absent is passed over without error, so a database
// with neither still returns its statistics.
LegacyMigrationStats run_legacy_graph_migration_sqlite(SqliteBackend& backend,
                                                       const LegacyMigrationOptions& options) {
  // Refused before the database is touched, so a schema name meant for another database is not
  // silently ignored.
  if (options.legacy_schema != "public") {
    throw LensServiceError(
        kService, LensServiceError::Kind::InvalidArgument,
        "SQLite has no schema namespace; legacy_schema must be \"public\" (got " +
            base::quoted_debug(options.legacy_schema, base::DebugEscapes::kUnicodeControls) + ")");
  }
  MigrationTally tally(options, kTarget);
  const bool has_nodes = probe_sqlite_table(backend, "graph_nodes");
  const bool has_edges = probe_sqlite_table(backend, "graph_edges");
  // The local shared pointer keeps the graph store alive through both phases, which receive it
  // only by reference.
  const std::shared_ptr<graph::GraphStore> graph = backend.graph();
  if (has_nodes) migrate_nodes(backend, *graph, options.dry_run, tally);
  if (has_edges) migrate_edges(backend, *graph, options.dry_run, tally);
  return tally.finish();
}

}  // namespace fenra::store::sqlite
