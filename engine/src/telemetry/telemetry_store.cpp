/*
 * Takes in metric observations, lists them in pages and rolls them up into period summaries, with
 * storage left to the TelemetryRows it is handed. Observations are validated, their labels encoded
 * and a missing id or expiry filled in before they reach the store. Consolidation takes a lock for
 * the request, aggregates raw observations at the basic level or the next finer summaries above
 * it, upserts a summary node per metric and links it to that metric's previous one. The lock is
 * released whether the rollup returns or throws. Bad arguments are reported as
 * TelemetryError::invalid_argument before rows are read or written.
 */
#include "fenra/engine/telemetry/telemetry_store.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <map>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/telemetry.hpp"
#include "fenra/crypto/uuid.hpp"
#include "fenra/store/common/audit/audit_rows.hpp"

namespace fenra::engine::telemetry {

namespace {

constexpr std::size_t kDefaultLabelsCap = 4096;
// Goes both to break_stale_lock and to the warning text, so that the two speak of the same age.
constexpr int kStaleLockSeconds = 3600;
// The error text in list_metrics spells out 10000, so the two must change together.
constexpr std::int64_t kMaxPage = 10000;

// The tier whose summaries feed a rollup at the given level. None for basic, which is built from
// raw observations; rollup_period also takes that empty result as the sign to delete them
// afterwards.
std::optional<records::ConsolidationLevel> level_below(records::ConsolidationLevel level) {
  switch (level) {
    case records::ConsolidationLevel::basic:
      return std::nullopt;
    case records::ConsolidationLevel::daily:
      return records::ConsolidationLevel::basic;
    case records::ConsolidationLevel::weekly:
      return records::ConsolidationLevel::daily;
    case records::ConsolidationLevel::monthly:
      return records::ConsolidationLevel::weekly;
  }
  return std::nullopt;
}

// The per-metric aggregates of the level below's summaries lying inside the window.
std::vector<MetricAggregate> aggregate_summaries(TelemetryRows& rows,
                                                 const records::ConsolidationRequest& request,
                                                 records::ConsolidationLevel below) {
  std::map<std::string, MetricAggregate> by_metric;
  for (const SummaryNode& node : rows.summary_nodes(request.tenant_id, below, store::telemetry::SummaryRead::kLowerTier)) {
    const records::MetricSummary& s = node.summary;
    if (s.tenant_id != request.tenant_id || s.consolidation_level != below) continue;
    // Only summaries lying wholly inside the window count, shared boundaries included. For a
    // window from day 1 to day 8, a summary of days 7 to 8 is in, while one of days 7 to 9 is left
    // out rather than split.
    if (s.period_start < request.period_start || s.period_end > request.period_end) continue;
    auto [it, fresh] = by_metric.try_emplace(s.metric_name);
    MetricAggregate& a = it->second;
    // The first summary seeds min and max. Comparing against a zero start would give a minimum of
    // 0 to a metric whose values are all positive.
    if (fresh) {
      a.metric_name = s.metric_name;
      a.min = s.min;
      a.max = s.max;
    } else {
      a.min = std::min(a.min, s.min);
      a.max = std::max(a.max, s.max);
    }
    a.sum += s.sum;
    a.count += s.count;
    a.unique_labels += s.unique_label_combinations;
  }
  std::vector<MetricAggregate> out;
  for (auto& [name, a] : by_metric) {
    // Weighted by count, not a mean of means: sums 10 over 2 and 30 over 3 give 40 / 5 = 8, where
    // averaging 5 and 10 would give 7.5.
    a.avg = a.count > 0 ? a.sum / static_cast<double>(a.count) : 0;
    out.push_back(std::move(a));
  }
  return out;
}

// Expects the caller to hold the request's lock. The raw observations go last, so a throw part way
// leaves them in place, and a repeat run arrives at the same node ids.
records::ConsolidationOutcome rollup_period(TelemetryRows& rows,
                                            const records::ConsolidationRequest& request) {
  records::ConsolidationOutcome outcome;
  const std::optional<records::ConsolidationLevel> below = level_below(request.level);
  const std::vector<MetricAggregate> aggregates =
      below ? aggregate_summaries(rows, request, *below) : rows.aggregate_observations(request);
  // The earlier summaries of this level, read once: the TEMPORAL_NEXT edge links each metric's
  // latest one before this window to the new one.
  const std::vector<SummaryNode> earlier = rows.summary_nodes(
      request.tenant_id, request.level, store::telemetry::SummaryRead::kPriorSummary);
  for (const MetricAggregate& a : aggregates) {
    records::MetricSummary summary{a.metric_name,
                                   request.tenant_id,
                                   request.period_start,
                                   request.period_end,
                                   a.sum,
                                   a.min,
                                   a.max,
                                   a.avg,
                                   a.count,
                                   a.unique_labels,
                                   request.level};
    std::string attributes;
    try {
      attributes = codecs::write_metric_summary(summary);
    } catch (const base::Error& error) {
      throw TelemetryError::internal(std::string("summary serialize: ") + error.what());
    }
    // Counts the observations behind the summaries, not the metrics; higher tiers carry the count
    // up from the tier below.
    outcome.metrics_consolidated += a.count;
    const std::string node_id =
        summary_node_id(request.level, request.tenant_id, a.metric_name, request.period_start);
    // The node may already exist from an earlier run of this window, so its current version goes
    // along with the upsert. Only an upsert that returns true counts as written.
    const std::int32_t version = rows.node_version(node_id);
    if (rows.upsert_summary_node(node_id, attributes, request.level, request.locked_by, version)) {
      ++outcome.summaries_written;
    }
    // Finds this metric's summary with the latest start strictly before the window. With starts on
    // days 1, 3 and 5 and a window starting on day 5, day 3 is chosen; the strict comparison keeps
    // a rerun from linking a node to itself.
    const SummaryNode* prior = nullptr;
    for (const SummaryNode& node : earlier) {
      const records::MetricSummary& s = node.summary;
      if (s.metric_name != a.metric_name || s.tenant_id != request.tenant_id) continue;
      if (!(s.period_start < request.period_start)) continue;
      if (!prior || prior->summary.period_start < s.period_start) prior = &node;
    }
    if (prior && rows.insert_temporal_next(prior->node_id, node_id, summary)) ++outcome.edges_created;
  }
  if (!below) outcome.raw_metrics_deleted = rows.delete_observations(request);
  return outcome;
}

}  // namespace

// The environment is read on each call. Whatever is not wholly a number that fits falls back to
// the default: "8192" and "+8192" give 8192, while "4k", "-1", a lone "+" and an overflowing
// number give 4096.
std::size_t labels_cap() {
  const char* text = std::getenv("FENRA_PERSIST_TELEMETRY_MAX_LABELS_BYTES");
  if (!text || !*text) return kDefaultLabelsCap;
  std::string_view view(text);
  if (view.front() == '+') view.remove_prefix(1);
  if (view.empty()) return kDefaultLabelsCap;
  std::size_t cap = 0;
  const auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), cap);
  if (ec != std::errc() || end != view.data() + view.size()) return kDefaultLabelsCap;
  return cap;
}

