/*
 * Answers a repository statistics request as JSON, from the cache when it holds the result and
 * otherwise by computing over trace rows from the lens store. The field tables come first: the
 * filter's drives decoding, the others the writing of the nested result. They stand ahead of the
 * functions that use them because C++ wants a specialisation declared before its first use. A
 * request resolves the caller's scope, looks in the cache, then reads, computes, stores and
 * writes.
 */
#include "fenra/engine/lens/repository_statistics.hpp"

#include <chrono>
#include <memory>

#include "fenra/codecs/detail/walk.hpp"
#include "fenra/engine/cache/read_cache.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/trace/analytics.hpp"
#include "fenra/store/common/read_query/trace_filter_codec.hpp"
#include "fenra/store/backend.hpp"
#include "fenra/store/common/read_query/pages.hpp"
#include "fenra/store/lens.hpp"

namespace fenra::codecs {

namespace rs = store::read_query;

// A list's elements are read by an unqualified call that sees the word reader only through
// argument-dependent lookup: this overload, in the kinds' own namespace, hands the task-class
// words of the filter's list to it.
template <typename Src>
rs::TaskClass read_kind(Src& src, Word<rs::TaskClass> kind) {
  // Must stay qualified: an unqualified call could pick this same overload again and recurse.
  return detail::read_kind(src, kind);
}

// Only window is declared required; the other five fields are declared with defaults.
template <>
inline constexpr auto fields<rs::RepositoryFilter> = table<rs::RepositoryFilter>(
    "RepositoryFilter", required("window", &rs::RepositoryFilter::window),
    in_array_required(defaulted("agent_id_hashes", &rs::RepositoryFilter::agent_id_hashes)),
    in_array_required(
        defaulted("deployment_domains", &rs::RepositoryFilter::deployment_domains)),
    in_array_required(defaulted("cohort_scope_in", &rs::RepositoryFilter::cohort_scope_in)),
    in_array_required(defaulted("task_classes", &rs::RepositoryFilter::task_classes)),
    in_array_required(defaulted("fragility_only", &rs::RepositoryFilter::fragility_only)));

// The member std_dev goes out under the key "std", the one place in these tables where key and
// member name differ.
template <>
inline constexpr auto fields<rs::ScoreDistribution> = table<rs::ScoreDistribution>(
    "ScoreDistribution", required("mean", &rs::ScoreDistribution::mean),
    required("std", &rs::ScoreDistribution::std_dev),
    required("p50", &rs::ScoreDistribution::p50), required("p95", &rs::ScoreDistribution::p95),
    required("sample_count", &rs::ScoreDistribution::sample_count));

template <>
inline constexpr auto fields<rs::CheckStats> = table<rs::CheckStats>(
    "CheckStats", required("pass_rate", &rs::CheckStats::pass_rate),
    required("sample_count", &rs::CheckStats::sample_count));

template <>
inline constexpr auto fields<rs::DomainStats> = table<rs::DomainStats>(
    "DomainStats", required("domain", &rs::DomainStats::domain),
    required("traces", &rs::DomainStats::traces),
    required("avg_plausibility", &rs::DomainStats::avg_plausibility),
    required("avg_alignment", &rs::DomainStats::avg_alignment),
    required("sample_count", &rs::DomainStats::sample_count));

template <>
inline constexpr auto fields<rs::RepositoryTotals> = table<rs::RepositoryTotals>(
    "RepositoryTotals", required("traces", &rs::RepositoryTotals::traces),
    required("agents", &rs::RepositoryTotals::agents),
    required("domains", &rs::RepositoryTotals::domains));

template <>
inline constexpr auto fields<rs::RepositoryScores> = table<rs::RepositoryScores>(
    "RepositoryScores", required("plausibility", &rs::RepositoryScores::plausibility),
    required("alignment", &rs::RepositoryScores::alignment));

template <>
inline constexpr auto fields<rs::ConscienceStats> = table<rs::ConscienceStats>(
    "ConscienceStats", required("pass_rate", &rs::ConscienceStats::pass_rate),
    required("override_rate", &rs::ConscienceStats::override_rate),
    required("by_check", &rs::ConscienceStats::by_check),
    required("sample_count", &rs::ConscienceStats::sample_count));

template <>
inline constexpr auto fields<rs::ActionStats> = table<rs::ActionStats>(
    "ActionStats", required("distribution", &rs::ActionStats::distribution),
    required("success_rate", &rs::ActionStats::success_rate),
    required("sample_count", &rs::ActionStats::sample_count));

template <>
inline constexpr auto fields<rs::FragilityStats> = table<rs::FragilityStats>(
    "FragilityStats", required("fragile_trace_rate", &rs::FragilityStats::fragile_trace_rate),
    required("phase_distribution", &rs::FragilityStats::phase_distribution),
    required("sample_count", &rs::FragilityStats::sample_count));

// The nested records are written by their own tables above, so a key changed there changes this
// document too. Since cache_hit is one of the fields, the same statistics read differently when
// computed and when served from the cache.
template <>
inline constexpr auto fields<rs::RepositoryStatistics> = table<rs::RepositoryStatistics>(
    "RepositoryStatistics", required("period", &rs::RepositoryStatistics::period),
    required("totals", &rs::RepositoryStatistics::totals),
    required("scores", &rs::RepositoryStatistics::scores),
    required("conscience", &rs::RepositoryStatistics::conscience),
    required("actions", &rs::RepositoryStatistics::actions),
    required("fragility", &rs::RepositoryStatistics::fragility),
    required("by_domain", &rs::RepositoryStatistics::by_domain),
    required("sample_count", &rs::RepositoryStatistics::sample_count),
    required("evaluated_at_unix_ms", &rs::RepositoryStatistics::evaluated_at_unix_ms),
    required("cache_hit", &rs::RepositoryStatistics::cache_hit));

}  // namespace fenra::codecs

