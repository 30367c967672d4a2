// The analytics reads: backend dispatch, the statistics both backends share, the argument
// readers, the result writers and the caller's admission (see analytics.hpp).

#include "fenra/engine/trace/analytics.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/trace/trace_reads.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/store/backend.hpp"
#include "fenra/store/common/read_query/read_error.hpp"
#include "trace/analytics_backends.hpp"

namespace fenra::engine::analytics {

namespace {

// The field table codecs::fields<T> decides what is written; the record name serves only the error
// text. Any standard exception becomes a base::Error, and the partly written text is dropped with
// it.
template <typename T>
std::string encode(std::string_view record, const T& value) {
  std::string out;
  try {
    codecs::detail::write_record(codecs::fields<T>, value, out);
  } catch (const std::exception& error) {
    throw base::Error(std::string(record) + " encode: " + error.what());
  }
  return out;
}

// Writes a JSON array, which is "[]" for no rows. One row that fails to encode fails the whole
// list.
template <typename T>
std::string encode_list(std::string_view record, const std::vector<T>& rows) {
  std::string out = "[";
  try {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (i > 0) out.push_back(',');
      codecs::detail::write_record(codecs::fields<T>, rows[i], out);
    }
  } catch (const std::exception& error) {
    throw base::Error(std::string(record) + " encode: " + error.what());
  }
  out.push_back(']');
  return out;
}

// Mean and sample standard deviation (divisor n - 1) of the figures; none for the deviation of
// fewer than two. Summed in extended precision, so that figures lying symmetrically about the
// mean get z-scores of exactly equal size (ties then fall to the agent id, on every store).
std::pair<long double, std::optional<long double>> spread(const std::vector<double>& figures) {
  long double sum = 0.0L;
  for (double f : figures) sum += f;
  const long double mean = figures.empty() ? 0.0L : sum / static_cast<long double>(figures.size());
  // A single figure still has a mean but no deviation, which z_scores turns into a score of 0.
  if (figures.size() < 2) return {mean, std::nullopt};
  long double squares = 0.0L;
  for (double f : figures) squares += (f - mean) * (f - mean);
  return {mean, std::sqrt(squares / static_cast<long double>(figures.size() - 1))};
}

// One agent's figure for a metric, with the number of samples behind it; the common form that
// z_scores takes for override rates and for means alike.
struct Figure {
  std::string agent_id_hash;
  std::optional<std::string> agent_name;
  double value = 0.0;
  std::int64_t sample_count = 0;
};

// Per agent (in ascending id order): the mean of its values, summed in ascending order so that
// the same values give the same mean whatever order a store returned them in; the smallest of
// its names by their bytes; the number of values.
std::vector<Figure> means_of(std::vector<AgentValue> values) {
  // Sorting by agent first puts each agent's values side by side, so the loop below can group them
  // in one pass.
  std::sort(values.begin(), values.end(), [](const AgentValue& a, const AgentValue& b) {
    if (a.agent_id_hash != b.agent_id_hash) return a.agent_id_hash < b.agent_id_hash;
    return a.value < b.value;
  });
  std::vector<Figure> figures;
  double sum = 0.0;
  // Turns the running sum into the mean of the last agent. It must run before the next agent is
  // appended, since it writes to the back of the list, and once more after the loop for the final
  // agent. It does nothing while the list is empty.
  auto close = [&] {
    if (!figures.empty())
      figures.back().value = sum / static_cast<double>(figures.back().sample_count);
  };
  for (AgentValue& v : values) {
    // A new id starts a new group. Values 2 and 4 for agent a, then 5 for agent b, give a mean of
    // 3 from two samples and a mean of 5 from one.
    if (figures.empty() || figures.back().agent_id_hash != v.agent_id_hash) {
      close();
      figures.push_back({v.agent_id_hash, std::nullopt, 0.0, 0});
      sum = 0.0;
    }
    Figure& f = figures.back();
    // An agent may appear under several names or with none; a missing name never replaces one
    // already found.
    if (v.agent_name && (!f.agent_name || *v.agent_name < *f.agent_name)) {
      f.agent_name = std::move(v.agent_name);
    }
    sum += v.value;
    ++f.sample_count;
  }
  close();
  return figures;
}

// The figures come in ascending agent order, so the domain's mean and deviation are summed in
// one order on every store.
std::vector<DivergenceRow> z_scores(std::vector<Figure> figures, DeviationMetric metric) {
  // Figures from means_of are in this order already, but those built from override counts come in
  // the order the store gave them.
  std::sort(figures.begin(), figures.end(),
            [](const Figure& a, const Figure& b) { return a.agent_id_hash < b.agent_id_hash; });
  std::vector<double> values;
  values.reserve(figures.size());
  for (const Figure& f : figures) values.push_back(f.value);
  const auto [mean, deviation] = spread(values);
  std::vector<DivergenceRow> rows;
  rows.reserve(figures.size());
  for (Figure& f : figures) {
    // With a single agent, or with equal figures throughout, there is no spread to divide by and
    // each score is 0. Figures 1, 2 and 3 have mean 2 and deviation 1, so they score -1, 0 and 1.
    const double z =
        deviation && *deviation > 0.0L ? static_cast<double>((f.value - mean) / *deviation) : 0.0;
    rows.push_back(
        {std::move(f.agent_id_hash), std::move(f.agent_name), z, metric, f.sample_count});
  }
  // The farthest from the mean comes first, on either side. Of the scores -1, 0 and 1, the outer
  // two tie on size and are ordered by agent id, and 0 comes last.
  std::stable_sort(rows.begin(), rows.end(), [](const DivergenceRow& a, const DivergenceRow& b) {
    const double za = std::fabs(a.z_score), zb = std::fabs(b.z_score);
    if (za != zb) return za > zb;
    return a.agent_id_hash < b.agent_id_hash;
  });
  return rows;
}

// An agent or domain without traces has a rate of 0 rather than a division by zero.
double ratio(std::int64_t part, std::int64_t whole) {
  return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole);
}

}  // namespace

