// The telemetry statements on SQLite. Every call runs on the writer connection under its mutex
// from the preparation of its statement through its last row. Instants are stored and bound as
// six-digit UTC text ("…T…:SS.ffffffZ"), so text order is time order for every bound and cursor.

#include "fenra/codecs/telemetry.hpp"

#include <string>
#include <utility>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/crypto/uuid.hpp"
#include "fenra/store/common/audit/audit_rows.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/telemetry_rows.hpp"
#include "fenra/store/telemetry.hpp"
#include "telemetry/telemetry_steps.hpp"
#include "telemetry/typed_summaries.hpp"

namespace fenra::store::sqlite {

namespace {

using namespace store::telemetry;

using telemetry_steps::step;

// Lock periods go through this too. insert_lock, break_stale_lock and release_lock find their row
// by comparing period_start as text, so all three must produce the same text for the same instant.
std::string stamp(base::Instant instant) { return store::micros_text(instant); }

// Turns a stored instant back into a value. A text that cannot be parsed becomes a backend error
// quoting the raw column text, so the offending row can be searched for.
base::Instant read_instant(const std::string& text) {
  try {
    return store::parse_datetime_column(text);
  } catch (const base::Error& error) {
    throw TelemetryError::backend("datetime parse: " + std::string(error.what()) + " (raw=" + text +
                                  ")");
  }
}

// Decodes one row of the SELECT in list_metrics. The indexes 0 to 6 follow that column list, so a
// column added or moved there must be changed here too.
records::MetricObservation decode_metric_row(const Statement& row) {
  records::MetricObservation out;
  // Wraps each column read so that a failure names the column. These errors are already
  // TelemetryError when they leave, which is why list_metrics calls the decoder outside its own
  // step wrapper.
  auto column = [&](std::string_view name, int index, auto&& read) {
    try {
      return read(index);
    } catch (const SqliteError& error) {
      throw TelemetryError::backend("decode " + std::string(name) + ": " + error.what());
    }
  };
  // The stored texts first (labels parsed at once), then the other columns, then the instants.
  const std::string labels = column("labels", 4, [&](int i) { return row.column_text(i); });
  // The order of reads decides which error surfaces when a row has several bad columns. Broken
  // labels JSON is reported before a bad value or an unreadable instant.
  try {
    out.labels = base::json::parse(labels);
  } catch (const base::Error& error) {
    throw TelemetryError::backend(std::string("labels JSON decode: ") + error.what());
  }
  const std::string observed_at =
      column("observed_at", 5, [&](int i) { return row.column_text(i); });
  const std::string expires_at = column("expires_at", 6, [&](int i) { return row.column_text(i); });
  out.metric_id = column("metric_id", 0, [&](int i) { return row.column_text(i); });
  out.metric_name = column("metric_name", 1, [&](int i) { return row.column_text(i); });
  out.tenant_id = column("tenant_id", 2, [&](int i) { return row.column_text(i); });
  out.value = column("value", 3, [&](int i) { return row.column_double(i); });
  out.observed_at = read_instant(observed_at);
  out.expires_at = read_instant(expires_at);
  return out;
}

// Implements the telemetry row operations, each call as one writer task of its own, so nothing
// here ties two calls together. State that must survive between calls lives in the tables or is
// carried by the caller. The lock row is taken, taken over and removed by three separate methods,
// and the version from node_version is handed back to upsert_summary_node, which refuses the write
// if the row has moved on.
class SqliteTelemetryRows final : public TelemetryRows {
 public:
  explicit SqliteTelemetryRows(std::shared_ptr<store::sqlite::SqliteBackend> backend)
      : backend_(std::move(backend)) {}

  std::string_view log_target() const noexcept override {
    return "fenra_persist::telemetry::sqlite";
  }

  // The id, labels text and expiry come from the arguments. The observation's own metric_id,
  // labels and expires_at are not read, so the caller must have settled them beforehand.
  void insert_metric(const records::MetricObservation& o, const std::string& metric_id,
                     const std::string& labels_text, base::Instant expires_at) override {
    backend_->run_writer_task([&](Connection& db) {
      step("record_metric", [&] {
        db.prepare(
              "INSERT INTO ruvevavuza_telemetry_metrics (metric_id, metric_name, tenant_id, "
              "value, labels, observed_at, expires_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)")
            .bind(1, metric_id)
            .bind(2, o.metric_name)
            .bind(3, o.tenant_id)
            .bind(4, o.value)
            .bind(5, labels_text)
            .bind(6, stamp(o.observed_at))
            .bind(7, stamp(expires_at))
            .run();
      });
    });
  }

