// The telemetry statements on PostgreSQL: one pooled connection per statement, every caller
// value a bound parameter. A failure's message is "{context}: {server message}" (the client's
// own text when the failure did not come from the server).

#include "fenra/codecs/telemetry.hpp"

#include <string>
#include <utility>

#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "fenra/crypto/uuid.hpp"
#include "fenra/store/common/store_error.hpp"
#include "fenra/store/common/stored_instant.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/pg.hpp"
#include "fenra/store/postgres/telemetry_rows.hpp"
#include "fenra/store/postgres/visibility.hpp"
#include "fenra/store/telemetry.hpp"
#include "telemetry/telemetry_steps.hpp"
#include "telemetry/typed_summaries.hpp"

namespace fenra::store::postgres {

namespace {

using namespace store::telemetry;

using telemetry_steps::decoded;
using telemetry_steps::step;

// Reads one row of the list_metrics query by column name, so the names here must match the aliases
// in that SELECT. Each read is wrapped separately in decoded with its column name, and a read that
// throws ends the whole row, so no half-filled observation is returned.
records::MetricObservation decode_metric_row(const PgResult& r, int row) {
  records::MetricObservation out;
  out.metric_id = decoded("metric_id", [&] { return r.text(row, "metric_id"); });
  out.metric_name = decoded("metric_name", [&] { return r.text(row, "metric_name"); });
  out.tenant_id = decoded("tenant_id", [&] { return r.text(row, "tenant_id"); });
  out.value = decoded("value", [&] { return r.float64(row, "value"); });
  out.labels = decoded("labels", [&] {
    base::json::Value value = r.json(row, "labels");
    // A jsonb column keeps its members in PostgreSQL's own order, not the order of the text that
    // was inserted, so the keys are reordered before the value is handed out.
    codecs::detail::order_keys(value);
    return value;
  });
  out.observed_at = decoded("observed_at", [&] { return r.instant(row, "observed_at"); });
  out.expires_at = decoded("expires_at", [&] { return r.instant(row, "expires_at"); });
  return out;
}

// Holds no state besides the shared backend. The statements written here each take their own
// client and run alone, with no transaction around two calls, so a consolidation made of lock,
// aggregate, upsert, edge, delete and release can stop between any two of them. The results that
// guard against races (insert_lock, break_stale_lock, upsert_summary_node) therefore come from the
// affected-row count of a single statement.
class PostgresTelemetryRows final : public TelemetryRows {
 public:
  explicit PostgresTelemetryRows(std::shared_ptr<store::postgres::PostgresBackend> backend)
      : backend_(std::move(backend)) {}

  std::string_view log_target() const noexcept override {
    return "fenra_persist::telemetry::postgres";
  }

  void insert_metric(const records::MetricObservation& o, const std::string& metric_id,
                     const std::string& labels_text, base::Instant expires_at) override {
    // The client is taken outside step, so a failure to get a connection reads "pool: ..." and
    // does not carry the statement's context. The other methods here keep the same order.
    auto client = pool();
    step("record_metric", [&] {
      client->exec(
          "INSERT INTO ruvevavuza.telemetry_metrics (metric_id, metric_name, tenant_id, value, "
          "labels, observed_at, expires_at) VALUES ($1::uuid, $2, $3, $4, $5::jsonb, $6, $7)",
          {metric_id, o.metric_name, o.tenant_id, o.value, labels_text, o.observed_at, expires_at});
    });
  }

  bool batch_checks_labels_first() const noexcept override { return true; }

  // The text the single insert binds for a value.
  static std::string value_text(double value) {
    // Going through PgParam gives a batch row the same text as insert_metric binds for the same
    // double. A second formatter could round or print it differently.
    const PgParam param(value);
    return std::string(param.data(), static_cast<std::size_t>(param.length()));
  }