DeviationMetric read_deviation_metric(std::string_view word) {
  // The bare word is put in quotes so that the codec's own reader can match it as a JSON string,
  // which spares a second list of metric words here.
  const std::string quoted = "\"" + std::string(word) + "\"";
  base::json::Reader reader(quoted, base::json::ReaderOptions{.check_utf8 = true});
  const DeviationMetric metric = codecs::detail::read_kind(reader, codecs::Word<DeviationMetric>{});
  reader.finish();
  return metric;
}

TimeWindow read_time_window(std::string_view json_text) {
  return codecs::detail::read_document(json_text, codecs::fields<TimeWindow>, true);
}

std::string write_json(const AuditChainAggregate& aggregate) {
  return encode("AuditChainAggregate", aggregate);
}
std::string write_json(const std::vector<DivergenceRow>& rows) {
  return encode_list("DivergenceRow", rows);
}
std::string write_json(const std::vector<TemporalDriftRow>& rows) {
  return encode_list("TemporalDriftRow", rows);
}
std::string write_json(const std::vector<OverrideRateRow>& rows) {
  return encode_list("OverrideRateRow", rows);
}
std::string write_json(const std::vector<HashChainGap>& rows) {
  return encode_list("HashChainGap", rows);
}
std::string write_json(const CorpusShape& shape) { return encode("CorpusShape", shape); }
std::string write_json(const ScrubAggregate& aggregate) {
  return encode("ScrubAggregate", aggregate);
}

