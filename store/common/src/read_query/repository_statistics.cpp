/*
 * Computes repository statistics in memory from rows that were already read. One entry point makes
 * a separate pass over the rows for each section, and each section has its own denominator: only
 * the rows that carry the section's field count. Scores go through sorted sums, so the result does
 * not depend on row order. Sections with no usable rows report zeros instead of failing. A second
 * function turns a finished result into a size figure.
 */
#include "fenra/store/common/read_query/repository_statistics.hpp"

#include <algorithm>
#include <cmath>
#include <set>

namespace fenra::store::read_query {

namespace {

// A rate over an empty set is 0.
double ratio(std::uint64_t part, std::uint64_t whole) {
  return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole);
}

// Lower-casing of the ASCII letters only: every other byte stays as it is, so two stores (and
// two locales) always agree on the merged key.
std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Zero-based nearest rank: min(max(ceil(q * n) - 1, 0), n - 1), q * n in double.
std::size_t nearest_rank(double q, std::size_t n) {
  // For n = 10, q = 0.5 gives ceil(5) - 1 = 4 and q = 0.95 gives ceil(9.5) - 1 = 9. n must be at
  // least 1, since n - 1 would wrap for 0; distribution returns before the call when it has no
  // values.
  const double rank = std::ceil(q * static_cast<double>(n)) - 1.0;
  const std::size_t index = rank <= 0.0 ? 0 : static_cast<std::size_t>(rank);
  return std::min(index, n - 1);
}

// Collects one score column, chosen by member pointer, and summarises it. For the values 1 and 3
// the mean is 2, the deviation 1, p50 is 1 and p95 is 3.
ScoreDistribution distribution(const std::vector<RepositoryTraceRow>& rows,
                               std::optional<double> RepositoryTraceRow::*field) {
  std::vector<double> values;
  for (const RepositoryTraceRow& row : rows) {
    const std::optional<double>& v = row.*field;
    // Absent and non-finite scores are dropped here, so sample_count can be lower than the number
    // of rows, and a NaN never reaches the sort below, whose plain < needs ordered values.
    if (v && std::isfinite(*v)) values.push_back(*v);
  }
  ScoreDistribution out;
  if (values.empty()) return out;
  // Sorted first, so the sums run in one order whatever order the store returned the rows in.
  std::sort(values.begin(), values.end());
  const double n = static_cast<double>(values.size());
  double sum = 0.0;
  for (double v : values) sum += v;
  out.mean = sum / n;
  double squares = 0.0;
  for (double v : values) squares += (v - out.mean) * (v - out.mean);
  // Population deviation: the divisor is n, not n - 1, so a single value gives 0 and not a
  // division by zero.
  out.std_dev = std::sqrt(squares / n);
  out.p50 = values[nearest_rank(0.5, values.size())];
  out.p95 = values[nearest_rank(0.95, values.size())];
  out.sample_count = values.size();
  return out;
}

// Pass rate of one optional check over the rows that report it. With true, false, absent and true
// the result is 2/3 with a count of 3; an absent value is not a failure.
CheckStats check(const std::vector<RepositoryTraceRow>& rows,
                 std::optional<bool> RepositoryTraceRow::*field) {
  std::uint64_t present = 0;
  std::uint64_t passed = 0;
  for (const RepositoryTraceRow& row : rows) {
    const std::optional<bool>& v = row.*field;
    if (!v) continue;
    ++present;
    if (*v) ++passed;
  }
  return {ratio(passed, present), present};
}

// The mean of the present values, in ascending order (non-finite values included: a NaN makes
// the mean NaN, which the writer shows as null).
double mean_of(std::vector<double> values) {
  if (values.empty()) return 0.0;
  // The doubles are summed in sorted order because floating-point addition depends on order; the
  // same rows in another sequence must give the same mean.
  std::sort(values.begin(), values.end(), [](double a, double b) {
    // NaN last, so the comparison stays a strict weak order.
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
  });
  double sum = 0.0;
  for (double v : values) sum += v;
  return sum / static_cast<double>(values.size());
}

}  // namespace