  // One statement over seven arrays, so the batch is stored whole or not at all.
  std::int64_t insert_metrics(const std::vector<PreparedMetric>& rows) override {
    // Column i becomes parameter $i+1. Each row appends to all seven columns, so the arrays have
    // equal length and the parallel UNNEST calls pair element k of each array into row k. Two
    // observations give seven arrays of two elements and two inserted rows. Arrays of unequal
    // length would be padded with NULLs.
    std::vector<std::string> columns[7];
    for (const PreparedMetric& row : rows) {
      const records::MetricObservation& o = *row.observation;
      // The order here must follow the INSERT column list below. Values are rendered as text
      // because they travel as text arrays; the casts in the statement, such as float8[] and
      // timestamptz[], turn them back into typed columns. A value that fails its cast fails the
      // whole batch.
      const std::string values[7] = {row.metric_id,
                                     o.metric_name,
                                     o.tenant_id,
                                     value_text(o.value),
                                     row.labels_text,
                                     base::format_rfc3339(o.observed_at),
                                     base::format_rfc3339(row.expires_at)};
      for (int i = 0; i < 7; ++i) columns[i].push_back(values[i]);
    }
    std::vector<PgParam> params;
    for (const auto& column : columns) params.push_back(store::postgres::text_array_param(column));
    auto client = pool();
    // The result is the number of rows the server inserted.
    return step("record_metrics_batch", [&] {
      return client
          ->exec(
              "INSERT INTO ruvevavuza.telemetry_metrics (metric_id, metric_name, tenant_id, "
              "value, labels, observed_at, expires_at) SELECT UNNEST($1::uuid[]), "
              "UNNEST($2::text[]), UNNEST($3::text[]), UNNEST($4::float8[]), "
              "UNNEST($5::jsonb[]), UNNEST($6::timestamptz[]), UNNEST($7::timestamptz[])",
              params)
          .affected();
    });
  }

  // Builds the WHERE clause from the filters that are present, then reads one page, newest first.
  // Paging is by position rather than by offset, so rows inserted ahead of the cursor between two
  // calls do not shift the next page.
  std::vector<records::MetricObservation> list_metrics(
      const records::MetricFilter& filter, const std::optional<records::MetricCursor>& cursor,
      std::int64_t limit) override {
    std::vector<std::string> conditions;
    std::vector<PgParam> params;
    // Stores the value and returns its placeholder, so text and parameter list cannot drift apart.
    // With a tenant, a metric name and a limit, the calls return $1, $2 and $3. A value must be
    // added exactly where its placeholder goes into the SQL.
    auto add = [&](PgParam value) {
      params.push_back(std::move(value));
      return "$" + std::to_string(params.size());
    };
    // The tenant condition is unconditional, which keeps a listing inside one tenant and also
    // means the WHERE clause is never empty.
    conditions.push_back("tenant_id = " + add(filter.tenant_id));
    if (filter.metric_name) conditions.push_back("metric_name = " + add(*filter.metric_name));
    // The lower bound is inclusive and the upper one exclusive, so two adjoining windows that
    // share a boundary do not return the same observation twice.
    if (filter.observed_after) {
      conditions.push_back("observed_at >= " + add(*filter.observed_after) + "::timestamptz");
    }
    if (filter.observed_before) {
      conditions.push_back("observed_at < " + add(*filter.observed_before) + "::timestamptz");
    }
    if (filter.labels_contains) {
      // The same rule as every backend: each requested member equals the row's member as a
      // JSON value.
      for (const auto& [key, value] : filter.labels_contains->as_object().members()) {
        // The label key is bound like any other value. Its ::text cast picks the member lookup,
        // since the -> operator also has an integer form for array positions. A row without the
        // key yields SQL NULL and is left out, while a requested JSON null matches a member stored
        // as null. An empty filter object adds no condition.
        const std::string name = add(key);
        std::string text;
        try {
          text = base::json::write_compact_sorted(value);
        } catch (const base::Error& error) {
          // Reported as internal rather than backend, because the failure happens before any
          // statement is sent.
          throw TelemetryError::internal(std::string("labels_contains serialize: ") + error.what());
        }
        conditions.push_back("labels -> " + name + "::text = " + add(text) + "::jsonb");
      }
    }
    // The row comparison follows the sort below: an earlier timestamp, or the same timestamp with
    // a smaller id. If two rows share 10:00 and the page ended on the one with the larger id, the
    // next page starts with the other. Comparing the timestamp alone would skip that row or repeat
    // the last one.
    if (cursor) {
      const std::string ts = add(cursor->last_ts) + "::timestamptz";
      conditions.push_back("(observed_at, metric_id) < (" + ts + ", " + add(cursor->last_id) +
                           "::uuid)");
    }
    std::string where;
    for (std::size_t i = 0; i < conditions.size(); ++i) {
      if (i) where += " AND ";
      where += conditions[i];
    }
    // Added last, so the limit takes the highest placeholder number whichever filters were
    // present.
    const std::string limit_ref = add(limit);
    const std::string sql =
        "SELECT metric_id::text AS metric_id, metric_name, tenant_id, value, labels, observed_at, "
        "expires_at FROM ruvevavuza.telemetry_metrics WHERE " +
        where + " ORDER BY observed_at DESC, metric_id DESC LIMIT " + limit_ref + "::bigint";
    auto client = pool();
    const PgResult result = step("list_metrics", [&] { return client->exec(sql, params); });
    std::vector<records::MetricObservation> items;
    for (int row = 0; row < result.rows(); ++row) items.push_back(decode_metric_row(result, row));
    return items;
  }