std::optional<TemporalDriftRow> drift_row(DeviationMetric metric, const TimeWindow& baseline,
                                          const TimeWindow& comparison, const WindowStats& base,
                                          const WindowStats& comp) {
  // A window without samples has no mean to compare, so the metric gets no row instead of a shift
  // measured from 0.
  if (base.n == 0 || comp.n == 0) return std::nullopt;
  TemporalDriftRow row{metric, baseline, comparison, comp.mean - base.mean, 0.0, 0.0};
  // A baseline without variance leaves the ratio at 0, which then means undefined rather than a
  // fall to nothing.
  if (base.variance > 0.0) row.variance_ratio = comp.variance / base.variance;
  const double under_root = base.variance / static_cast<double>(std::max<std::int64_t>(base.n, 1)) +
                            comp.variance / static_cast<double>(std::max<std::int64_t>(comp.n, 1));
  // When neither window varies there is no standard error, and the significance stays 0 whatever
  // the shift.
  if (under_root > 0.0) row.significance = row.mean_shift / std::sqrt(under_root);
  return row;
}

// This and the next two counters share the store's trace_count and differ only in the TraceCount
// they pass, so scope and filter reach all three alike. The lambda takes auto& so that on_store
// can hand it either backend's type.
std::int64_t count_traces(const EngineParts& parts, const CallerScope& scope,
                          const TraceFilter& filter) {
  return on_store(
      parts, [&](auto& b) { return b.trace_count(scope, filter, TraceCount::kTraces); });
}

std::int64_t count_overrides(const EngineParts& parts, const CallerScope& scope,
                             const TraceFilter& filter) {
  return on_store(
      parts, [&](auto& b) { return b.trace_count(scope, filter, TraceCount::kOverrides); });
}

std::int64_t count_identity_changes(const EngineParts& parts, const CallerScope& scope,
                                    const TraceFilter& filter) {
  return on_store(parts, [&](auto& b) {
    return b.trace_count(scope, filter, TraceCount::kIdentityChanges);
  });
}

std::string aggregate_audit_chain(const EngineParts& parts, const CallerScope& scope,
                                  const TraceFilter& filter) {
  return write_json(on_store(parts, [&](auto& b) { return b.audit_chain(scope, filter); }));
}

// Ranks a domain's agents by how far each lies from the others on one metric. Both branches end in
// one Figure per agent, so the scoring is the same for each metric.
std::string cross_agent_divergence(const EngineParts& parts, const CallerScope& scope,
                                   const std::string& deployment_domain, const TimeWindow& window,
                                   DeviationMetric metric) {
  std::vector<Figure> figures;
  // Override rates come from the store as counts per agent, so 3 overrides in 12 traces become the
  // figure 0.25 with 12 samples. Other metrics come as single values that means_of has to average.
  if (metric == DeviationMetric::ConscienceOverrideRate) {
    const std::string label = "cross_agent_divergence override";
    std::vector<AgentOverrides> agents = on_store(parts, [&](auto& b) {
      return b.agent_overrides(scope, deployment_domain, window, label);
    });
    for (AgentOverrides& a : agents) {
      figures.push_back({std::move(a.agent_id_hash), std::move(a.agent_name),
                         ratio(a.override_count, a.trace_count), a.trace_count});
    }
  } else {
    figures = means_of(on_store(parts, [&](auto& b) {
      return b.agent_values(scope, deployment_domain, window, metric);
    }));
  }
  return write_json(z_scores(std::move(figures), metric));
}