// The cap applies to the bytes of the encoded JSON, not to the number of labels, and a text
// exactly at the cap passes. Oversized labels are the caller's error; a failed encoding is an
// internal one.
std::string encode_labels(const std::optional<base::json::Value>& labels) {
  std::string text;
  try {
    // Members in key order, so equal label sets have equal texts.
    text = base::json::write_compact_sorted(labels.value_or(base::json::Value()));
  } catch (const base::Error& error) {
    throw TelemetryError::internal(std::string("labels serialize: ") + error.what());
  }
  const std::size_t cap = labels_cap();
  if (text.size() > cap) {
    throw TelemetryError::invalid_argument("labels too large: " + std::to_string(text.size()) +
                                           " bytes exceeds cap of " + std::to_string(cap));
  }
  return text;
}

// The id depends only on its arguments, so consolidating the same window again addresses the same
// node. The trailing Z of the start is rewritten as +00:00; changing that spelling would part new
// summaries from the stored ones.
std::string summary_node_id(records::ConsolidationLevel level, std::string_view tenant_id,
                            std::string_view metric_name, base::Instant period_start) {
  std::string start = base::format_rfc3339(period_start);
  start.pop_back();  // the "Z"
  return "tsdb:" + std::string(codecs::level_word(level)) + ":" + std::string(tenant_id) + ":" +
         std::string(metric_name) + ":" + start + "+00:00";
}