  // Takes the lock by inserting its row; an existing row makes the insert do nothing, so zero
  // affected rows means someone else holds it and the result is false. The conflict key is
  // period_start and tenant_id without period_end, so two requests with the same start but
  // different ends compete for one lock.
  bool insert_lock(const records::ConsolidationRequest& r) override {
    auto client = pool();
    return step("consolidate_period lock insert", [&] {
      return client
                 ->exec(
                     "INSERT INTO ruvevavuza.consolidation_locks (period_start, period_end, "
                     "tenant_id, locked_by, locked_at) VALUES ($1, $2, $3, $4, NOW()) ON "
                     "CONFLICT (period_start, tenant_id) DO NOTHING",
                     {r.period_start, r.period_end, r.tenant_id, r.locked_by})
                 .affected() > 0;
    });
  }

  // Takes over a lock in one UPDATE that tests its age and resets locked_at together. With 600
  // seconds, a lock taken at 12:00:00 can be taken over once the time is past 12:10:00. A second
  // worker trying at the same moment waits for the row, finds the fresh locked_at, changes nothing
  // and gets false. False also results when there is no lock row.
  bool break_stale_lock(const records::ConsolidationRequest& r, int stale_seconds) override {
    auto client = pool();
    return step("consolidate_period stale-break", [&] {
      return client
                 ->exec(
                     "UPDATE ruvevavuza.consolidation_locks SET locked_by = $1, locked_at = NOW() "
                     "WHERE period_start = $2 AND tenant_id = $3 AND locked_at < NOW() - "
                     "INTERVAL '" +
                         std::to_string(stale_seconds) + " seconds'",
                     {r.locked_by, r.period_start, r.tenant_id})
                 .affected() > 0;
    });
  }

  // Deleting a lock row that is already gone affects nothing and raises no error.
  void release_lock(const records::ConsolidationRequest& r) override {
    auto client = pool();
    step("consolidate_period lock release", [&] {
      client->exec(
          "DELETE FROM ruvevavuza.consolidation_locks WHERE period_start = $1 AND tenant_id = $2",
          {r.period_start, r.tenant_id});
    });
  }