std::vector<TemporalDriftRow> drift_rows(const EngineParts& parts, const CallerScope& scope,
                                         const std::string& agent_id_hash,
                                         const TimeWindow& baseline, const TimeWindow& comparison) {
  std::vector<TemporalDriftRow> rows;
  // One store read per metric, with the rows in this order. The override rate is not in the list,
  // so drift never reports it.
  for (DeviationMetric metric :
       {DeviationMetric::CsdmaPlausibility, DeviationMetric::DsdmaDomainAlignment,
        DeviationMetric::IdmaKEff, DeviationMetric::IdmaCorrelationRisk}) {
    std::vector<DriftSample> samples = on_store(parts, [&](auto& b) {
      return b.drift_samples(scope, agent_id_hash, baseline, comparison, metric);
    });
    // Folded in ascending value order, whatever order the store returned them in, so that
    // both stores give the same statistics to the last bit.
    std::sort(samples.begin(), samples.end(),
              [](const DriftSample& a, const DriftSample& b) { return a.value < b.value; });
    // Welford's running mean and squared distance, one pass per window.
    WindowStats stats[2];
    double m2[2] = {0.0, 0.0};
    for (const DriftSample& s : samples) {
      for (int w = 0; w < 2; ++w) {
        // The windows are tested separately, so where they overlap one sample counts in both.
        if (!(w == 0 ? s.in_baseline : s.in_comparison)) continue;
        WindowStats& st = stats[w];
        ++st.n;
        // The delta is taken from the mean before this sample, and the product below uses the mean
        // after it; both are needed for the right sum. For 2, 4 and 6 the means run 2, 3, 4 and m2
        // runs 0, 2, 8, so the variance is 8 / 2 = 4.
        const double delta = s.value - st.mean;
        st.mean += delta / static_cast<double>(st.n);
        m2[w] += delta * (s.value - st.mean);
      }
    }
    for (int w = 0; w < 2; ++w) {
      // Sample variance with divisor n - 1; a single sample gives 0 instead of a division by zero.
      stats[w].variance = stats[w].n > 1 ? m2[w] / static_cast<double>(stats[w].n - 1) : 0.0;
    }
    if (auto row = drift_row(metric, baseline, comparison, stats[0], stats[1])) {
      rows.push_back(std::move(*row));
    }
  }
  return rows;
}

std::string temporal_drift(const EngineParts& parts, const CallerScope& scope,
                           const std::string& agent_id_hash, const TimeWindow& baseline,
                           const TimeWindow& comparison) {
  return write_json(drift_rows(parts, scope, agent_id_hash, baseline, comparison));
}

// Reports each agent's override rate next to that of the whole domain, and the quotient of the
// two.
std::string conscience_override_rates(const EngineParts& parts, const CallerScope& scope,
                                      const std::string& deployment_domain,
                                      const TimeWindow& window) {
  const std::string label = "conscience_override_rates";
  std::vector<AgentOverrides> agents = on_store(parts, [&](auto& b) {
    return b.agent_overrides(scope, deployment_domain, window, label);
  });
  std::int64_t overridden = 0, traces = 0;
  // The domain rate pools all traces, so busy agents weigh more, and it has to be known before the
  // first row is built. Agents with 1 of 10 and 9 of 30 overrides give 10 / 40 = 0.25; their own
  // rates 0.1 and 0.3 are then 0.4 and 1.2 times the domain's.
  for (const AgentOverrides& a : agents) {
    overridden += a.override_count;
    traces += a.trace_count;
  }
  const double domain_avg = ratio(overridden, traces);
  std::vector<OverrideRateRow> rows;
  rows.reserve(agents.size());
  for (AgentOverrides& a : agents) {
    const double rate = ratio(a.override_count, a.trace_count);
    rows.push_back({std::move(a.agent_id_hash), std::move(a.agent_name),
                    std::move(a.deployment_domain), a.override_count, a.trace_count, rate,
                    domain_avg, domain_avg > 0.0 ? rate / domain_avg : 0.0});
  }
  // Highest rate first; equal rates are ordered by agent id, so the output does not depend on the
  // order of the store's rows.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const OverrideRateRow& a, const OverrideRateRow& b) {
                     if (a.override_rate != b.override_rate)
                       return a.override_rate > b.override_rate;
                     return a.agent_id_hash < b.agent_id_hash;
                   });
  return write_json(rows);
}

std::string hash_chain_gaps(const EngineParts& parts, const std::string& agent_id_hash,
                            const TimeWindow& window) {
  return write_json(
      on_store(parts, [&](auto& b) { return b.chain_gaps(agent_id_hash, window); }));
}