namespace {

void check_names(const records::MetricObservation& observation) {
  if (observation.tenant_id.empty()) throw TelemetryError::invalid_argument("tenant_id required");
  if (observation.metric_name.empty()) {
    throw TelemetryError::invalid_argument("metric_name required");
  }
}

// A given id is brought to its canonical spelling. A missing one gets a random UUID, so the same
// observation sent twice without an id gets two different ids.
std::string metric_id_of(const records::MetricObservation& observation) {
  if (!observation.metric_id) return crypto::random_uuid_v4();
  try {
    return store::canonical_uuid(*observation.metric_id);
  } catch (const base::Error& error) {
    throw TelemetryError::invalid_argument(std::string("metric_id parse: ") + error.what());
  }
}

// The default is one day after the observation time, not after the time of writing, so an
// observation that arrives late may have expired already.
base::Instant expiry_of(const records::MetricObservation& observation) {
  return observation.expires_at.value_or(
      base::Instant{observation.observed_at.seconds + 86400, observation.observed_at.nanos});
}

}  // namespace

void record_metric(TelemetryRows& rows, const records::MetricObservation& observation) {
  check_names(observation);
  const std::string labels = encode_labels(observation.labels);
  rows.insert_metric(observation, metric_id_of(observation), labels, expiry_of(observation));
}

// Every row is prepared before the single insert, so one bad observation fails the batch with
// nothing handed to the store.
std::int64_t record_metrics_batch(TelemetryRows& rows,
                                  const std::vector<records::MetricObservation>& observations) {
  if (observations.empty()) return 0;
  std::vector<store::telemetry::PreparedMetric> prepared;
  prepared.reserve(observations.size());
  // The store chooses the order of the checks, which decides the error reported when several
  // things are wrong. Here labels come before names, and ids are parsed only once all rows have
  // passed both.
  if (rows.batch_checks_labels_first()) {
    for (const records::MetricObservation& observation : observations) {
      std::string labels = encode_labels(observation.labels);
      check_names(observation);
      prepared.push_back({&observation, {}, std::move(labels), expiry_of(observation)});
    }
    for (store::telemetry::PreparedMetric& row : prepared) {
      row.metric_id = metric_id_of(*row.observation);
    }
  } else {
    for (const records::MetricObservation& observation : observations) {
      check_names(observation);
      std::string labels = encode_labels(observation.labels);
      // Prepared rows point at the caller's observations instead of copying them, so that vector
      // must stay unchanged until the insert returns.
      prepared.push_back(
          {&observation, metric_id_of(observation), std::move(labels), expiry_of(observation)});
    }
  }
  return rows.insert_metrics(prepared);
}

std::string count_edges_by_relationship_in_window(TelemetryRows& rows, base::Instant from,
                                                  base::Instant to) {
  if (!(from < to)) {
    throw TelemetryError::invalid_argument("from (" + base::utc_text(from) + ") must be < to (" +
                                           base::utc_text(to) + ")");
  }
  std::string out = "{";
  for (const auto& [relationship, count] : rows.count_edges_by_relationship(from, to)) {
    // Longer than the opening brace means that an entry is already there. With no edges the result
    // is "{}".
    if (out.size() > 1) out.push_back(',');
    base::json::write_string(relationship, out);
    out.push_back(':');
    out += std::to_string(count);
  }
  out.push_back('}');
  return out;
}