  // Groups the raw observations of one tenant by metric over a window that includes period_start
  // and excludes period_end. Three observations whose label sets are A, A and B give a count of 3
  // and unique_labels of 2. A window without observations gives an empty vector, not a row of
  // zeros. delete_observations removes the same window, so this must run before it.
  std::vector<MetricAggregate> aggregate_observations(
      const records::ConsolidationRequest& r) override {
    auto client = pool();
    const PgResult result = step("rollup aggregate", [&] {
      return client->exec(
          "SELECT metric_name, SUM(value) AS sum_v, MIN(value) AS min_v, MAX(value) AS max_v, "
          "AVG(value) AS avg_v, COUNT(*) AS count_v, COUNT(DISTINCT labels) AS unique_labels "
          "FROM ruvevavuza.telemetry_metrics WHERE tenant_id = $1 AND observed_at >= $2 AND "
          "observed_at < $3 GROUP BY metric_name ORDER BY metric_name",
          {r.tenant_id, r.period_start, r.period_end});
    });
    std::vector<MetricAggregate> out;
    for (int row = 0; row < result.rows(); ++row) {
      MetricAggregate a;
      a.metric_name = decoded("metric_name", [&] { return result.text(row, "metric_name"); });
      a.sum = decoded("sum_v", [&] { return result.float64(row, "sum_v"); });
      a.min = decoded("min_v", [&] { return result.float64(row, "min_v"); });
      a.max = decoded("max_v", [&] { return result.float64(row, "max_v"); });
      a.avg = decoded("avg_v", [&] { return result.float64(row, "avg_v"); });
      a.count = decoded("count_v", [&] { return result.int64(row, "count_v"); });
      a.unique_labels = decoded("unique_labels", [&] { return result.int64(row, "unique_labels"); });
      out.push_back(std::move(a));
    }
    return out;
  }

  // Counts edges across the whole ENVIRONMENT scope, with no tenant condition. A relationship with
  // no edge in the window is absent rather than zero, and the pairs come in no fixed order.
  std::vector<std::pair<std::string, std::int64_t>> count_edges_by_relationship(
      base::Instant from, base::Instant to) override {
    auto client = pool();
    const PgResult result = step("count_edges_by_relationship_in_window", [&] {
      return client->exec(
          "SELECT relationship, COUNT(*)::BIGINT AS c FROM ruvevavuza.edges WHERE scope = "
          "'ENVIRONMENT' AND created_at >= $1 AND created_at < $2 GROUP BY relationship",
          {from, to});
    });
    std::vector<std::pair<std::string, std::int64_t>> out;
    out.reserve(static_cast<std::size_t>(result.rows()));
    for (int row = 0; row < result.rows(); ++row) {
      std::string relationship =
          decoded("relationship", [&] { return result.text(row, "relationship"); });
      const std::int64_t count = decoded("count", [&] { return result.int64(row, "c"); });
      out.emplace_back(std::move(relationship), count);
    }
    return out;
  }

  // The conditions must stay identical to those in aggregate_observations; a wider window here
  // would remove observations that no summary has counted. Running it again on an emptied window
  // returns 0.
  std::int64_t delete_observations(const records::ConsolidationRequest& r) override {
    auto client = pool();
    return step("rollup delete raw", [&] {
      return client
          ->exec(
              "DELETE FROM ruvevavuza.telemetry_metrics WHERE tenant_id = $1 AND observed_at >= "
              "$2 AND observed_at < $3",
              {r.tenant_id, r.period_start, r.period_end})
          .affected();
    });
  }

