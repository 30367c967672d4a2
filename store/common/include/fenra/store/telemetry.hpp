#pragma once

// The telemetry rows: the statements a backend (SQLite or PostgreSQL) runs for the telemetry
// store, which records metric observations, lists them newest first with a keyset cursor and
// rolls them up per period window into one summary node per metric of the graph memory, under a
// per-(period start, tenant) lock. The rules over these rows (checks, their order, the rollup's
// arithmetic, node ids, the lock's life) are the engine's (fenra/engine/telemetry/
// telemetry_store.hpp); TelemetryError is the one failure of both.
//
// Threads: safe from any thread; every call blocks on its backend and keeps nothing.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/base/error.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/records/telemetry.hpp"

namespace fenra::store::telemetry {

class TelemetryError : public base::Error {
 public:
  enum class Kind : std::uint8_t {
    InvalidArgument,
    LockContention,
    Backend,
    NotImplemented,
    Internal
  };
  TelemetryError(Kind kind, std::string message);
  static TelemetryError invalid_argument(std::string m) {
    return {Kind::InvalidArgument, std::move(m)};
  }
  static TelemetryError backend(std::string m) { return {Kind::Backend, std::move(m)}; }
  static TelemetryError internal(std::string m) { return {Kind::Internal, std::move(m)}; }
  Kind kind() const noexcept { return kind_; }
  // "telemetry_invalid_argument", ..., "telemetry_internal".
  std::string_view code() const noexcept;

 private:
  Kind kind_;
};

// Per metric of a window: the aggregates of its source rows.
struct MetricAggregate {
  std::string metric_name;
  double sum = 0;
  double min = 0;
  double max = 0;
  double avg = 0;
  std::int64_t count = 0;
  std::int64_t unique_labels = 0;
};

// One stored summary node: its id and the summary it holds.
struct SummaryNode {
  std::string node_id;
  records::MetricSummary summary;
};

// One observation of a batch as it is inserted: its id (given and canonical, or drawn), its
// labels' compact text and its expiry.
struct PreparedMetric {
  const records::MetricObservation* observation = nullptr;
  std::string metric_id;
  std::string labels_text;
  base::Instant expires_at;
};

enum class SummaryRead : std::uint8_t { kLowerTier, kPriorSummary };

// The source records of a typed period summary, one node type each.
enum class TypedSource : std::uint8_t { kTasks, kTraces, kAudit, kConversations };

// The node type a source's summaries are written under: "task_summary", "trace_summary",
// "audit_summary", "conversation_summary".
std::string_view typed_node_type(TypedSource source) noexcept;

// What the source statements of one typed consolidation counted. The histogram (tasks by
// status, traces and audit entries by action type) in the order the database returned it.
struct TypedCounts {
  std::vector<std::pair<std::string, std::int64_t>> histogram;
  std::int64_t total = 0;
  double mean_thought_depth = 0;   // tasks
  std::int64_t unique_actors = 0;  // audit entries, conversations
};

// The summary object of a typed consolidation as compact JSON text, members in their declared
// order: tenant_id, period_start, period_end (cut to whole microseconds), the source's counts,
// then consolidation_level.
std::string typed_summary_text(TypedSource source, const records::ConsolidationRequest& request,
                               const TypedCounts& counts);

// "tsdb:{node_type}:{tenant_id}:{period start, RFC 3339 with +00:00}": no level, so the summaries
// of every level of one window share it.
std::string typed_summary_node_id(std::string_view node_type, std::string_view tenant_id,
                                  base::Instant period_start);

struct TypedWrite {
  bool summary_written = false;
  std::int64_t source_rows = 0;
};

// The statements of one backend. Every failure is a TelemetryError of the backend kind whose
// message is "{context}: {database message}".
class TelemetryRows {
 public:
  virtual ~TelemetryRows() = default;
  virtual std::string_view log_target() const noexcept = 0;
  // Inserts one row; `labels_text` is the labels' compact JSON text.
  virtual void insert_metric(const records::MetricObservation& observation,
                             const std::string& metric_id, const std::string& labels_text,
                             base::Instant expires_at) = 0;
  // Whether a batch checks every observation's labels, tenant and metric name in one pass before
  // any id is read (PostgreSQL), or each observation whole in the single record's order
  // (SQLite).
  virtual bool batch_checks_labels_first() const noexcept = 0;
  // Inserts every row or none (one statement, or one transaction); the number inserted.
  virtual std::int64_t insert_metrics(const std::vector<PreparedMetric>& rows) = 0;
  virtual std::vector<records::MetricObservation> list_metrics(
      const records::MetricFilter& filter, const std::optional<records::MetricCursor>& cursor,
      std::int64_t limit) = 0;
  // The lock row of (period_start, tenant): inserted unless one exists (true when inserted);
  // taken over when older than `stale_seconds` (true when taken); deleted.
  virtual bool insert_lock(const records::ConsolidationRequest& request) = 0;
  virtual bool break_stale_lock(const records::ConsolidationRequest& request,
                                int stale_seconds) = 0;
  virtual void release_lock(const records::ConsolidationRequest& request) = 0;
  // Per metric, the tenant's observations with observed_at in [start, end).
  virtual std::vector<MetricAggregate> aggregate_observations(
      const records::ConsolidationRequest& request) = 0;
  virtual std::int64_t delete_observations(const records::ConsolidationRequest& request) = 0;
  // Every "tsdb_summary" node of the level in scope ENVIRONMENT whose summary names the tenant;
  // `purpose` names the read in its failures (the tier below a higher rollup, or the earlier
  // summaries a new one is chained to).
  virtual std::vector<SummaryNode> summary_nodes(std::string_view tenant_id,
                                                 records::ConsolidationLevel level,
                                                 SummaryRead purpose) = 0;
  // Writes the node (version 1, or the stored version + 1 while it is still `read_version`,
  // which 0 means absent); true when a row changed.
  virtual std::int32_t node_version(const std::string& node_id) = 0;
  virtual bool upsert_summary_node(const std::string& node_id, const std::string& attributes,
                                   records::ConsolidationLevel level, const std::string& updated_by,
                                   std::int32_t read_version) = 0;
  // A TEMPORAL_NEXT edge in ENVIRONMENT from `source` to `target`, unless one is there; true
  // when inserted. Its attributes name the metric, tenant and window start of `summary`, the
  // target's.
  virtual bool insert_temporal_next(const std::string& source, const std::string& target,
                                    const records::MetricSummary& summary) = 0;
  // The warning of a stale lock taken over from a holder older than `threshold_seconds`.
  virtual std::string stale_lock_warning(int threshold_seconds) const = 0;