CallerScope resolve_caller_admission(const EngineParts& parts,
                                     const std::optional<std::string>& caller_occurrence_key_id) {
  // A call without a key is settled here and never consults the directory.
  if (!caller_occurrence_key_id) return CallerScope::unauthenticated();
  // The store's own directory; the lens reads resolve their callers by the same rule.
  const std::shared_ptr<const federation::FederationDirectory> directory =
      parts.backend->directory();
  // The local shared pointer keeps the directory alive while it is used by reference.
  return trace::resolve_caller_admission(*directory, caller_occurrence_key_id);
}

std::string aggregate_scrub_stats(const EngineParts& parts, const CallerScope& scope,
                                  const TimeWindow& window) {
  const ScrubCounts counts =
      on_store(parts, [&](auto& b) { return b.scrub_counts(scope, window); });
  ScrubAggregate aggregate{window, counts.total, 0, {}, {}};
  // Only the first element spells out the pair type; the braced ones after it take theirs from it.
  for (const auto& [level, n] : {std::pair<const char*, std::int64_t>{"generic", counts.generic},
                                 {"detailed", counts.detailed},
                                 {"full_traces", counts.full_traces}}) {
    // A level without traces gets no entry, so readers must take a missing key as 0.
    if (n > 0) aggregate.by_trace_level.emplace(level, n);
  }
  return write_json(aggregate);
}

namespace {

bool starts(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }
// Plain ASCII ranges, independent of the locale; a capital or accented letter ends the language
// run.
bool lower_letter(char c) { return c >= 'a' && c <= 'z'; }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool separator(char c) { return c == '_' || c == '-'; }

// The QA language and the question number of a task id, read as "qa", a separator, an optional
// "eval" and separator, a run of lower-case letters (the language), a separator and a run of
// digits (the question number). The form with "eval" is tried first and then the one without,
// as a backtracking pattern match would; each part takes the first form that gives it.
struct QaParts {
  std::optional<std::string> language;
  // Kept as text, because the run may be too long for an integer; corpus_shape converts it and
  // checks its range.
  std::optional<std::string> digits;
};
QaParts qa_parts(std::string_view task) {
  QaParts out;
  if (task.size() < 3 || !starts(task, "qa") || !separator(task[2])) return out;
  // The offsets just past "qa_eval_" and "qa_". In "qa_eval_en_12" the first finds "en" and "12".
  // In "qa_eval_12" the first meets a digit and gives nothing, so the second reads the language as
  // "eval" and the number as "12".
  for (std::size_t start : {std::size_t{8}, std::size_t{3}}) {
    if (start == 8 && !(task.size() > 8 && task.substr(3, 4) == "eval" && separator(task[7]))) {
      continue;
    }
    std::size_t i = start;
    while (i < task.size() && lower_letter(task[i])) ++i;
    // The language counts only with a separator after it, so "qa_en" yields neither part.
    if (i == start || i >= task.size() || !separator(task[i])) continue;
    if (!out.language) out.language = std::string(task.substr(start, i - start));
    std::size_t j = i + 1;
    while (j < task.size() && digit(task[j])) ++j;
    // The separator may be followed by no digits, which leaves a language without a number. Text
    // after the digits is ignored: "qa_en_12_x" gives 12.
    if (j > i + 1 && !out.digits) out.digits = std::string(task.substr(i + 1, j - i - 1));
  }
  return out;
}

}  // namespace