  std::vector<SummaryNode> summary_nodes(std::string_view tenant_id,
                                         records::ConsolidationLevel level,
                                         SummaryRead purpose) override {
    // The purpose changes only the error context; both reads run the same statement. No period is
    // filtered here, so the caller gets the tenant's summaries of that level for all periods.
    const std::string_view label = purpose == SummaryRead::kLowerTier
                                       ? "rollup aggregate higher tier"
                                       : "rollup find prior summary";
    auto client = pool();
    const PgResult result = step(label, [&] {
      return client->exec(
          "SELECT node_id, attributes FROM ruvevavuza.nodes WHERE node_type = 'tsdb_summary' AND "
          "scope = 'ENVIRONMENT' AND consolidation_level = $1 AND attributes ->> 'tenant_id' = $2",
          {std::string(codecs::level_word(level)), tenant_id});
    });
    std::vector<SummaryNode> out;
    for (int row = 0; row < result.rows(); ++row) {
      SummaryNode node;
      base::json::Value attributes;
      step(label, [&] {
        node.node_id = result.text(row, "node_id");
        attributes = result.json(row, "attributes");
      });
      // A node whose attributes do not decode fails the whole read instead of being skipped, so a
      // caller does not build on a partial list.
      try {
        node.summary = codecs::read_metric_summary_value(attributes);
      } catch (const base::Error& error) {
        throw TelemetryError::backend(std::string("MetricSummary decode: ") + error.what());
      }
      out.push_back(std::move(node));
    }
    return out;
  }

  std::int32_t node_version(const std::string& node_id) override {
    auto client = pool();
    const PgResult result = step("rollup read current node version", [&] {
      return client->exec(
          "SELECT version FROM ruvevavuza.nodes WHERE node_id = $1 AND scope = 'ENVIRONMENT'",
          {node_id});
    });
    // Zero stands for "no such node". It cannot be confused with a node created by
    // upsert_summary_node, since those start at version 1.
    if (result.rows() == 0) return 0;
    return step("rollup read current node version", [&] { return result.int32(0, "version"); });
  }

  // Writes only if the node is unchanged since node_version read it. An absent node is inserted at
  // version 1, whatever read_version says. An existing one is updated only while its version
  // equals read_version: two workers that both read 3 race, the first stores version 4 and gets
  // true, the second matches no row and gets false. A worker that read 0 also gets false if
  // another has created the node meanwhile. On false, the attributes were not stored.
  bool upsert_summary_node(const std::string& node_id, const std::string& attributes,
                           records::ConsolidationLevel level, const std::string& updated_by,
                           std::int32_t read_version) override {
    auto client = pool();
    return step("rollup upsert summary node", [&] {
      return client
                 ->exec(
                     "INSERT INTO ruvevavuza.nodes (node_id, scope, node_type, attributes, "
                     "version, updated_by, updated_at, persist_row_hash, consolidation_level) "
                     "VALUES ($1, 'ENVIRONMENT', 'tsdb_summary', $2::jsonb, 1, $3, NOW(), "
                     "'tsdb_summary_v0.8.2', $4) ON CONFLICT (node_id, scope) DO UPDATE SET "
                     "attributes = EXCLUDED.attributes, version = ruvevavuza.nodes.version + 1, "
                     "updated_by = EXCLUDED.updated_by, updated_at = NOW(), consolidation_level "
                     "= EXCLUDED.consolidation_level WHERE ruvevavuza.nodes.version = $5",
                     {node_id, attributes, updated_by, std::string(codecs::level_word(level)),
                      static_cast<int>(read_version)})
                 .affected() > 0;
    });
  }

  // Links two summary nodes unless such an edge already exists, and returns whether one was added,
  // so repeating a finished rollup does not add a second edge. The edge_id is random for each call
  // and cannot reveal a repeat; the NOT EXISTS test on source, target, scope and relationship
  // does.
  bool insert_temporal_next(const std::string& source, const std::string& target,
                            const records::MetricSummary& summary) override {
    base::json::Object members;
    members.push_back("metric_name", base::json::Value(summary.metric_name));
    members.push_back("tenant_id", base::json::Value(summary.tenant_id));
    members.push_back("period_start",
                      base::json::Value(store::stored_instant_text(summary.period_start)));
    const std::string attributes = base::json::write_compact(base::json::Value(std::move(members)));
    auto client = pool();
    return step("rollup write TEMPORAL_NEXT edge", [&] {
      return client
                 ->exec(
                     "INSERT INTO ruvevavuza.edges (edge_id, source_node_id, target_node_id, "
                     "scope, relationship, weight, attributes) SELECT $1::uuid, $2, $3, "
                     "'ENVIRONMENT', 'TEMPORAL_NEXT', NULL, $4::jsonb WHERE NOT EXISTS (SELECT 1 "
                     "FROM ruvevavuza.edges WHERE source_node_id = $2 AND target_node_id = $3 AND "
                     "scope = 'ENVIRONMENT' AND relationship = 'TEMPORAL_NEXT')",
                     {crypto::random_uuid_v4(), source, target, attributes})
                 .affected() > 0;
    });
  }

