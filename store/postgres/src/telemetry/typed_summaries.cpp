// The typed period summaries and the summary reads on PostgreSQL. A typed consolidation runs
// its aggregate statements and the node write on one pooled connection, each statement in its
// own implicit transaction; the version gate of the write is the only guard against another
// writer. The prune runs its select and deletes in one transaction.

#include "telemetry/telemetry_steps.hpp"
#include "telemetry/typed_summaries.hpp"

#include <string>
#include <utility>

#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/telemetry.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/pg.hpp"
#include "fenra/store/postgres/telemetry_rows.hpp"
#include "fenra/store/postgres/visibility.hpp"

namespace fenra::store::postgres::typed {

namespace {

using telemetry::TelemetryError;
using telemetry::TypedCounts;
using telemetry::TypedSource;

using telemetry_steps::decoded;
using telemetry_steps::step;

// Holds the connection for the whole of one public call and words a failure to get it as "pool:
// ...". It catches base::Error itself because step translates a PgError only and would let any
// other error pass through unworded.
PgPool::Client pooled(PostgresBackend& backend) {
  try {
    return backend.client();
  } catch (const base::Error& error) {
    throw TelemetryError::backend(std::string("pool: ") + error.what());
  }
}

// One grouped count together with what is needed to run and read it. Each statement takes the same
// three window parameters and must return its group column under the name in `group` and the count
// under the name c, since count_sources looks both up by name. The pointers refer to string
// literals, so copying the struct moves no ownership.
struct Histogram {
  const char* sql;
  const char* context;
  const char* group;  // the group column
};

// kConversations is listed only to complete the switch, as count_sources answers that source
// before it asks for a histogram. The audit statement stands after the switch, so a new
// TypedSource without a case of its own would be counted from audit_log.
Histogram histogram_of(TypedSource source) {
  switch (source) {
    case TypedSource::kTasks:
      // The tenant id is bound to agent_occurrence_id here and in the correlation statements; only
      // audit_log compares it with a tenant_id column. The window is half-open, so a task created
      // exactly at period_end belongs to the next period and adjoining periods never count it
      // twice.
      return {"SELECT status, COUNT(*)::BIGINT AS c FROM fenralens.tasks WHERE "
              "agent_occurrence_id = $1 AND created_at >= $2 AND created_at < $3 GROUP BY status",
              "consolidate_tasks status histogram", "status"};
    case TypedSource::kTraces:
      return {"SELECT action_type, COUNT(*)::BIGINT AS c FROM fenralens.service_correlations "
              "WHERE agent_occurrence_id = $1 AND correlation_type = 'trace' AND timestamp >= $2 "
              "AND timestamp < $3 GROUP BY action_type",
              "consolidate_traces histogram", "action_type"};
    case TypedSource::kAudit:
    case TypedSource::kConversations:
      break;
  }
  return {"SELECT action_type, COUNT(*)::BIGINT AS c FROM fenralens.audit_log WHERE tenant_id = "
          "$1 AND recorded_at >= $2 AND recorded_at < $3 GROUP BY action_type",
          "consolidate_audit histogram", "action_type"};
}

// Fills the counts for one source. Conversations need a single aggregate row; the other sources
// run their histogram first, and the total is the sum of its groups rather than a separate COUNT.
// With groups of 7 and 2, for example, the total is 9.
TypedCounts count_sources(PgConnection& db, TypedSource source,
                          const records::ConsolidationRequest& r) {
  // This order is what $1, $2 and $3 mean in every statement below. Naming the list keeps its
  // elements alive until the method returns, which the second statement for tasks and audit relies
  // on.
  const std::initializer_list<PgParam> window = {r.tenant_id, r.period_start, r.period_end};
  TypedCounts counts;
  if (source == TypedSource::kConversations) {
    const PgResult result = step("consolidate_conversations aggregate", [&] {
      // COUNT(DISTINCT ...) skips NULL, so a message without an actor_id in its request_data still
      // counts in total_messages but adds nothing to unique_actors. Lower-casing action_type lets
      // 'SPEAK' and 'speak' match the same list entry.
      return db.exec(
          "SELECT COUNT(*)::BIGINT                                       AS total_messages, "
          "COUNT(DISTINCT (request_data->>'actor_id'))::BIGINT     AS unique_actors FROM "
          "fenralens.service_correlations WHERE agent_occurrence_id = $1 AND timestamp >= $2 AND "
          "timestamp < $3 AND lower(action_type) IN ('speak', 'observe', 'speak_action', "
          "'observe_action')",
          window);
    });
    // Reading row 0 needs no check of the row count: an aggregate without GROUP BY returns exactly
    // one row, and its counts are 0 when no message fell in the window.
    counts.total = decoded("total_messages", [&] { return result.int64(0, "total_messages"); });
    counts.unique_actors =
        decoded("unique_actors", [&] { return result.int64(0, "unique_actors"); });
    return counts;
  }
  const Histogram histogram = histogram_of(source);
  // Unlike the plain aggregates, a grouped count over an empty window returns no rows at all. The
  // loop is then skipped, leaving the histogram empty and the total as TypedCounts was built.
  const PgResult groups = step(histogram.context, [&] { return db.exec(histogram.sql, window); });
  for (int row = 0; row < groups.rows(); ++row) {
    std::string group = decoded(histogram.group, [&] { return groups.text(row, histogram.group); });
    const std::int64_t c = decoded("count", [&] { return groups.int64(row, "c"); });
    counts.total += c;
    counts.histogram.emplace_back(std::move(group), c);
  }
  if (source == TypedSource::kTasks) {
    // The mean is taken over the thoughts created in the window, not over the thoughts of the
    // tasks counted above. It runs as a statement of its own, so it can see rows committed after
    // the histogram was read. COALESCE turns the NULL that AVG gives for no thoughts into 0.0,
    // which float64 can read.
    const PgResult mean = step("consolidate_tasks mean depth", [&] {
      return db.exec(
          "SELECT COALESCE(AVG(thought_depth), 0.0)::FLOAT8 AS mean_d FROM fenralens.thoughts "
          "WHERE agent_occurrence_id = $1 AND created_at >= $2 AND created_at < $3",
          window);
    });
    counts.mean_thought_depth = decoded("mean_d", [&] { return mean.float64(0, "mean_d"); });
  } else if (source == TypedSource::kAudit) {
    // Distinct actors cannot be derived from the histogram, because one actor may appear under
    // several action types and would be added once for each.
    const PgResult actors = step("consolidate_audit unique_actors", [&] {
      return db.exec(
          "SELECT COUNT(DISTINCT actor_id)::BIGINT AS c FROM fenralens.audit_log WHERE tenant_id "
          "= $1 AND recorded_at >= $2 AND recorded_at < $3",
          window);
    });
    counts.unique_actors = decoded("unique_actors", [&] { return actors.int64(0, "c"); });
  }
  return counts;
}

// Keeps the order of the result, which the range reads rely on to hand out rows as their ORDER BY
// left them. One row whose attributes cannot be read fails the whole call instead of being
// dropped.
std::vector<base::json::Value> attribute_rows(const PgResult& result) {
  std::vector<base::json::Value> out;
  for (int row = 0; row < result.rows(); ++row) {
    out.push_back(decoded("attributes", [&] { return result.json(row, "attributes"); }));
  }
  return out;
}

// Separates a document that is valid JSON but not a MetricSummary from one that attribute_rows
// could not read: the first is reported as "MetricSummary decode: ...", the second as "decode
// attributes: ...".
records::MetricSummary metric_summary(const base::json::Value& attributes) {
  try {
    return codecs::read_metric_summary_value(attributes);
  } catch (const base::Error& error) {
    throw TelemetryError::backend(std::string("MetricSummary decode: ") + error.what());
  }
}

}  // namespace

// Optimistic write: it reads the version, then lets the update pass only if the version is still
// the same. If version 3 is read and another writer makes it 4 first, the WHERE on the conflict
// branch fails, no row is affected and the result is false. The method does not retry, so the
// caller must look at the result.
bool upsert_node(PgConnection& db, std::string_view node_type, std::string_view tenant_id,
                 base::Instant period_start, records::ConsolidationLevel level,
                 const std::string& attributes, std::string_view updated_by) {
  // The level takes no part in the id. Writing the same node type, tenant and period start at
  // another level therefore meets the same row and replaces its consolidation_level.
  const std::string node_id = typed_summary_node_id(node_type, tenant_id, period_start);
  const std::string tag = std::string(node_type) + "_v1.6.2";
  const int version = step("typed upsert read version", [&] {
    const PgResult result = db.exec(
        "SELECT version FROM ruvevavuza.nodes WHERE node_id = $1 AND scope = 'ENVIRONMENT'",
        {node_id});
    // 0 stands for "no row yet" and cannot match a row this statement inserted, because inserts
    // start at version 1. If another writer inserts the node between the read and the write, the
    // conflict branch compares 1 with 0 and leaves that row alone.
    return result.rows() == 0 ? 0 : result.int32(0, "version");
  });
  return step("typed upsert", [&] {
    // The placeholders do not appear in numeric order in the text: $7 is the node type, $5 the
    // version that was read and $6 the level word. The tag in $4 is written on insert only; the
    // update branch leaves persist_row_hash as it was.
    return db.exec(
                 "INSERT INTO ruvevavuza.nodes (node_id, scope, node_type, attributes, version, "
                 "updated_by, updated_at, persist_row_hash, consolidation_level) VALUES ($1, "
                 "'ENVIRONMENT', $7, $2::jsonb, 1, $3, NOW(), $4, $6) ON CONFLICT (node_id, "
                 "scope) DO UPDATE SET attributes = EXCLUDED.attributes, version = "
                 "ruvevavuza.nodes.version + 1, updated_by = EXCLUDED.updated_by, updated_at = "
                 "NOW(), consolidation_level = EXCLUDED.consolidation_level WHERE "
                 "ruvevavuza.nodes.version = $5",
                 {node_id, attributes, std::string(updated_by), tag, version,
                  std::string(codecs::level_word(level)), std::string(node_type)})
               .affected() > 0;
  });
}

// Counting, rendering and writing share one connection, and the text is built from counts already
// in memory. Rows that arrive after the counting are not in the summary until the period is
// consolidated again.
telemetry::TypedWrite consolidate(PostgresBackend& backend, TypedSource source,
                                  const records::ConsolidationRequest& request) {
  PgPool::Client client = pooled(backend);
  const TypedCounts counts = count_sources(*client, source, request);
  const std::string attributes = telemetry::typed_summary_text(source, request, counts);
  const bool written =
      upsert_node(*client, telemetry::typed_node_type(source), request.tenant_id,
                  request.period_start, request.level, attributes, request.locked_by);
  // The total is returned even when the version gate turned the write away, so a non-zero total
  // does not show that the node was stored.
  return {written, counts.total};
}

std::vector<records::MetricSummary> query_summaries(PostgresBackend& backend,
                                                    records::ConsolidationLevel level,
                                                    std::string_view tenant_id,
                                                    base::Instant from, base::Instant to) {
  PgPool::Client client = pooled(backend);
  const PgResult result = step("query_summaries", [&] {
    // The period start is stored as JSON text, so it is cast to timestamptz for both the range
    // test and the sort; comparing it as text would depend on how it was formatted. A stored value
    // that does not parse makes the statement fail. Metric name breaks ties between summaries of
    // the same period.
    return client->exec(
        "SELECT attributes FROM ruvevavuza.nodes WHERE node_type = 'tsdb_summary' AND scope = "
        "'ENVIRONMENT' AND consolidation_level = $1 AND attributes->>'tenant_id' = $2 AND "
        "((attributes->>'period_start')::timestamptz) >= $3 AND "
        "((attributes->>'period_start')::timestamptz) <  $4 ORDER BY "
        "(attributes->>'period_start')::timestamptz ASC, attributes->>'metric_name' ASC",
        {std::string(codecs::level_word(level)), tenant_id, from, to});
  });
  std::vector<records::MetricSummary> out;
  for (const base::json::Value& attributes : attribute_rows(result)) {
    out.push_back(metric_summary(attributes));
  }
  return out;
}

std::optional<records::MetricSummary> get_summary(PostgresBackend& backend,
                                                  const std::string& node_id) {
  PgPool::Client client = pooled(backend);
  const PgResult result = step("get_summary", [&] {
    return client->exec(
        "SELECT attributes FROM ruvevavuza.nodes WHERE node_id = $1 AND scope = 'ENVIRONMENT' "
        "AND node_type = 'tsdb_summary'",
        {node_id});
  });
  const std::vector<base::json::Value> rows = attribute_rows(result);
  // No match is an ordinary outcome and gives nullopt, whereas a row that cannot be decoded
  // throws. A node of another type under this id also counts as no match, because the statement
  // tests node_type.
  if (rows.empty()) return std::nullopt;
  return metric_summary(rows.front());
}

// Collects the ids first, then deletes the edges and the nodes by that same list, so both deletes
// work on one set even if further summaries come to qualify meanwhile.
std::uint64_t prune_summaries(PostgresBackend& backend, records::ConsolidationLevel level,
                              std::string_view tenant_id, base::Instant before) {
  PgPool::Client client = pooled(backend);
  try {
    // Stands outside the try block below because a failed BEGIN has opened no transaction to roll
    // back.
    client->exec("BEGIN");
  } catch (const PgError& error) {
    throw TelemetryError::backend(std::string("begin tx: ") + error.what());
  }
  // A failure leaves the transaction to be rolled back before the connection is reused.
  try {
    const PgResult victims = step("prune_summaries select victims", [&] {
      // The bound is strict and applies to the end of the period: a summary that ends exactly at
      // `before` is kept.
      return client->exec(
          "SELECT node_id FROM ruvevavuza.nodes WHERE node_type = 'tsdb_summary' AND scope = "
          "'ENVIRONMENT' AND consolidation_level = $1 AND attributes->>'tenant_id' = $2 AND "
          "((attributes->>'period_end')::timestamptz) < $3",
          {std::string(codecs::level_word(level)), tenant_id, before});
    });
    std::vector<std::string> ids;
    for (int row = 0; row < victims.rows(); ++row) {
      ids.push_back(decoded("victim node_id", [&] { return victims.text(row, "node_id"); }));
    }
    std::uint64_t deleted = 0;
    // Without victims both deletes are skipped, but control still reaches COMMIT, so the
    // connection does not go back to the pool inside an open transaction.
    if (!ids.empty()) {
      const PgParam array = text_array_param(ids);
      // An edge goes if either of its ends is a victim, so no edge is left pointing at a node that
      // the next statement removes.
      step("prune_summaries cascade edges", [&] {
        client->exec(
            "DELETE FROM ruvevavuza.edges WHERE scope = 'ENVIRONMENT' AND (source_node_id = "
            "ANY($1) OR target_node_id = ANY($1))",
            {array});
      });
      // Only nodes are counted. Two summaries with five edges between them and other nodes give 2,
      // not 7.
      deleted = static_cast<std::uint64_t>(step("prune_summaries delete nodes", [&] {
        return client
            ->exec("DELETE FROM ruvevavuza.nodes WHERE node_id = ANY($1) AND scope = "
                   "'ENVIRONMENT'",
                   {array})
            .affected();
      }));
    }
    // COMMIT has its own wording, and the error thrown here still passes through the outer
    // handler, which tries a ROLLBACK before the caller sees it.
    try {
      client->exec("COMMIT");
    } catch (const PgError& error) {
      throw TelemetryError::backend(std::string("commit: ") + error.what());
    }
    return deleted;
  } catch (...) {
    // A failure of ROLLBACK is swallowed so that the rethrow below reports the error that ended
    // the prune, not the failed cleanup.
    try {
      client->exec("ROLLBACK");
    } catch (...) {
    }
    throw;
  }
}

// Returns the attributes undecoded because the shape depends on node_type, unlike query_summaries,
// which reads one fixed type. Rows with the same period start have no further sort key, so their
// order among themselves is not fixed.
std::vector<base::json::Value> query_summary_nodes(PostgresBackend& backend,
                                                   std::string_view node_type,
                                                   records::ConsolidationLevel level,
                                                   std::string_view tenant_id,
                                                   base::Instant from, base::Instant to) {
  PgPool::Client client = pooled(backend);
  const PgResult result = step("query_summary_nodes", [&] {
    return client->exec(
        "SELECT attributes FROM ruvevavuza.nodes WHERE node_type = $1 AND scope = 'ENVIRONMENT' "
        "AND consolidation_level = $2 AND attributes->>'tenant_id' = $3 AND "
        "((attributes->>'period_start')::timestamptz) >= $4 AND "
        "((attributes->>'period_start')::timestamptz) <  $5 ORDER BY "
        "(attributes->>'period_start')::timestamptz ASC",
        {node_type, std::string(codecs::level_word(level)), tenant_id, from, to});
  });
  return attribute_rows(result);
}

}  // namespace fenra::store::postgres::typed