  // One typed consolidation of a checked request: the source's aggregate statements over the
  // window, then the typed node written under its version gate (the statements on one
  // connection; on SQLite under its lock from the first to the last).
  virtual TypedWrite consolidate_typed(TypedSource source,
                                       const records::ConsolidationRequest& request) = 0;

  // The metric summaries of the level and tenant whose period starts in [from, to), by start
  // then metric name.
  virtual std::vector<records::MetricSummary> query_summaries(records::ConsolidationLevel level,
                                                              std::string_view tenant_id,
                                                              base::Instant from,
                                                              base::Instant to) = 0;
  // The metric summary stored under the node id, if any.
  virtual std::optional<records::MetricSummary> get_summary(const std::string& node_id) = 0;
  // Deletes, in one transaction, the metric summaries of the level and tenant that ended
  // before `before` and every ENVIRONMENT edge touching them; the number of nodes deleted.
  virtual std::uint64_t prune_summaries(records::ConsolidationLevel level,
                                        std::string_view tenant_id, base::Instant before) = 0;
  // The attributes of the typed summaries of the node type, level and tenant whose period
  // starts in [from, to), by start.
  virtual std::vector<base::json::Value> query_summary_nodes(std::string_view node_type,
                                                             records::ConsolidationLevel level,
                                                             std::string_view tenant_id,
                                                             base::Instant from,
                                                             base::Instant to) = 0;

  // Per relationship label, the edges of scope ENVIRONMENT created in [from, to); labels
  // without an edge there are absent. Read-only.
  virtual std::vector<std::pair<std::string, std::int64_t>> count_edges_by_relationship(
      base::Instant from, base::Instant to) = 0;
};

}  // namespace fenra::store::telemetry
