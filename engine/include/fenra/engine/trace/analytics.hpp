#pragma once

// The analytics reads over the stored trace events: trace, override and identity-change counts,
// the audit-chain aggregate of the events' own chain columns, cross-agent divergence, temporal
// drift, conscience-override rates and hash-chain gaps. Each read runs on the engine's store
// (SQLite or PostgreSQL, whichever the engine was built on), writes nothing and keeps nothing.
//
// Every read but hash_chain_gaps is limited by the caller's visibility predicate; the gap read
// sees every event of the agent (only sequence numbers and instants leave the store). Failures
// are read_query::ReadError of kind backend, "<step>: <database message>" or "decode column
// <name>: <cause>"; a result record that cannot be written is a ReadError-free base::Error
// "<Record> encode: <cause>".
//
// Threads: any caller thread; a read holds one store connection for its statements (a pooled
// PostgreSQL client, or a SQLite reader / the writer under its lock).

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/extra_kinds.hpp"
#include "fenra/codecs/trace_event.hpp"
#include "fenra/store/common/read_query/trace_filter_codec.hpp"
#include "fenra/store/common/read_query/caller_scope.hpp"
#include "fenra/store/common/read_query/trace_filter.hpp"
#include "fenra/store/trace_analytics.hpp"

namespace fenra::engine {
struct EngineParts;
}