namespace fenra::engine::lens {

namespace rq = store::read_query;

rq::RepositoryFilter read_repository_filter(std::string_view json_text) {
  return codecs::detail::read_document(json_text, codecs::fields<rq::RepositoryFilter>, true);
}

// Failures in the writer are rethrown as base::Error with the record's name in front, so a caller
// that handles base::Error sees them as well.
std::string write_json(const rq::RepositoryStatistics& statistics) {
  std::string out;
  out.reserve(128);
  try {
    codecs::detail::write_record(codecs::fields<rq::RepositoryStatistics>, statistics, out);
  } catch (const std::exception& error) {
    throw base::Error(std::string("RepositoryStatistics encode: ") + error.what());
  }
  return out;
}

std::string get_repository_statistics(const EngineParts& parts, const rq::RepositoryFilter& filter,
                                      const std::optional<std::string>& caller_occurrence_key_id) {
  // Resolved before the cache is consulted, so a cached answer cannot bypass this step; the key
  // and the row query both need the scope.
  const rq::CallerScope scope =
      analytics::resolve_caller_admission(parts, caller_occurrence_key_id);
  // May be null, in which case the lookup and the later put are both skipped and each request is
  // computed.
  cache::ReadCache* const results = parts.repository_statistics_cache.get();
  std::optional<cache::CacheKey> key;
  if (results) {
    // The scope belongs in the key beside the filter: without it, statistics computed for one
    // caller could answer another who may see different rows. The key is built once and used again
    // for the put, so the result is filed under the bucket that was searched.
    key = cache::repository_statistics_key(filter, scope, results->bucket());
    if (auto cached = results->get_as<rq::RepositoryStatistics>(*key)) {
      // The flag is set on a copy because the cached object is shared; the entry itself stays as
      // it was computed. Nothing else is changed, so a hit repeats the figures of the earlier
      // computation.
      rq::RepositoryStatistics hit = *cached;
      hit.cache_hit = true;
      return write_json(hit);
    }
  }
  const std::vector<rq::RepositoryTraceRow> rows =
      parts.backend->lens()->repository_trace_rows(filter, scope);
  // The clock is read after the rows have arrived, so the time given to the computation is not
  // earlier than the read.
  const std::int64_t now_ms = cache::unix_millis(base::Instant::now());
  // Held as shared and const so that the cache and the writing below can use one object without a
  // copy.
  auto statistics = std::make_shared<const rq::RepositoryStatistics>(
      rq::compute_repository_statistics(filter.window, rows, now_ms, false));
  // The key was filled in whenever results is set, so reading it here is valid. The weight is
  // worked out from the finished statistics and handed over with them.
  if (results) results->put(*key, statistics, rq::repository_statistics_weight(*statistics));
  return write_json(*statistics);
}

}  // namespace fenra::engine::lens