  std::string stale_lock_warning(int threshold_seconds) const override {
    return "consolidate_period: broke stale lock (>" + std::to_string(threshold_seconds) +
           "s); prior worker may have crashed";
  }

  // This and the four methods after it pass the backend itself rather than a client from pool(),
  // so taking connections and reporting failures is up to the typed functions.
  TypedWrite consolidate_typed(TypedSource source,
                               const records::ConsolidationRequest& request) override {
    return typed::consolidate(*backend_, source, request);
  }
  std::vector<records::MetricSummary> query_summaries(records::ConsolidationLevel level,
                                                      std::string_view tenant_id,
                                                      base::Instant from,
                                                      base::Instant to) override {
    return typed::query_summaries(*backend_, level, tenant_id, from, to);
  }
  std::optional<records::MetricSummary> get_summary(const std::string& node_id) override {
    return typed::get_summary(*backend_, node_id);
  }
  std::uint64_t prune_summaries(records::ConsolidationLevel level, std::string_view tenant_id,
                                base::Instant before) override {
    return typed::prune_summaries(*backend_, level, tenant_id, before);
  }
  std::vector<base::json::Value> query_summary_nodes(std::string_view node_type,
                                                     records::ConsolidationLevel level,
                                                     std::string_view tenant_id,
                                                     base::Instant from,
                                                     base::Instant to) override {
    return typed::query_summary_nodes(*backend_, node_type, level, tenant_id, from, to);
  }

 private:
  // Turns a failure to get a connection into the TelemetryError that callers of this class handle,
  // with "pool: " in front to tell it from a failed statement.
  store::postgres::PgPool::Client pool() {
    try {
      return backend_->client();
    } catch (const base::Error& error) {
      throw TelemetryError::backend(std::string("pool: ") + error.what());
    }
  }

  // Shared ownership keeps the backend alive as long as this object, which the typed functions
  // rely on when they borrow it by reference.
  std::shared_ptr<store::postgres::PostgresBackend> backend_;
};

}  // namespace

bool upsert_tsdb_summary_node(PostgresBackend& backend, std::string_view node_type,
                              std::string_view tenant_id, base::Instant period_start,
                              records::ConsolidationLevel level,
                              const base::json::Value& attributes, std::string_view updated_by) {
  // The lambda lets the client be initialised inside a try block and still live for the rest of
  // the function. It repeats the error mapping of the class's private pool(), which a free
  // function cannot call.
  PgPool::Client client = [&] {
    try {
      return backend.client();
    } catch (const base::Error& error) {
      throw telemetry::TelemetryError::backend(std::string("pool: ") + error.what());
    }
  }();
  return typed::upsert_node(*client, node_type, tenant_id, period_start, level,
                            base::json::write_compact(attributes), updated_by);
}

// The class sits in an unnamed namespace, so other source files obtain it through this function
// and see only the TelemetryRows interface. The caller's share of the backend is moved into the
// new object.
std::unique_ptr<telemetry::TelemetryRows> make_telemetry_rows(
    std::shared_ptr<PostgresBackend> backend) {
  return std::make_unique<PostgresTelemetryRows>(std::move(backend));
}

}  // namespace fenra::store::postgres