namespace fenra::engine::analytics {

using store::read_query::CallerScope;
using store::read_query::TimeWindow;
using store::read_query::TraceFilter;

using store::trace::AuditChainAggregate;
using store::trace::DeviationMetric;
using store::trace::HashChainGap;
using store::trace::kDeviationMetricWords;
using store::trace::metric_source;
using store::trace::MetricSource;

// One of the five words exactly; anything else throws base::json::ParseError with the reader's
// unknown-variant text, which lists the five words. `word` is taken as the text of a JSON
// string (it is wrapped in quotes before it is read).
DeviationMetric read_deviation_metric(std::string_view word);

struct DivergenceRow {
  std::string agent_id_hash;
  std::optional<std::string> agent_name;
  double z_score = 0.0;
  DeviationMetric deviation_metric{};
  std::int64_t sample_count = 0;
};

struct TemporalDriftRow {
  DeviationMetric deviation_metric{};
  TimeWindow baseline_window;
  TimeWindow comparison_window;
  double mean_shift = 0.0;
  double variance_ratio = 0.0;
  double significance = 0.0;
};

struct OverrideRateRow {
  std::string agent_id_hash;
  std::optional<std::string> agent_name;
  std::optional<std::string> deployment_domain;
  std::int64_t override_count = 0;
  std::int64_t trace_count = 0;
  double override_rate = 0.0;
  double domain_avg_rate = 0.0;
  double multiple_of_domain_avg = 0.0;
};

// How many traces of a window had personal data scrubbed, by trace level. The store keeps no
// per-field counts: fields_scrubbed_total is 0 and by_entity_type empty. A level with no
// scrubbed trace is left out; keys are in ascending order.
struct ScrubAggregate {
  TimeWindow window;
  std::int64_t envelopes_scrubbed = 0;
  std::int64_t fields_scrubbed_total = 0;
  std::map<std::string, std::int64_t> by_entity_type;
  std::map<std::string, std::int64_t> by_trace_level;
};

// What part of the trace corpus a shape counts: the window and exact matches on three columns.
struct CorpusShapeFilter {
  TimeWindow time_window;
  std::optional<std::string> agent_id_hash{};
  std::optional<std::string> agent_name{};
  std::optional<std::string> deployment_domain{};
};

// The coarse distribution of the visible traces of a window: how many, of which task classes
// (not exclusive: a task id may fall in two), QA languages and question numbers, agents, agent
// templates, deployment regions and primary models. Each map holds only counts above 0; keys
// are in ascending byte order.
struct CorpusShape {
  TimeWindow window;
  std::int64_t total_traces = 0;
  std::map<std::string, std::int64_t> by_task_class;
  std::map<std::string, std::int64_t> by_qa_language;
  std::map<std::string, std::int64_t> by_qa_question_num;
  std::map<std::string, std::int64_t> by_agent_name;
  std::map<std::string, std::int64_t> by_agent_version;
  std::map<std::string, std::int64_t> by_primary_model;
  std::map<std::string, std::int64_t> by_deployment_region;
  std::optional<double> stationarity_z_score;  // not computed here: always null
};

// Argument readers: a whole JSON document (only white space after it). Throw the reader's
// base::json::ParseError or codecs::ValueReadError; the caller words it.
TimeWindow read_time_window(std::string_view json_text);

// The reads. Counts are signed 64-bit; the others return compact JSON text.
std::int64_t count_traces(const EngineParts& parts, const CallerScope& scope,
                          const TraceFilter& filter);
std::int64_t count_overrides(const EngineParts& parts, const CallerScope& scope,
                             const TraceFilter& filter);
std::int64_t count_identity_changes(const EngineParts& parts, const CallerScope& scope,
                                    const TraceFilter& filter);
// "AuditChainAggregate encode: {}" should the writer fail.
std::string aggregate_audit_chain(const EngineParts& parts, const CallerScope& scope,
                                  const TraceFilter& filter);
// Per agent of the domain: its figure's z-score against the other agents (sample deviation);
// every z-score 0 with one agent or no spread. Largest |z| first, then agent_id_hash.
std::string cross_agent_divergence(const EngineParts& parts, const CallerScope& scope,
                                   const std::string& deployment_domain, const TimeWindow& window,
                                   DeviationMetric metric);
// At most one row per numeric metric, in metric order; a metric without values in one of the
// two windows has none.
std::string temporal_drift(const EngineParts& parts, const CallerScope& scope,
                           const std::string& agent_id_hash, const TimeWindow& baseline,
                           const TimeWindow& comparison);
std::string conscience_override_rates(const EngineParts& parts, const CallerScope& scope,
                                      const std::string& deployment_domain,
                                      const TimeWindow& window);
std::string hash_chain_gaps(const EngineParts& parts, const std::string& agent_id_hash,
                            const TimeWindow& window);
// A trace is its visible events that pass the filter; each of its values is the greatest among
// them (by bytes). Its primary model is the model of most of its LLM calls (any time), the
// smaller name on a tie. A QA question number beyond 32 bits fails the read, ReadError backend
// "corpus_shape qa: question number {digits} is out of range". "CorpusShape encode: {}" should
// the writer fail.
std::string corpus_shape(const EngineParts& parts, const CallerScope& scope,
                         const CorpusShapeFilter& filter);
// A trace counts once, as scrubbed when any of its visible events in the window was, under the
// greatest of its events' trace_level words; a scrubbed trace of another level counts in
// envelopes_scrubbed only. "ScrubAggregate encode: {}" should the writer fail.
std::string aggregate_scrub_stats(const EngineParts& parts, const CallerScope& scope,
                                  const TimeWindow& window);

// Resolves what the caller may read: the unauthenticated scope at once for no key id, else the
// caller's admission from the engine's directory (its identity, families, communities and the
// keys that count as itself). Throws EngineError kInvalidArgument "caller admission resolution
// failed: {cause}".
CallerScope resolve_caller_admission(const EngineParts& parts,
                                     const std::optional<std::string>& caller_occurrence_key_id);

// The JSON writers of the results (compact, members in declaration order).
std::string write_json(const AuditChainAggregate& aggregate);
std::string write_json(const std::vector<DivergenceRow>& rows);
std::string write_json(const std::vector<TemporalDriftRow>& rows);
std::string write_json(const std::vector<OverrideRateRow>& rows);
std::string write_json(const std::vector<HashChainGap>& rows);
std::string write_json(const ScrubAggregate& aggregate);
std::string write_json(const CorpusShape& shape);

// The per-window statistics both backends fold drift from: count, mean and sample variance
// (0 for fewer than two values).
struct WindowStats {
  std::int64_t n = 0;
  double mean = 0.0;
  double variance = 0.0;
};
// The drift row of one metric, or none when either window has no value.
std::optional<TemporalDriftRow> drift_row(DeviationMetric metric, const TimeWindow& baseline,
                                          const TimeWindow& comparison, const WindowStats& base,
                                          const WindowStats& comp);

}  // namespace fenra::engine::analytics