  bool batch_checks_labels_first() const noexcept override { return false; }

  // Writes all rows in one transaction, so a failure on any row leaves none of the batch stored.
  // The result is the number of rows given, and an empty batch commits nothing and returns 0.
  std::int64_t insert_metrics(const std::vector<PreparedMetric>& rows) override {
    return backend_->run_writer_task([&](Connection& db) {
      // Begins outside the try block, because when BEGIN itself fails there is no transaction of
      // ours to roll back. IMMEDIATE takes SQLite's write lock at once instead of at the first
      // insert.
      step("record_metrics_batch begin", [&] { db.execute_batch("BEGIN IMMEDIATE"); });
      try {
        // One statement serves the whole batch. It is declared inside the try block, so on an
        // error it is destroyed before the handler runs ROLLBACK.
        Statement insert = step("record_metrics_batch prepare", [&] {
          return db.prepare_uncached(
              "INSERT INTO ruvevavuza_telemetry_metrics (metric_id, metric_name, tenant_id, "
              "value, labels, observed_at, expires_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
        });
        for (const PreparedMetric& row : rows) {
          const records::MetricObservation& o = *row.observation;
          step("record_metrics_batch insert", [&] {
            // SQLite rejects new bindings on a statement that has been stepped and not reset, so
            // the reset has to come before the binds of each row.
            insert.reset();
            insert.bind(1, row.metric_id)
                .bind(2, o.metric_name)
                .bind(3, o.tenant_id)
                .bind(4, o.value)
                .bind(5, row.labels_text)
                .bind(6, stamp(o.observed_at))
                .bind(7, stamp(row.expires_at))
                .run();
          });
        }
        step("record_metrics_batch commit", [&] { db.execute_batch("COMMIT"); });
      } catch (...) {
        try {
          // SQLite ends the transaction by itself on some errors, such as a full disk, and a
          // ROLLBACK would then fail. The check skips it in that case, and a COMMIT that failed
          // but left the transaction open is still undone here.
          if (db.in_transaction()) db.execute_batch("ROLLBACK");
        } catch (...) {
        }
        // Rethrows the error that stopped the batch. A failure of the ROLLBACK is swallowed by the
        // inner handler so that it cannot replace the real cause.
        throw;
      }
      return static_cast<std::int64_t>(rows.size());
    });
  }

  // Builds the WHERE clause from whichever filters are set, then returns one page, newest first.
  // Filter values travel only as bound parameters, and the SQL text holds just fixed fragments and
  // placeholder numbers.
  std::vector<records::MetricObservation> list_metrics(
      const records::MetricFilter& filter, const std::optional<records::MetricCursor>& cursor,
      std::int64_t limit) override {
    std::vector<std::string> conditions;
    std::vector<std::string> params;
    // Stores a value and returns its placeholder, numbered from 1 in the order of calls. The third
    // value added yields "?3", which the bind loop below fills from params[2]. The returned text
    // may be used several times in a condition while the value is bound once.
    auto add = [&](std::string text) {
      params.push_back(std::move(text));
      return "?" + std::to_string(params.size());
    };
    // The tenant condition is unconditional, so the WHERE clause is never empty and a page never
    // mixes tenants.
    conditions.push_back("tenant_id = " + add(filter.tenant_id));
    if (filter.metric_name) conditions.push_back("metric_name = " + add(*filter.metric_name));
    if (filter.observed_after) {
      conditions.push_back("observed_at >= " + add(stamp(*filter.observed_after)));
    }
    // The upper bound is exclusive and the lower one inclusive, so adjoining windows such as 10:00
    // to 11:00 and 11:00 to 12:00 return a row stamped exactly 11:00 once, in the later window.
    if (filter.observed_before) {
      conditions.push_back("observed_at < " + add(stamp(*filter.observed_before)));
    }
    // An empty object adds no condition. A row lacking a requested member is left out, because its
    // comparison yields NULL, while a stored JSON null does match a requested null.
    if (filter.labels_contains) {
      // One condition per requested member, in key order: the row's value at the member equals
      // the requested one as a JSON value (numbers by value, everything else by its compact
      // text, which both sides write with members in key order).
      for (const auto& [key, value] : filter.labels_contains->as_object().members()) {
        const std::string path = add("$." + key);
        std::string text;
        try {
          text = base::json::write_compact_sorted(value);
        } catch (const base::Error& error) {
          throw TelemetryError::internal(std::string("labels_contains serialize: ") + error.what());
        }
        const std::string wanted = add(std::move(text));
        // The row's type is tested as well as its value because json_extract turns JSON true into
        // 1, so a stored true would otherwise match a requested 1. With the test, a requested 1
        // matches a stored 1 or 1.0 but neither true nor "1".
        conditions.push_back("(CASE WHEN json_type(" + wanted +
                             ") IN ('integer', 'real') THEN json_type(labels, " + path +
                             ") IN ('integer', 'real') AND json_extract(labels, " + path +
                             ") = json_extract(" + wanted + ", '$') ELSE labels -> " + path +
                             " = json(" + wanted + ") END)");
      }
    }
    // Continues after the last row of the previous page. The pair must be compared in the same
    // column order as ORDER BY: if the page ended at time T with id "m5", the next one may still
    // hold "m4" at T but not "m6". Comparing the time alone would drop or repeat rows that share
    // an instant.
    if (cursor) {
      const std::string ts = add(stamp(cursor->last_ts));
      conditions.push_back("(observed_at, metric_id) < (" + ts + ", " + add(cursor->last_id) + ")");
    }
    std::string where;
    for (std::size_t i = 0; i < conditions.size(); ++i) {
      if (i) where += " AND ";
      where += conditions[i];
    }
    // The limit takes the placeholder after the last filter value: with four values it is ?5. It
    // is bound separately as an integer because params holds only text. SQLite treats a negative
    // LIMIT as no limit.
    const std::string sql =
        "SELECT metric_id, metric_name, tenant_id, value, labels, observed_at, expires_at FROM "
        "ruvevavuza_telemetry_metrics WHERE " +
        where + " ORDER BY observed_at DESC, metric_id DESC LIMIT ?" +
        std::to_string(params.size() + 1);
    return backend_->run_writer_task([&](Connection& db) {
      auto statement = step("list_metrics prepare", [&] { return db.prepare(sql); });
      step("list_metrics query", [&] {
        for (std::size_t i = 0; i < params.size(); ++i) {
          statement.bind(static_cast<int>(i + 1), params[i]);
        }
        statement.bind(static_cast<int>(params.size() + 1), limit);
      });
      std::vector<records::MetricObservation> items;
      // Rows are fetched lazily, so SQLite can still fail partway through. The error then leaves
      // the function and the rows read so far are discarded.
      while (step("list_metrics row", [&] { return statement.step(); })) {
        items.push_back(decode_metric_row(statement));
      }
      return items;
    });
  }

  // Tries to take the lock for a period and tenant, and returns true only if this call inserted
  // the row. The conflict key is period_start and tenant_id, so a request with the same start but
  // another period_end also finds the lock held.
  bool insert_lock(const records::ConsolidationRequest& r) override {
    return backend_->run_writer_task([&](Connection& db) {
      return step("consolidate_period lock insert", [&] {
        db.prepare(
              "INSERT INTO ruvevavuza_consolidation_locks (period_start, period_end, tenant_id, "
              "locked_by, locked_at) VALUES (?1, ?2, ?3, ?4, strftime('%Y-%m-%d %H:%M:%f', "
              "'now')) ON CONFLICT (period_start, tenant_id) DO NOTHING")
            .bind(1, stamp(r.period_start))
            .bind(2, stamp(r.period_end))
            .bind(3, r.tenant_id)
            .bind(4, r.locked_by)
            .run();
        // A conflict is not an error under DO NOTHING. It shows only as a change count of 0, which
        // makes this the sole sign of a lost race.
        return db.changes() > 0;
      });
    });
  }

  // Takes over a lock older than stale_seconds in a single UPDATE and returns whether it did. The
  // takeover also renews locked_at, so of two callers that find the same stale lock, the second
  // one no longer matches and gets false.
  bool break_stale_lock(const records::ConsolidationRequest& r, int stale_seconds) override {
    // locked_at is written by SQLite's clock with a space between date and time, the form
    // datetime() returns, so the two compare as text. With 300 seconds at 12:10:00 the bound is
    // 12:05:00: a lock from 12:04:59.900 is taken over, while one from 12:05:00.000 is not, since
    // the longer text sorts after its prefix. Using stamp() for either side would break this
    // comparison.
    const std::string sql =
        "UPDATE ruvevavuza_consolidation_locks SET locked_by = ?1, locked_at = "
        "strftime('%Y-%m-%d %H:%M:%f', 'now') WHERE period_start = ?2 AND tenant_id = ?3 AND "
        "locked_at < datetime('now', '-" +
        std::to_string(stale_seconds) + " seconds')";
    return backend_->run_writer_task([&](Connection& db) {
      return step("consolidate_period stale-break", [&] {
        db.prepare(sql)
            .bind(1, r.locked_by)
            .bind(2, stamp(r.period_start))
            .bind(3, r.tenant_id)
            .run();
        return db.changes() > 0;
      });
    });
  }

  // Removes the lock row so that insert_lock can succeed for this period again. If the row is
  // already gone, the DELETE touches nothing and that is not an error.
  void release_lock(const records::ConsolidationRequest& r) override {
    backend_->run_writer_task([&](Connection& db) {
      step("consolidate_period lock release", [&] {
        db.prepare(
              "DELETE FROM ruvevavuza_consolidation_locks WHERE period_start = ?1 AND tenant_id "
              "= ?2")
            .bind(1, stamp(r.period_start))
            .bind(2, r.tenant_id)
            .run();
      });
    });
  }

  // Computes one aggregate per metric name over the tenant's raw rows in the window. Values 2, 4
  // and 9 give sum 15, minimum 2, maximum 9, average 5 and count 3. A window without rows gives an
  // empty vector, not zeros.
  std::vector<MetricAggregate> aggregate_observations(
      const records::ConsolidationRequest& r) override {
    return backend_->run_writer_task([&](Connection& db) {
      auto statement = step("rollup aggregate prepare", [&] {
        // The tenant and window test is the same as in delete_observations and the two must change
        // together, or rows would be deleted uncounted or counted and kept. Distinct labels are
        // compared by stored text, so equal label sets count once only if they were written
        // identically.
        return db.prepare(
            "SELECT metric_name, SUM(value), MIN(value), MAX(value), AVG(value), COUNT(*), "
            "COUNT(DISTINCT labels) FROM ruvevavuza_telemetry_metrics WHERE tenant_id = ?1 AND "
            "observed_at >= ?2 AND observed_at < ?3 GROUP BY metric_name ORDER BY metric_name");
      });
      step("rollup aggregate query", [&] {
        statement.bind(1, r.tenant_id).bind(2, stamp(r.period_start)).bind(3, stamp(r.period_end));
      });
      std::vector<MetricAggregate> out;
      step("rollup aggregate collect", [&] {
        while (statement.step()) {
          // The values are placed by position, so the SELECT order and the member order of
          // MetricAggregate must agree. Most of them are doubles, and a swap between those would
          // still compile.
          out.push_back({statement.column_text(0), statement.column_double(1),
                         statement.column_double(2), statement.column_double(3),
                         statement.column_double(4), statement.column_int64(5),
                         statement.column_int64(6)});
        }
      });
      return out;
    });
  }

  // datetime() brings both sides to whole-second UTC text, whatever form the row's stamp takes;
  // a stamp it cannot read is never counted.
  std::vector<std::pair<std::string, std::int64_t>> count_edges_by_relationship(
      base::Instant from, base::Instant to) override {
    return backend_->run_writer_task([&](Connection& db) {
      // Fractions are cut off, not rounded: with an upper bound of 11:00:00, an edge made at
      // 10:59:59.900 counts and one at 11:00:00.400 does not. There is no ORDER BY, so callers
      // cannot rely on the order of the relationships.
      auto statement = step("count_edges_by_relationship_in_window prepare", [&] {
        return db.prepare(
            "SELECT relationship, COUNT(*) FROM ruvevavuza_edges WHERE scope = 'ENVIRONMENT' "
            "AND datetime(created_at) >= datetime(?1) AND datetime(created_at) <  datetime(?2) "
            "GROUP BY relationship");
      });
      step("count_edges_by_relationship_in_window query",
           [&] { statement.bind(1, stamp(from)).bind(2, stamp(to)); });
      std::vector<std::pair<std::string, std::int64_t>> out;
      step("count_edges_by_relationship_in_window row", [&] {
        while (statement.step()) out.emplace_back(statement.column_text(0), statement.column_int64(1));
      });
      return out;
    });
  }

  // Deletes the raw rows of the tenant's window and returns how many went. The choice rests on
  // observed_at alone, and expires_at plays no part.
  std::int64_t delete_observations(const records::ConsolidationRequest& r) override {
    return backend_->run_writer_task([&](Connection& db) {
      return step("rollup delete raw", [&] {
        db.prepare(
              "DELETE FROM ruvevavuza_telemetry_metrics WHERE tenant_id = ?1 AND observed_at >= "
              "?2 AND observed_at < ?3")
            .bind(1, r.tenant_id)
            .bind(2, stamp(r.period_start))
            .bind(3, stamp(r.period_end))
            .run();
        return static_cast<std::int64_t>(db.changes());
      });
    });
  }

  // Returns every summary node of a tenant at one level, in no set order and without looking at
  // the period, so narrowing to a period is left to the caller. The purpose changes only the
  // wording of errors, not the query.
  std::vector<SummaryNode> summary_nodes(std::string_view tenant_id,
                                         records::ConsolidationLevel level,
                                         SummaryRead purpose) override {
    const bool lower = purpose == SummaryRead::kLowerTier;
    // For the lower tier read the phase becomes part of the message, as in "rollup higher tier
    // collect". For the other purpose the phase is ignored and all steps share one text.
    const auto label = [&](std::string_view phase) {
      return lower ? "rollup higher tier " + std::string(phase)
                   : std::string("rollup find prior summary");
    };
    return backend_->run_writer_task([&](Connection& db) {
      std::vector<SummaryNode> out;
      auto statement = step(label("prepare"), [&] {
        // The tenant is matched inside the attributes JSON, so a node whose attributes lack
        // tenant_id is never returned.
        return db.prepare(
            "SELECT node_id, attributes FROM ruvevavuza_nodes WHERE node_type = 'tsdb_summary' "
            "AND scope = 'ENVIRONMENT' AND consolidation_level = ?1 AND "
            "json_extract(attributes, '$.tenant_id') = ?2");
      });
      step(label("query"), [&] { statement.bind(1, codecs::level_word(level)).bind(2, tenant_id); });
      while (step(label("collect"), [&] { return statement.step(); })) {
        SummaryNode node;
        std::string attributes;
        step(label("collect"), [&] {
          node.node_id = statement.column_text(0);
          attributes = statement.column_text(1);
        });
        // One node that does not decode fails the whole read instead of being skipped, so the
        // caller never works from a partial list without knowing it.
        try {
          node.summary = codecs::read_metric_summary_text(attributes);
        } catch (const base::Error& error) {
          throw TelemetryError::backend(std::string("MetricSummary decode: ") + error.what());
        }
        out.push_back(std::move(node));
      }
      return out;
    });
  }

  // Returns 0 when the node does not exist. New nodes are inserted with version 1, so 0 cannot be
  // mistaken for a freshly written one.
  std::int32_t node_version(const std::string& node_id) override {
    return backend_->run_writer_task([&](Connection& db) {
      return step("rollup read summary version", [&] {
        auto s = db.prepare(
            "SELECT version FROM ruvevavuza_nodes WHERE node_id = ?1 AND scope = 'ENVIRONMENT'");
        s.bind(1, node_id);
        return s.step() ? static_cast<std::int32_t>(s.column_int64(0)) : 0;
      });
    });
  }

  // Inserts the summary node or replaces it only if its version is still read_version, and returns
  // whether a row was written. If 3 was read and 3 is stored, the row becomes version 4. If
  // another writer has made it 4, nothing changes and the result is false. A caller that read 0
  // and lost the race to insert also gets false, since the stored version is then 1.
  bool upsert_summary_node(const std::string& node_id, const std::string& attributes,
                           records::ConsolidationLevel level, const std::string& updated_by,
                           std::int32_t read_version) override {
    const std::string now = stamp(base::Instant::now());
    return backend_->run_writer_task([&](Connection& db) {
      return step("rollup upsert summary node", [&] {
        // The version test applies only on conflict, so an absent node is inserted at version 1
        // whatever read_version says. ?4 fills both timestamps on insert, while an update leaves
        // created_at out and so keeps the original.
        db.prepare(
              "INSERT INTO ruvevavuza_nodes (node_id, scope, node_type, attributes, version, "
              "updated_by, updated_at, created_at, persist_row_hash, consolidation_level) VALUES "
              "(?1, 'ENVIRONMENT', 'tsdb_summary', ?2, 1, ?3, ?4, ?4, 'tsdb_summary_v0.8.2', ?5) "
              "ON CONFLICT (node_id, scope) DO UPDATE SET attributes = excluded.attributes, "
              "version = ruvevavuza_nodes.version + 1, updated_by = excluded.updated_by, "
              "updated_at = excluded.updated_at, consolidation_level = "
              "excluded.consolidation_level WHERE ruvevavuza_nodes.version = ?6")
            .bind(1, node_id)
            .bind(2, attributes)
            .bind(3, updated_by)
            .bind(4, now)
            .bind(5, codecs::level_word(level))
            .bind(6, static_cast<std::int64_t>(read_version))
            .run();
        return db.changes() > 0;
      });
    });
  }

  // Links two summary nodes with a TEMPORAL_NEXT edge unless that edge already exists, and returns
  // whether it was added. Repeating the call for the same pair is harmless and returns false.
  bool insert_temporal_next(const std::string& source, const std::string& target,
                            const records::MetricSummary& summary) override {
    // The id is drawn before the existence check and simply goes unused when the edge is already
    // there.
    const std::string edge_id = crypto::random_uuid_v4();
    const std::string now = stamp(base::Instant::now());
    base::json::Object members;
    members.push_back("metric_name", base::json::Value(summary.metric_name));
    members.push_back("period_start", base::json::Value(stamp(summary.period_start)));
    members.push_back("tenant_id", base::json::Value(summary.tenant_id));
    const std::string attributes =
        base::json::write_compact_sorted(base::json::Value(std::move(members)));
    return backend_->run_writer_task([&](Connection& db) {
      return step("rollup write TEMPORAL_NEXT", [&] {
        // Check and insert form one statement, so no other write can fall between them. Direction
        // matters: an edge from target to source does not count as a duplicate.
        db.prepare(
              "INSERT INTO ruvevavuza_edges (edge_id, source_node_id, target_node_id, scope, "
              "relationship, weight, attributes, created_at) SELECT ?1, ?2, ?3, 'ENVIRONMENT', "
              "'TEMPORAL_NEXT', NULL, ?4, ?5 WHERE NOT EXISTS (SELECT 1 FROM ruvevavuza_edges "
              "WHERE source_node_id = ?2 AND target_node_id = ?3 AND scope = 'ENVIRONMENT' AND "
              "relationship = 'TEMPORAL_NEXT')")
            .bind(1, edge_id)
            .bind(2, source)
            .bind(3, target)
            .bind(4, attributes)
            .bind(5, now)
            .run();
        return db.changes() > 0;
      });
    });
  }

  // Only builds the text; with a threshold of 300 it ends in "broke stale lock (>300s)". The
  // threshold should be the one passed to break_stale_lock, or the message misstates the limit.
  std::string stale_lock_warning(int threshold_seconds) const override {
    return "consolidate_period (sqlite): broke stale lock (>" + std::to_string(threshold_seconds) +
           "s)";
  }

  // This and the methods below hand the task's own connection to the typed functions, so each of
  // those runs entirely within a single writer task.
  TypedWrite consolidate_typed(TypedSource source,
                               const records::ConsolidationRequest& request) override {
    return backend_->run_writer_task(
        [&](Connection& db) { return typed::consolidate(db, source, request); });
  }
  std::vector<records::MetricSummary> query_summaries(records::ConsolidationLevel level,
                                                      std::string_view tenant_id,
                                                      base::Instant from,
                                                      base::Instant to) override {
    return backend_->run_writer_task(
        [&](Connection& db) { return typed::query_summaries(db, level, tenant_id, from, to); });
  }
  std::optional<records::MetricSummary> get_summary(const std::string& node_id) override {
    return backend_->run_writer_task(
        [&](Connection& db) { return typed::get_summary(db, node_id); });
  }
  std::uint64_t prune_summaries(records::ConsolidationLevel level, std::string_view tenant_id,
                                base::Instant before) override {
    return backend_->run_writer_task(
        [&](Connection& db) { return typed::prune_summaries(db, level, tenant_id, before); });
  }
  std::vector<base::json::Value> query_summary_nodes(std::string_view node_type,
                                                     records::ConsolidationLevel level,
                                                     std::string_view tenant_id,
                                                     base::Instant from,
                                                     base::Instant to) override {
    return backend_->run_writer_task([&](Connection& db) {
      return typed::query_summary_nodes(db, node_type, level, tenant_id, from, to);
    });
  }

 private:
  // Shared ownership keeps the backend alive for as long as this object exists. It must not be
  // null, since the database calls dereference it without a check.
  std::shared_ptr<store::sqlite::SqliteBackend> backend_;
};

}  // namespace

// Hands the caller sole ownership of the rows object, which in turn holds its share of the
// backend.
std::unique_ptr<telemetry::TelemetryRows> make_telemetry_rows(
    std::shared_ptr<SqliteBackend> backend) {
  return std::make_unique<SqliteTelemetryRows>(std::move(backend));
}

}  // namespace fenra::store::sqlite