std::string list_metrics(TelemetryRows& rows, const records::MetricFilter& filter,
                         const std::optional<records::MetricCursor>& cursor, std::int64_t limit) {
  if (filter.tenant_id.empty()) {
    throw TelemetryError::invalid_argument("tenant_id is required (no cross-tenant reads)");
  }
  if (limit < 1 || limit > kMaxPage) {
    throw TelemetryError::invalid_argument("limit must be in [1, 10000], got " +
                                           std::to_string(limit));
  }
  if (filter.labels_contains && !filter.labels_contains->is_object()) {
    throw TelemetryError::invalid_argument("labels_contains must be a JSON object");
  }
  if (cursor && cursor->version != "v1") {
    throw TelemetryError::invalid_argument("MetricCursor version " + cursor->version +
                                           " unsupported");
  }
  // Works on a copy of the cursor, so its id can be put in canonical form before the store
  // compares it.
  std::optional<records::MetricCursor> after = cursor;
  if (after) {
    try {
      after->last_id = store::canonical_uuid(after->last_id);
    } catch (const base::Error& error) {
      throw TelemetryError::invalid_argument(std::string("last_id parse: ") + error.what());
    }
  }
  const std::vector<records::MetricObservation> items = rows.list_metrics(filter, after, limit);
  std::optional<records::MetricCursor> next;
  // A full page gets a cursor taken from its last item. If the rows end exactly at the limit,
  // following that cursor gives one more, empty page.
  if (static_cast<std::int64_t>(items.size()) == limit) {
    next =
        records::MetricCursor{"v1", items.back().observed_at, items.back().metric_id.value_or("")};
  }
  try {
    return codecs::write_metric_list_page(items, next);
  } catch (const base::Error& error) {
    throw base::Error(std::string("MetricListPage encode: ") + error.what());
  }
}

// Refuses an empty window too, where start equals end.
void validate_consolidation_request(const records::ConsolidationRequest& request) {
  if (request.tenant_id.empty()) throw TelemetryError::invalid_argument("tenant_id required");
  if (!(request.period_start < request.period_end)) {
    throw TelemetryError::invalid_argument("period_end must be > period_start");
  }
  if (request.locked_by.empty()) throw TelemetryError::invalid_argument("locked_by required");
}

// Validation comes first, so that a bad request never takes a lock.
records::ConsolidationOutcome consolidate_period(TelemetryRows& rows,
                                                 const records::ConsolidationRequest& request) {
  validate_consolidation_request(request);
  records::ConsolidationOutcome outcome;
  if (!rows.insert_lock(request)) {
    // The lock is held and not stale: the outcome goes back without ran being set, which tells the
    // caller that no rollup was made.
    if (!rows.break_stale_lock(request, kStaleLockSeconds)) return outcome;
    outcome.broke_stale_lock = true;
    base::log::warn(rows.log_target(), rows.stale_lock_warning(kStaleLockSeconds),
                    {{"tenant_id", request.tenant_id},
                     {"period_start", base::format_rfc3339(request.period_start)}});
  }
  records::ConsolidationOutcome rolled;
  try {
    rolled = rollup_period(rows, request);
  } catch (...) {
    // The lock goes whatever the rollup did, so the same request can run again at once.
    try {
      // A failed release is swallowed here so that the rollup's own exception is the one rethrown.
      rows.release_lock(request);
    } catch (const base::Error&) {
    }
    throw;
  }
  rows.release_lock(request);
  rolled.ran = true;
  // The rollup builds a fresh outcome, so the flag has to be carried over by hand.
  rolled.broke_stale_lock = outcome.broke_stale_lock;
  return rolled;
}

}  // namespace fenra::engine::telemetry