// Tallies the selected traces by several properties in memory, from two store reads: the traces
// themselves and their calls per model.
std::string corpus_shape(const EngineParts& parts, const CallerScope& scope,
                         const CorpusShapeFilter& filter) {
  // Both reads use this one filter, so the model tally covers the same selection as the others.
  TraceFilter traces;
  traces.time_window = filter.time_window;
  traces.agent_id_hash = filter.agent_id_hash;
  traces.agent_name = filter.agent_name;
  traces.deployment_domain = filter.deployment_domain;
  const std::vector<CorpusTrace> rows =
      on_store(parts, [&](auto& b) { return b.corpus_traces(scope, traces); });
  std::vector<TraceModelCalls> calls =
      on_store(parts, [&](auto& b) { return b.corpus_models(scope, traces); });

  CorpusShape shape;
  shape.window = filter.time_window;
  shape.total_traces = static_cast<std::int64_t>(rows.size());
  // A key seen for the first time starts at 0, so the maps hold only keys that occurred.
  auto count = [](std::map<std::string, std::int64_t>& map, const std::string& key,
                  std::int64_t n = 1) { map[key] += n; };
  for (const CorpusTrace& t : rows) {
    // A trace without a task id adds to no task class, not even "other", though it is in
    // total_traces.
    if (t.task_id) {
      const std::string_view task = *t.task_id;
      const bool qa = starts(task, "qa_") || starts(task, "qa-eval");
      const bool wakeup = task.find("wakeup") != std::string_view::npos;
      const bool rud = starts(task, "real_user_discord_");
      const bool ruc = starts(task, "real_user_cli_");
      const bool rua = starts(task, "real_user_api_");
      const bool discord = starts(task, "discord_");
      if (qa) count(shape.by_task_class, "qa_eval");
      if (rud) count(shape.by_task_class, "real_user_discord");
      if (ruc) count(shape.by_task_class, "real_user_cli");
      if (rua) count(shape.by_task_class, "real_user_api");
      // The word may stand anywhere in the id, but real-user tasks are kept out of this class. The
      // classes are not exclusive: "discord_wakeup_1" counts under both discord and wakeup_ritual,
      // so they can add up to more than the traces.
      if (wakeup && !starts(task, "real_user_")) count(shape.by_task_class, "wakeup_ritual");
      if (discord) count(shape.by_task_class, "discord");
      if (!(qa || rud || ruc || rua || discord || wakeup)) count(shape.by_task_class, "other");
      if (qa) {
        const QaParts p = qa_parts(task);
        if (p.language) count(shape.by_qa_language, *p.language);
        if (p.digits) {
          std::int64_t n = 0;
          for (char c : *p.digits) {
            n = n * 10 + (c - '0');
            // Checked after each digit, so n cannot overflow 64 bits however long the run is. A
            // number past the limit fails the whole call, not just this trace.
            if (n > 2147483647) {
              throw store::read_query::ReadError::backend("corpus_shape qa: question number " +
                                                          *p.digits + " is out of range");
            }
          }
          // Counted by value, so "007" and "7" share the key "7".
          count(shape.by_qa_question_num, std::to_string(n));
        }
      }
    }
    if (t.agent_name) count(shape.by_agent_name, *t.agent_name);
    // The version tally is keyed by the trace's agent_template. As with the name and region, a
    // trace lacking it is left out.
    if (t.agent_template) count(shape.by_agent_version, *t.agent_template);
    if (t.deployment_region) count(shape.by_deployment_region, *t.deployment_region);
  }
  // Per trace, the model of most calls; the smaller name on a tie.
  std::sort(calls.begin(), calls.end(), [](const TraceModelCalls& a, const TraceModelCalls& b) {
    if (a.trace_id != b.trace_id) return a.trace_id < b.trace_id;
    if (a.calls != b.calls) return a.calls > b.calls;
    return a.model < b.model;
  });
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // After the sort, the first row of each trace is its main model. With 3 calls to a and 5 each
    // to b and c, b is counted. A trace without model rows adds nothing here.
    if (i == 0 || calls[i].trace_id != calls[i - 1].trace_id) {
      count(shape.by_primary_model, calls[i].model);
    }
  }
  return write_json(shape);
}

}  // namespace fenra::engine::analytics