namespace fenra::codecs {

namespace an = engine::analytics;

template <>
inline constexpr auto enum_words<an::DeviationMetric> = indexed_words<an::DeviationMetric>(
    "DeviationMetric", EnumForm::bare, an::kDeviationMetricWords);

template <>
inline constexpr auto fields<an::AuditChainAggregate> = table<an::AuditChainAggregate>(
    "AuditChainAggregate", required("audit_total", &an::AuditChainAggregate::audit_total),
    required("audit_signed", &an::AuditChainAggregate::audit_signed),
    required("audit_hashed", &an::AuditChainAggregate::audit_hashed),
    required("gap_count", &an::AuditChainAggregate::gap_count));

template <>
inline constexpr auto fields<an::DivergenceRow> = table<an::DivergenceRow>(
    "DivergenceRow", required("agent_id_hash", &an::DivergenceRow::agent_id_hash),
    optional_null("agent_name", &an::DivergenceRow::agent_name),
    required("z_score", &an::DivergenceRow::z_score),
    required("deviation_metric", &an::DivergenceRow::deviation_metric),
    required("sample_count", &an::DivergenceRow::sample_count));

template <>
inline constexpr auto fields<an::TemporalDriftRow> = table<an::TemporalDriftRow>(
    "TemporalDriftRow", required("deviation_metric", &an::TemporalDriftRow::deviation_metric),
    required("baseline_window", &an::TemporalDriftRow::baseline_window),
    required("comparison_window", &an::TemporalDriftRow::comparison_window),
    required("mean_shift", &an::TemporalDriftRow::mean_shift),
    required("variance_ratio", &an::TemporalDriftRow::variance_ratio),
    required("significance", &an::TemporalDriftRow::significance));

template <>
inline constexpr auto fields<an::OverrideRateRow> = table<an::OverrideRateRow>(
    "OverrideRateRow", required("agent_id_hash", &an::OverrideRateRow::agent_id_hash),
    optional_null("agent_name", &an::OverrideRateRow::agent_name),
    optional_null("deployment_domain", &an::OverrideRateRow::deployment_domain),
    required("override_count", &an::OverrideRateRow::override_count),
    required("trace_count", &an::OverrideRateRow::trace_count),
    required("override_rate", &an::OverrideRateRow::override_rate),
    required("domain_avg_rate", &an::OverrideRateRow::domain_avg_rate),
    required("multiple_of_domain_avg", &an::OverrideRateRow::multiple_of_domain_avg));

template <>
inline constexpr auto fields<an::ScrubAggregate> = table<an::ScrubAggregate>(
    "ScrubAggregate", required("window", &an::ScrubAggregate::window),
    required("envelopes_scrubbed", &an::ScrubAggregate::envelopes_scrubbed),
    required("fields_scrubbed_total", &an::ScrubAggregate::fields_scrubbed_total),
    required("by_entity_type", &an::ScrubAggregate::by_entity_type),
    required("by_trace_level", &an::ScrubAggregate::by_trace_level));

template <>
inline constexpr auto fields<an::CorpusShapeFilter> = table<an::CorpusShapeFilter>(
    "CorpusShapeFilter", required("time_window", &an::CorpusShapeFilter::time_window),
    optional_omitted("agent_id_hash", &an::CorpusShapeFilter::agent_id_hash),
    optional_omitted("agent_name", &an::CorpusShapeFilter::agent_name),
    optional_omitted("deployment_domain", &an::CorpusShapeFilter::deployment_domain));

template <>
inline constexpr auto fields<an::CorpusShape> = table<an::CorpusShape>(
    "CorpusShape", required("window", &an::CorpusShape::window),
    required("total_traces", &an::CorpusShape::total_traces),
    required("by_task_class", &an::CorpusShape::by_task_class),
    required("by_qa_language", &an::CorpusShape::by_qa_language),
    required("by_qa_question_num", &an::CorpusShape::by_qa_question_num),
    required("by_agent_name", &an::CorpusShape::by_agent_name),
    required("by_agent_version", &an::CorpusShape::by_agent_version),
    required("by_primary_model", &an::CorpusShape::by_primary_model),
    required("by_deployment_region", &an::CorpusShape::by_deployment_region),
    optional_null("stationarity_z_score", &an::CorpusShape::stationarity_z_score));

template <>
inline constexpr auto fields<an::HashChainGap> = table<an::HashChainGap>(
    "HashChainGap", required("agent_id_hash", &an::HashChainGap::agent_id_hash),
    required("gap_start_seq", &an::HashChainGap::gap_start_seq),
    required("gap_end_seq", &an::HashChainGap::gap_end_seq),
    required("gap_start_ts", &an::HashChainGap::gap_start_ts),
    required("gap_end_ts", &an::HashChainGap::gap_end_ts));

}  // namespace fenra::codecs
