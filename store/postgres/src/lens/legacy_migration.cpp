// The legacy graph migration on PostgreSQL. Each legacy table is read whole before its first row
// is processed; a cell that does not read with its type is handled per row: the key columns and
// created_at count an error, the others fall back to their defaults.

#include "fenra/store/postgres/legacy_migration.hpp"

#include <string>
#include <unordered_set>
#include <utility>

#include "fenra/base/json/writer.hpp"
#include "fenra/store/common/lens/legacy_values.hpp"
#include "fenra/store/common/store_error.hpp"
#include "fenra/store/graph.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/pg.hpp"

namespace fenra::store::postgres {

namespace {

using lens::LensServiceError;
using namespace store::legacy;

constexpr std::string_view kTarget = "fenra_persist::legacy_migration::postgres";

// Any failure to get a client leaves as a Backend error prefixed "pool: ", so callers can tell a
// pool failure from a failed statement, which carries its own context.
PgPool::Client pooled(PostgresBackend& backend) {
  try {
    return backend.client();
  } catch (const std::exception& error) {
    throw LensServiceError(kService, LensServiceError::Kind::Backend,
                           std::string("pool: ") + error.what());
  }
}

// Each call takes its own pooled client and gives it up on return, so successive queries share no
// transaction and may see different states of the database. The client is taken outside the try,
// so the "pool: " error passes through without the context prefix.
PgResult query(PostgresBackend& backend, std::string_view context, const std::string& sql) {
  PgPool::Client client = pooled(backend);
  try {
    return client->exec(sql);
  } catch (const PgError& error) {
    throw context_pg_error(context, error);
  }
}

// A cell read, or the reader's text when it does not read.
template <typename F>
auto attempt(F&& read) -> std::pair<std::optional<decltype(read())>, std::string> {
  // The optional wraps whatever the getter returns. With an opt_ getter there are two layers: an
  // empty outer one means the cell did not read, an empty inner one means it read as NULL. Callers
  // below test both, in that order.
  try {
    return {read(), {}};
  } catch (const std::exception& error) {
    return {std::nullopt, error.what()};
  }
}

std::string display(const std::exception& error) { return error.what(); }

// A timestamp cell's text: none with the reason when NULL or unreadable.
std::optional<std::string> timestamp_text(const PgResult& rows, int row) {
  auto [text, fault] = attempt([&] { return rows.opt_text(row, "created_at"); });
  // Both layers collapse into one here, so a caller can't tell NULL from unreadable; that is why
  // the refusal messages name both cases.
  return text ? *text : std::nullopt;
}

}  // namespace

LensServiceError context_pg_error(std::string_view context, const PgError& error) {
  return {kService, LensServiceError::Kind::Backend, std::string(context) + ": " + error.what()};
}

// Each row is decoded, checked and written before the next. A refusal from the tally returns true
// when the pass has to end and false when just this row is dropped, hence the repeated pattern of
// return, else continue. The same convention holds for write_node.
void migrate_legacy_nodes_pg(PostgresBackend& backend, const LegacyMigrationOptions& options,
                             MigrationTally& tally) {
  // A schema name can't be a bind parameter, so it is spliced into the text.
  // run_legacy_graph_migration_pg passes it through check_legacy_schema first, and a direct caller
  // has to do the same. The timestamps are cast to text because parse_legacy_timestamp does the
  // parsing, per row.
  const PgResult rows = query(
      backend, "read legacy graph_nodes",
      "SELECT node_id, scope, node_type, attributes_json, version, updated_by, updated_at::text "
      "AS updated_at, created_at::text AS created_at FROM " +
          options.legacy_schema + ".graph_nodes");
  const std::shared_ptr<graph::GraphStore> graph = backend.graph();
  LegacyMigrationStats& stats = tally.stats;
  for (int row = 0; row < rows.rows(); ++row) {
    // Counted before anything is decoded, so refused, oversized and dry-run rows are included.
    ++stats.nodes_read;
    auto [node_id, id_fault] = attempt([&] { return rows.text(row, "node_id"); });
    if (!node_id) {
      // There is no id to name the row by, so a placeholder holding the read error takes its
      // place.
      if (tally.refuse_node({}, "<decode failure: " + id_fault + ">", std::nullopt, std::nullopt)) {
        return;
      }
      continue;
    }
    const auto refuse = [&, &id = *node_id](std::string_view event,
                                            const std::optional<std::string>& error,
                                            std::optional<std::string> message = std::nullopt) {
      return tally.refuse_node(event, id, error, std::move(message));
    };
    graph::GraphNode node;
    // Copied, not moved: refuse holds a reference to this string and may need it until the end of
    // the row.
    node.node_id = *node_id;
    auto [scope, scope_fault] = attempt([&] { return rows.text(row, "scope"); });
    if (!scope) {
      if (refuse("legacy scope decode failed", scope_fault)) return;
      continue;
    }
    try {
      node.scope = normalize_legacy_scope(*scope);
    } catch (const LensServiceError& error) {
      if (refuse("legacy scope normalize failed", display(error),
                 "scope normalize: " + display(error))) {
        return;
      }
      continue;
    }
    auto [attributes, attributes_fault] = attempt([&] { return rows.opt_json(row, "attributes_json"); });
    if (!attributes) {
      if (refuse("legacy attributes parse failed", attributes_fault,
                 "attributes parse: " + attributes_fault)) {
        return;
      }
      continue;
    }
    // A NULL cell becomes an empty object, while a cell that fails to parse was refused above.
    node.attributes = *attributes ? std::move(**attributes)
                                  : base::json::Value(base::json::Object{});
    std::size_t bytes = 0;
    try {
      bytes = base::json::write_compact(node.attributes).size();
    } catch (const std::exception& error) {
      if (refuse("attributes serialize failed", display(error),
                 "attributes serialize: " + display(error))) {
        return;
      }
      continue;
    }
    // The size is that of the compact form, not of the legacy text, so whitespace in the old cell
    // doesn't count. The bound is inclusive: with a cap of 100, 100 bytes go on and 101 are
    // skipped. A skip here does not end the pass.
    if (bytes > tally.cap) {
      tally.skip_too_large(node.node_id, bytes);
      continue;
    }
    auto [node_type, type_fault] = attempt([&] { return rows.text(row, "node_type"); });
    if (!node_type) {
      if (refuse("decode node_type failed", type_fault)) return;
      continue;
    }
    node.node_type = std::move(*node_type);
    const auto version = attempt([&] { return rows.opt_int32(row, "version"); }).first;
    // NULL, unreadable, zero and negative versions all become 1; a stored 7 stays 7.
    node.version = version && *version && **version > 1 ? **version : 1;
    const auto updated_by = attempt([&] { return rows.opt_text(row, "updated_by"); }).first;
    // NULL and unreadable cells get the marker; an empty string is a value and is kept.
    node.updated_by =
        updated_by && *updated_by ? **updated_by : std::string("legacy_unattributed");
    const std::optional<std::string> created_at = timestamp_text(rows, row);
    if (!created_at) {
      if (tally.refuse_node("decode created_at failed", node.node_id, std::nullopt,
                            "created_at is NULL or undecodable")) {
        return;
      }
      continue;
    }
    try {
      node.created_at = parse_legacy_timestamp(*created_at);
    } catch (const LensServiceError& error) {
      if (refuse("parse created_at failed", display(error),
                 "created_at parse: " + display(error) + " (raw=" + *created_at + ")")) {
        return;
      }
      continue;
    }
    // Set first as the fallback. A NULL, unreadable or unparsable updated_at leaves this value in
    // place, because the assignment below happens only after a successful parse; the empty catch
    // relies on that.
    node.updated_at = node.created_at;
    const auto updated_at = attempt([&] { return rows.opt_text(row, "updated_at"); }).first;
    if (updated_at && *updated_at) {
      try {
        node.updated_at = parse_legacy_timestamp(**updated_at);
      } catch (const LensServiceError&) {
      }
    }
    // A dry run leaves after all the checks, so its refusals and size skips are found as in a real
    // run and just the write is missing.
    if (options.dry_run) continue;
    if (tally.write_node(*graph, node)) return;
  }
}

// Runs after the node pass, because the snapshot of node keys must include the nodes that pass has
// just written; otherwise their edges would be skipped as dangling. Refusals end the pass or drop
// the row as they do for nodes.
void migrate_legacy_edges_pg(PostgresBackend& backend, const LegacyMigrationOptions& options,
                             MigrationTally& tally) {
  const PgResult rows = query(
      backend, "read legacy graph_edges",
      "SELECT edge_id, source_node_id, target_node_id, scope, relationship, weight, "
      "attributes_json, created_at::text AS created_at FROM " +
          options.legacy_schema + ".graph_edges");
  std::unordered_set<std::string> node_keys;
  std::unordered_set<std::string> edge_ids;
  {
    // The block lets both results go before the row loop; just the two key sets stay.
    const PgResult keys =
        query(backend, "snapshot ruvevavuza.nodes", "SELECT node_id, scope FROM ruvevavuza.nodes");
    for (int row = 0; row < keys.rows(); ++row) {
      auto [id, id_fault] = attempt([&] { return keys.text(row, "node_id"); });
      // An unreadable snapshot cell aborts the migration instead of counting an error: a missing
      // node key would make good edges look dangling, and a missing edge id would hide an edge
      // that is already there.
      if (!id) throw LensServiceError(kService, LensServiceError::Kind::Backend,
                                      "snapshot decode node_id: " + id_fault);
      auto [scope, scope_fault] = attempt([&] { return keys.text(row, "scope"); });
      if (!scope) throw LensServiceError(kService, LensServiceError::Kind::Backend,
                                         "snapshot decode scope: " + scope_fault);
      node_keys.insert(node_key(*id, *scope));
    }
    // Cast to text because the ids are compared as strings with what legacy_edge_uuid returns, so
    // both must agree in form and letter case.
    const PgResult ids = query(backend, "snapshot ruvevavuza.edges",
                               "SELECT edge_id::text AS edge_id FROM ruvevavuza.edges");
    for (int row = 0; row < ids.rows(); ++row) {
      auto [id, fault] = attempt([&] { return ids.text(row, "edge_id"); });
      if (!id) throw LensServiceError(kService, LensServiceError::Kind::Backend,
                                      "snapshot decode edge_id: " + fault);
      edge_ids.insert(std::move(*id));
    }
  }
  const std::shared_ptr<graph::GraphStore> graph = backend.graph();
  LegacyMigrationStats& stats = tally.stats;
  for (int row = 0; row < rows.rows(); ++row) {
    ++stats.edges_read;
    auto [legacy_id, id_fault] = attempt([&] { return rows.text(row, "edge_id"); });
    if (!legacy_id) {
      if (tally.refuse_edge("legacy edge_id decode failed", std::nullopt, id_fault,
                            "edge_id decode: " + id_fault)) {
        return;
      }
      continue;
    }
    const auto refuse = [&, &id = *legacy_id](std::string_view event,
                                              const std::optional<std::string>& error,
                                              std::optional<std::string> message = std::nullopt) {
      return tally.refuse_edge(event, id, error, std::move(message));
    };
    graph::GraphEdge edge;
    // The already-present check works across runs as long as the same legacy id gives the same
    // uuid.
    edge.edge_id = legacy_edge_uuid(*legacy_id);
    // A dry run stops here, so it reports the rows read and undecodable ids but no later refusals
    // or skips. Its node pass wrote nothing, so the endpoint check would call edges dangling whose
    // nodes a real run would have inserted.
    if (options.dry_run) continue;
    auto [source, source_fault] = attempt([&] { return rows.text(row, "source_node_id"); });
    if (!source) {
      if (refuse("decode source failed", source_fault)) return;
      continue;
    }
    auto [target, target_fault] = attempt([&] { return rows.text(row, "target_node_id"); });
    if (!target) {
      if (refuse("decode target failed", target_fault)) return;
      continue;
    }
    auto [scope, scope_fault] = attempt([&] { return rows.text(row, "scope"); });
    if (!scope) {
      if (refuse("decode scope failed", scope_fault)) return;
      continue;
    }
    try {
      edge.scope = normalize_legacy_scope(*scope);
    } catch (const LensServiceError& error) {
      if (refuse("edge scope normalize failed", display(error),
                 "edge scope normalize: " + display(error))) {
        return;
      }
      continue;
    }
    const std::string_view word = graph::scope_word(edge.scope);
    // Both endpoints are looked up under the edge's own normalized scope. An edge from a to b is
    // dangling if b exists in another scope but not in this one. The normalized word is used
    // because the snapshot holds scopes as the new table stores them.
    if (!node_keys.contains(node_key(*source, word)) ||
        !node_keys.contains(node_key(*target, word))) {
      ++stats.edges_skipped_dangling_fk;
      continue;
    }
    // Checked before the remaining cells are decoded, so a rerun skips an edge it already has
    // without counting errors for them.
    if (edge_ids.contains(edge.edge_id)) {
      ++stats.edges_skipped_already_present;
      continue;
    }
    auto [relationship, relationship_fault] = attempt([&] { return rows.text(row, "relationship"); });
    if (!relationship) {
      if (refuse("decode relationship failed", relationship_fault)) return;
      continue;
    }
    const auto weight = attempt([&] { return rows.opt_float64(row, "weight"); }).first;
    // An unreadable weight is treated like NULL: the edge is kept without one.
    edge.weight = weight ? *weight : std::nullopt;
    auto [attributes, attributes_fault] = attempt([&] { return rows.opt_json(row, "attributes_json"); });
    if (!attributes) {
      if (refuse("edge attributes parse failed", attributes_fault,
                 "edge attributes parse: " + attributes_fault)) {
        return;
      }
      continue;
    }
    edge.attributes = *attributes ? std::move(**attributes)
                                  : base::json::Value(base::json::Object{});
    const std::optional<std::string> created_at = timestamp_text(rows, row);
    if (!created_at) {
      if (tally.refuse_edge("decode created_at failed", *legacy_id, std::nullopt,
                            "edge created_at is NULL or undecodable")) {
        return;
      }
      continue;
    }
    try {
      edge.created_at = parse_legacy_timestamp(*created_at);
    } catch (const LensServiceError& error) {
      if (refuse("parse created_at failed", display(error),
                 "edge created_at parse: " + display(error) + " (raw=" + *created_at + ")")) {
        return;
      }
      continue;
    }
    // The strings are moved last, since source and target were needed for the endpoint check.
    // legacy_id stays intact for write_edge.
    edge.source_node_id = std::move(*source);
    edge.target_node_id = std::move(*target);
    edge.relationship = std::move(*relationship);
    if (tally.write_edge(*graph, edge, *legacy_id)) return;
  }
}

// The schema name is checked before the first query, and one tally collects both passes. Nodes
// must go before edges. A node pass that ends early returns normally, so the edge pass still runs;
// a thrown error skips it and finish().
LegacyMigrationStats run_legacy_graph_migration_pg(PostgresBackend& backend,
                                                   const LegacyMigrationOptions& options) {
  LegacyMigrationOptions checked = options;
  checked.legacy_schema = check_legacy_schema(options.legacy_schema);
  MigrationTally tally(checked, kTarget);
  migrate_legacy_nodes_pg(backend, checked, tally);
  migrate_legacy_edges_pg(backend, checked, tally);
  return tally.finish();
}

}  // namespace fenra::store::postgres
