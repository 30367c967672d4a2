// The typed period summaries and the summary reads on SQLite. Every operation runs on the writer
// connection under its lock, from the first statement to the last; the window bounds are bound
// as six-digit UTC text and compared with the stored text as text.

#include "telemetry/telemetry_steps.hpp"
#include "telemetry/typed_summaries.hpp"

#include <string>
#include <utility>

#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/telemetry.hpp"
#include "fenra/store/common/audit/audit_rows.hpp"
#include "fenra/store/sqlite/db.hpp"

namespace fenra::store::sqlite::typed {

namespace {

using telemetry::TelemetryError;
using telemetry::TypedCounts;
using telemetry::TypedSource;

using telemetry_steps::step;

// The returned word prefixes the step contexts in count_sources, so an error names the source
// being consolidated. The final return answers for a value outside the enumerators, since the
// switch has no default.
std::string operation_of(TypedSource source) {
  switch (source) {
    case TypedSource::kTasks:
      return "consolidate_tasks";
    case TypedSource::kTraces:
      return "consolidate_traces";
    case TypedSource::kAudit:
      return "consolidate_audit";
    case TypedSource::kConversations:
      return "consolidate_conversations";
  }
  return "consolidate_tasks";
}

// Each statement yields a group key in column 0 and its count in column 1, and binds tenant, start
// and end as ?1 to ?3, so count_sources can run whichever it gets the same way. The window is
// half-open: a row stamped exactly at the end belongs to the next period.
const char* histogram_sql(TypedSource source) {
  switch (source) {
    case TypedSource::kTasks:
      return "SELECT status, COUNT(*) AS c FROM fenralens_tasks WHERE agent_occurrence_id = ?1 "
             "AND created_at >= ?2 AND created_at < ?3 GROUP BY status";
    case TypedSource::kTraces:
      return "SELECT action_type, COUNT(*) AS c FROM fenralens_service_correlations WHERE "
             "agent_occurrence_id = ?1 AND correlation_type = 'trace' AND timestamp >= ?2 AND "
             "timestamp < ?3 GROUP BY action_type";
    // Conversations share the audit statement only to complete the switch; count_sources returns
    // before asking for a histogram of them.
    case TypedSource::kAudit:
    case TypedSource::kConversations:
      break;
  }
  return "SELECT action_type, COUNT(*) AS c FROM fenralens_audit_log WHERE tenant_id = ?1 AND "
         "recorded_at >= ?2 AND recorded_at < ?3 GROUP BY action_type";
}

// One row of a single-row aggregate; every failure, no row included, under one context.
template <typename Read>
auto single_row(Connection& db, std::string_view context, const char* sql,
                const std::string& tenant, const std::string& from, const std::string& to,
                Read&& read) {
  // Prepare, bind, step and read share one step, so the statement lives only for this call and the
  // value must be taken out by `read`. An aggregate without GROUP BY gives one row even over an
  // empty window, so the throw is reached only by a statement of another shape.
  return step(context, [&] {
    Statement statement = db.prepare(sql);
    statement.bind(1, tenant).bind(2, from).bind(3, to);
    if (!statement.step()) {
      throw SqliteError(SqliteError::Kind::kStep, 101, "query returned no rows");
    }
    return read(statement);
  });
}

// Fills only the fields that apply to the source and leaves the others at their defaults.
// Conversations take one aggregate and no histogram; the other sources add up their total from the
// histogram rows, then tasks and audit each run one more aggregate over the same window.
TypedCounts count_sources(Connection& db, TypedSource source,
                          const records::ConsolidationRequest& r) {
  const std::string from = store::micros_text(r.period_start);
  const std::string to = store::micros_text(r.period_end);
  TypedCounts counts;
  if (source == TypedSource::kConversations) {
    single_row(db, "consolidate_conversations aggregate",
               "SELECT COUNT(*), COUNT(DISTINCT json_extract(request_data, '$.actor_id')) FROM "
               "fenralens_service_correlations WHERE agent_occurrence_id = ?1 AND timestamp >= ?2 "
               "AND timestamp < ?3 AND lower(action_type) IN ('speak', 'observe', "
               "'speak_action', 'observe_action')",
               r.tenant_id, from, to, [&](const Statement& row) {
                 counts.total = row.column_int64(0);
                 counts.unique_actors = row.column_int64(1);
                 // single_row passes back whatever the reader returns; here the results go
                 // straight into counts, so the value is unused.
                 return 0;
               });
    return counts;
  }
  const std::string operation = operation_of(source);
  Statement histogram =
      step(operation + " histogram prepare", [&] { return db.prepare(histogram_sql(source)); });
  step(operation + " histogram query",
       [&] { histogram.bind(1, r.tenant_id).bind(2, from).bind(3, to); });
  while (step(operation + " histogram row", [&] { return histogram.step(); })) {
    step(operation + " histogram row", [&] {
      const std::int64_t c = histogram.column_int64(1);
      // The total is the sum of the groups, not a separate COUNT: groups of 3 and 2 give 5. The
      // entries keep the order SQLite returns them in, which the statement does not fix.
      counts.total += c;
      counts.histogram.emplace_back(histogram.column_text(0), c);
    });
  }
  if (source == TypedSource::kTasks) {
    // AVG over no rows is NULL, so COALESCE turns an empty window into 0.0. The mean covers
    // thoughts created in the window, whether or not their task was created in it.
    counts.mean_thought_depth = single_row(
        db, "consolidate_tasks mean depth",
        "SELECT COALESCE(AVG(thought_depth), 0.0) AS mean_d FROM fenralens_thoughts WHERE "
        "agent_occurrence_id = ?1 AND created_at >= ?2 AND created_at < ?3",
        r.tenant_id, from, to, [](const Statement& row) { return row.column_double(0); });
  } else if (source == TypedSource::kAudit) {
    // Distinct actors need their own query because they can't be summed from the groups: one actor
    // with two action types would count twice.
    counts.unique_actors = single_row(
        db, "consolidate_audit unique_actors",
        "SELECT COUNT(DISTINCT actor_id) FROM fenralens_audit_log WHERE tenant_id = ?1 AND "
        "recorded_at >= ?2 AND recorded_at < ?3",
        r.tenant_id, from, to, [](const Statement& row) { return row.column_int64(0); });
  }
  return counts;
}

// Binds ?1.. with the texts, then collects column 0 of every row as text.
std::vector<std::string> texts_of(Connection& db, const std::string& operation, const char* sql,
                                  const std::vector<std::string>& params) {
  // The contexts end in prepare, query or row, so an error tells which stage failed. The statement
  // is gone by the time the caller decodes the texts.
  Statement statement = step(operation + " prepare", [&] { return db.prepare(sql); });
  step(operation + " query", [&] {
    for (std::size_t i = 0; i < params.size(); ++i) {
      // SQLite numbers parameters from 1, so params[0] binds to ?1; the order of the list must
      // follow the numbers in the SQL.
      statement.bind(static_cast<int>(i + 1), params[i]);
    }
  });
  std::vector<std::string> out;
  while (step(operation + " row", [&] { return statement.step(); })) {
    out.push_back(step(operation + " row", [&] { return statement.column_text(0); }));
  }
  return out;
}

// Turns a decoding failure into a backend error that carries the stored text, so the broken row
// can be found. The raw attributes therefore appear in the message.
records::MetricSummary metric_summary(const std::string& text) {
  try {
    return codecs::read_metric_summary_text(text);
  } catch (const base::Error& error) {
    throw TelemetryError::backend(std::string("MetricSummary decode: ") + error.what() +
                                  " (raw=" + text + ")");
  }
}

}  // namespace

// Writes one summary node with an optimistic version check: read the current version, then insert,
// or update only if the version is still the one read. Returns false when the row changed in
// between and nothing was written.
bool upsert_node(Connection& db, std::string_view node_type, std::string_view tenant_id,
                 base::Instant period_start, records::ConsolidationLevel level,
                 const std::string& attributes, std::string_view updated_by) {
  // Drops the digits below a microsecond before the id is built, so 123456789 ns becomes 123456000
  // ns. Starts that differ only below a microsecond thus name the same node. The id is built from
  // type, tenant and start; the level is not passed in.
  const base::Instant start{period_start.seconds, period_start.nanos - period_start.nanos % 1000};
  const std::string node_id = telemetry::typed_summary_node_id(node_type, tenant_id, start);
  const std::string now = store::micros_text(base::Instant::now());
  const std::int64_t version = step("typed upsert read version", [&] {
    Statement read = db.prepare(
        "SELECT version FROM ruvevavuza_nodes WHERE node_id = ?1 AND scope = 'ENVIRONMENT'");
    read.bind(1, node_id);
    // Zero stands for no row yet. A stored row starts at version 1, so zero can't match one that
    // appears after this read.
    return read.step() ? read.column_int64(0) : std::int64_t{0};
  });
  // A new row gets version 1 whatever was bound as ?8. On conflict the WHERE decides: with 3 read
  // and 3 stored the row moves to 4, while 4 stored leaves it untouched. created_at, node_type and
  // persist_row_hash are not in the SET list and keep their first values.
  return step("typed upsert", [&] {
    db.prepare(
          "INSERT INTO ruvevavuza_nodes (node_id, scope, node_type, attributes, version, "
          "updated_by, updated_at, created_at, persist_row_hash, consolidation_level) VALUES "
          "(?1, 'ENVIRONMENT', ?2, ?3, 1, ?4, ?5, ?5, ?6, ?7) ON CONFLICT (node_id, scope) DO "
          "UPDATE SET attributes = excluded.attributes, version = ruvevavuza_nodes.version + 1, "
          "updated_by = excluded.updated_by, updated_at = excluded.updated_at, "
          "consolidation_level = excluded.consolidation_level WHERE ruvevavuza_nodes.version = "
          "?8")
        .bind(1, node_id)
        .bind(2, node_type)
        .bind(3, attributes)
        .bind(4, updated_by)
        .bind(5, now)
        .bind(6, std::string(node_type) + "_v1.6.2")
        .bind(7, codecs::level_word(level))
        .bind(8, version)
        .run();
    // A conflict whose WHERE fails changes no row and raises no error, so the change count is the
    // only sign of a lost update. It must be read before another write on this connection.
    return db.changes() > 0;
  });
}

// Counts, renders and upserts in that order. The total comes back even when the write was lost, so
// callers must check the flag before treating the summary as stored.
telemetry::TypedWrite consolidate(Connection& db, TypedSource source,
                                  const records::ConsolidationRequest& request) {
  const TypedCounts counts = count_sources(db, source, request);
  const std::string attributes = telemetry::typed_summary_text(source, request, counts);
  const bool written = upsert_node(db, telemetry::typed_node_type(source), request.tenant_id,
                                   request.period_start, request.level, attributes,
                                   request.locked_by);
  return {written, counts.total};
}

std::vector<records::MetricSummary> query_summaries(Connection& db,
                                                    records::ConsolidationLevel level,
                                                    std::string_view tenant_id,
                                                    base::Instant from, base::Instant to) {
  std::vector<records::MetricSummary> out;
  // The start bound is inclusive and the end bound exclusive, and metric_name settles the order of
  // summaries with equal starts. One row that can't be decoded fails the whole query.
  for (const std::string& text : texts_of(
           db, "query_summaries",
           "SELECT attributes FROM ruvevavuza_nodes WHERE node_type = 'tsdb_summary' AND scope = "
           "'ENVIRONMENT' AND consolidation_level = ?1 AND json_extract(attributes, "
           "'$.tenant_id') = ?2 AND json_extract(attributes, '$.period_start') >= ?3 AND "
           "json_extract(attributes, '$.period_start') <  ?4 ORDER BY json_extract(attributes, "
           "'$.period_start') ASC, json_extract(attributes, '$.metric_name') ASC",
           {std::string(codecs::level_word(level)), std::string(tenant_id),
            store::micros_text(from), store::micros_text(to)})) {
    out.push_back(metric_summary(text));
  }
  return out;
}

// A node of another type under this id counts as absent, just like a missing one.
std::optional<records::MetricSummary> get_summary(Connection& db, const std::string& node_id) {
  const std::optional<std::string> text = step("get_summary", [&] {
    Statement statement = db.prepare(
        "SELECT attributes FROM ruvevavuza_nodes WHERE node_id = ?1 AND scope = 'ENVIRONMENT' "
        "AND node_type = 'tsdb_summary'");
    statement.bind(1, node_id);
    return statement.step() ? std::optional<std::string>(statement.column_text(0))
                            : std::nullopt;
  });
  if (!text) return std::nullopt;
  // Decoding stays outside the step, after the statement is gone, so a failure is raised as the
  // decode error built by metric_summary.
  return metric_summary(*text);
}

// Deletes the summaries of one level and tenant that ended before the bound, with their edges, in
// a single transaction: either all go or none. A summary ending exactly at the bound stays.
std::uint64_t prune_summaries(Connection& db, records::ConsolidationLevel level,
                              std::string_view tenant_id, base::Instant before) {
  const std::string bound = store::micros_text(before);
  // Begins outside the try, as a failed BEGIN leaves nothing to roll back. DEFERRED takes no lock
  // until the first statement needs one.
  step("prune_summaries begin", [&] { db.execute_batch("BEGIN DEFERRED"); });
  try {
    // Every victim is known before the first delete.
    const std::vector<std::string> victims = [&] {
      // The select lives inside the lambda, so it is finished before the deletes change the table
      // it reads.
      Statement select = step("prune_summaries select prepare", [&] {
        return db.prepare(
            "SELECT node_id FROM ruvevavuza_nodes WHERE node_type = 'tsdb_summary' AND scope = "
            "'ENVIRONMENT' AND consolidation_level = ?1 AND json_extract(attributes, "
            "'$.tenant_id') = ?2 AND json_extract(attributes, '$.period_end') < ?3");
      });
      step("prune_summaries select", [&] {
        select.bind(1, codecs::level_word(level)).bind(2, tenant_id).bind(3, bound);
      });
      std::vector<std::string> ids;
      while (step("prune_summaries row", [&] { return select.step(); })) {
        ids.push_back(step("prune_summaries row", [&] { return select.column_text(0); }));
      }
      return ids;
    }();
    std::uint64_t deleted = 0;
    for (const std::string& victim : victims) {
      // Edges go first, whether the victim is their source or target, so no edge is left pointing
      // at a deleted node.
      step("prune_summaries cascade edges", [&] {
        db.prepare(
              "DELETE FROM ruvevavuza_edges WHERE scope = 'ENVIRONMENT' AND (source_node_id = ?1 "
              "OR target_node_id = ?1)")
            .bind(1, victim)
            .run();
      });
      deleted += step("prune_summaries delete node", [&] {
        db.prepare("DELETE FROM ruvevavuza_nodes WHERE node_id = ?1 AND scope = 'ENVIRONMENT'")
            .bind(1, victim)
            .run();
        // Only nodes count towards the result; the edge deletes ran earlier and don't show in this
        // change count.
        return static_cast<std::uint64_t>(db.changes());
      });
    }
    step("prune_summaries commit", [&] { db.execute_batch("COMMIT"); });
    return deleted;
  } catch (...) {
    try {
      // SQLite ends the transaction by itself on some errors, and a ROLLBACK would then fail,
      // hence the check. A failed COMMIT can leave it open, and it is undone here.
      if (db.in_transaction()) db.execute_batch("ROLLBACK");
    } catch (...) {
    }
    // Rethrows the first error; a failure of the rollback was swallowed above so that it can't
    // replace it.
    throw;
  }
}

// Like query_summaries, but for a node type the caller names and without a typed decode: each
// row's attributes come back as parsed JSON. Rows with equal starts have no fixed order.
std::vector<base::json::Value> query_summary_nodes(Connection& db, std::string_view node_type,
                                                   records::ConsolidationLevel level,
                                                   std::string_view tenant_id,
                                                   base::Instant from, base::Instant to) {
  std::vector<base::json::Value> out;
  for (const std::string& text : texts_of(
           db, "query_summary_nodes",
           "SELECT attributes FROM ruvevavuza_nodes WHERE node_type = ?1 AND scope = "
           "'ENVIRONMENT' AND consolidation_level = ?2 AND json_extract(attributes, "
           "'$.tenant_id') = ?3 AND json_extract(attributes, '$.period_start') >= ?4 AND "
           "json_extract(attributes, '$.period_start') <  ?5 ORDER BY json_extract(attributes, "
           "'$.period_start') ASC",
           {std::string(node_type), std::string(codecs::level_word(level)),
            std::string(tenant_id), store::micros_text(from), store::micros_text(to)})) {
    try {
      out.push_back(base::json::parse(text));
    } catch (const base::Error& error) {
      throw TelemetryError::backend(std::string("attributes decode: ") + error.what() +
                                    " (raw=" + text + ")");
    }
  }
  return out;
}

}  // namespace fenra::store::sqlite::typed