// The window, the evaluation time and the cache flag are copied through unchecked; in particular,
// rows are not filtered by the window here, so the caller passes only the rows that belong to it.
RepositoryStatistics compute_repository_statistics(const TimeWindow& window,
                                                   const std::vector<RepositoryTraceRow>& rows,
                                                   std::int64_t evaluated_at_unix_ms,
                                                   bool cache_hit) {
  RepositoryStatistics out;
  out.period = window;
  out.sample_count = rows.size();
  out.evaluated_at_unix_ms = evaluated_at_unix_ms;
  out.cache_hit = cache_hit;

  // Sets count distinct values, so totals hold the number of different agents and domains, while
  // rows without the field add nothing.
  std::set<std::string> agents;
  std::set<std::string> domains;
  for (const RepositoryTraceRow& row : rows) {
    if (row.agent_id_hash) agents.insert(*row.agent_id_hash);
    if (row.deployment_domain) domains.insert(*row.deployment_domain);
  }
  out.totals = {rows.size(), agents.size(), domains.size()};

  out.scores.plausibility = distribution(rows, &RepositoryTraceRow::plausibility);
  out.scores.alignment = distribution(rows, &RepositoryTraceRow::alignment);

  std::uint64_t conscience_rows = 0;
  std::uint64_t passed = 0;
  std::uint64_t overridden = 0;
  for (const RepositoryTraceRow& row : rows) {
    // Both conscience rates share this denominator. An override on a row without conscience_passed
    // is therefore not counted at all.
    if (!row.conscience_passed) continue;
    ++conscience_rows;
    if (*row.conscience_passed) ++passed;
    if (row.action_was_overridden.value_or(false)) ++overridden;
  }
  out.conscience.pass_rate = ratio(passed, conscience_rows);
  out.conscience.override_rate = ratio(overridden, conscience_rows);
  out.conscience.sample_count = conscience_rows;
  out.conscience.by_check = {
      {"coherence", check(rows, &RepositoryTraceRow::coherence_passed)},
      {"entropy", check(rows, &RepositoryTraceRow::entropy_passed)},
      {"epistemic_humility", check(rows, &RepositoryTraceRow::epistemic_humility_passed)},
      {"optimization_veto", check(rows, &RepositoryTraceRow::optimization_veto_passed)},
  };

  std::map<std::string, std::uint64_t> actions;
  std::uint64_t action_rows = 0;
  std::uint64_t succeeded = 0;
  for (const RepositoryTraceRow& row : rows) {
    if (!row.selected_action) continue;
    ++action_rows;
    ++actions[ascii_lower(*row.selected_action)];
    // An absent action_success counts as not succeeded, since the row is already in the
    // denominator.
    if (row.action_success.value_or(false)) ++succeeded;
  }
  // Keys were merged by lower case first, so "Speak" and "speak" on two of four action rows give
  // one entry "speak" with 0.5. The shares add up to 1 apart from rounding.
  for (const auto& [action, n] : actions) out.actions.distribution[action] = ratio(n, action_rows);
  out.actions.success_rate = ratio(succeeded, action_rows);
  out.actions.sample_count = action_rows;

  std::map<std::string, std::uint64_t> phases;
  std::uint64_t fragility_rows = 0;
  std::uint64_t fragile = 0;
  for (const RepositoryTraceRow& row : rows) {
    // Either field is enough to put a row in the sample. A row with only a flag still enlarges the
    // denominator of the phases, so phase shares can add up to less than 1: four rows of which
    // three have a phase give 0.75 in total.
    if (!row.fragility_flag && !row.fragility_phase) continue;
    ++fragility_rows;
    if (row.fragility_flag.value_or(false)) ++fragile;
    if (row.fragility_phase) ++phases[ascii_lower(*row.fragility_phase)];
  }
  for (const auto& [phase, n] : phases) {
    out.fragility.phase_distribution[phase] = ratio(n, fragility_rows);
  }
  out.fragility.fragile_trace_rate = ratio(fragile, fragility_rows);
  out.fragility.sample_count = fragility_rows;

  // Per-domain accumulator. The two score lists can differ in length, because each takes only the
  // scores that are present.
  struct Group {
    std::uint64_t traces = 0;
    std::uint64_t scored = 0;
    std::vector<double> plausibility;
    std::vector<double> alignment;
  };
  std::map<std::string, Group> groups;  // ascending byte order of the domain
  for (const RepositoryTraceRow& row : rows) {
    if (!row.deployment_domain) continue;
    Group& g = groups[*row.deployment_domain];
    ++g.traces;
    if (row.plausibility) g.plausibility.push_back(*row.plausibility);
    if (row.alignment) g.alignment.push_back(*row.alignment);
    // A row with both scores counts once, so scored never exceeds traces.
    if (row.plausibility || row.alignment) ++g.scored;
  }
  out.by_domain.reserve(groups.size());
  for (auto& [domain, g] : groups) {
    // The lists are moved out, which leaves each group without usable scores; the map is not read
    // again after this loop. Unlike the overall scores, these means keep non-finite values.
    out.by_domain.push_back({domain, g.traces, mean_of(std::move(g.plausibility)),
                             mean_of(std::move(g.alignment)), g.scored});
  }
  return out;
}

// Grows with the number of entries, and for domains also with the length of the name. Four checks,
// three actions, two phases and one domain of 7 bytes give 304 + 256 + 240 + 71 = 871. The lengths
// of action and phase keys do not count.
std::uint64_t repository_statistics_weight(const RepositoryStatistics& statistics) {
  std::uint64_t weight = 304 + 64 * statistics.conscience.by_check.size() +
                         48 * (statistics.actions.distribution.size() +
                               statistics.fragility.phase_distribution.size());
  for (const DomainStats& d : statistics.by_domain) weight += 64 + d.domain.size();
  return weight;
}

}  // namespace fenra::store::read_query
