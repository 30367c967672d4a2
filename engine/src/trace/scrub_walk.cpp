/*
 * Rewrites the strings inside JSON traces according to the trace level. Generic returns the trace
 * as it came, Detailed applies the scrub patterns, and the remaining level first sends selected
 * strings through the named-entity model and then applies the patterns. For that level one walk
 * collects the texts, a single model call treats them, and a second walk puts the results back by
 * position, so both walks must visit and select strings identically. Traces that were scrubbed
 * then have to pass check_result, and failures found here are thrown as ScrubError.
 */
#include "fenra/engine/trace/scrub_walk.hpp"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>

#include "fenra/engine/trace/scrub_leak_probes.hpp"
#include "scrub_text.hpp"

namespace fenra::engine::trace {

using base::json::Value;

ScrubError ScrubError::invalid_trace_level(std::string_view level) {
  return {Kind::InvalidTraceLevel, "invalid trace level: " + std::string(level)};
}
ScrubError ScrubError::ner_inference(std::string_view message) {
  return {Kind::NerInference, "NER inference failed: " + std::string(message)};
}
ScrubError ScrubError::depth_exceeded(std::uint64_t depth) {
  return {Kind::DepthExceeded,
          "walker recursion exceeded depth limit (" + std::to_string(depth) + ")"};
}
ScrubError ScrubError::year_residue(std::uint64_t matches) {
  return {Kind::YearResidue, "year-residue check failed: redacted output still contains " +
                                 std::to_string(matches) + " historical-year matches"};
}
ScrubError ScrubError::probe_matched() {
  return {Kind::ProbeMatched, "operator probe matched in scrubbed output (FENRALENS_LEAK_PROBES)"};
}
ScrubError ScrubError::ner_model_missing() {
  return {Kind::NerModelMissing,
          "NER model not configured \u2014 full_traces cannot be scrubbed without it"};
}

bool is_ner_scope_field(std::string_view key) {
  // Built once, on first use; the views point into NER_SCOPE_FIELDS, so lookups copy nothing.
  // Matching is exact, including letter case.
  static const std::unordered_set<std::string_view> fields(NER_SCOPE_FIELDS.begin(),
                                                           NER_SCOPE_FIELDS.end());
  return fields.contains(key);
}

bool is_token_like(std::string_view text) {
  // The limit is in bytes. in_progress passes, while In progress fails on its capital and on its
  // space. Empty text passes too.
  if (text.size() > 24) return false;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || (c >= 'A' && c <= 'Z')) return false;
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') return false;
  }
  return true;
}

records::TraceLevel parse_scrub_trace_level(std::string_view word) {
  if (auto level = records::parse_trace_level(word)) return *level;
  throw ScrubError::invalid_trace_level(word);
}

namespace {

// A depth equal to the limit is still allowed; the error reports the depth that was refused, not
// the limit.
void enter(std::uint64_t depth) {
  if (depth > MAX_WALK_DEPTH) throw ScrubError::depth_exceeded(depth);
}

// The members of `object` in ascending byte order of their keys, for the walks' visiting order;
// the object itself keeps its own member order.
template <typename Object>
auto members_by_key(Object& object) {
  using Member = std::remove_reference_t<decltype(*object.begin())>;
  // Pointers rather than copies, so the walks can change values in place; they hold only while no
  // member is added to or removed from the object.
  std::vector<Member*> members;
  members.reserve(object.size());
  for (Member& member : object) members.push_back(&member);
  const auto by_key = [](const Member* a, const Member* b) { return a->first < b->first; };
  if (!std::is_sorted(members.begin(), members.end(), by_key)) {
    std::stable_sort(members.begin(), members.end(), by_key);
  }
  return members;
}

// A string the named-entity pass treats, given its scope.
bool wants_ner(bool in_scope, const std::string& text) {
  // Shared by collect_ner_texts and apply_scrub: if the two selected strings differently, later
  // results would land on the wrong strings.
  return in_scope && !is_token_like(text) && !is_blank(text);
}

// Runs on the finished trace and throws, so a trace that fails is not returned. Year matches are
// tested first and so decide the error when both tests would fail.
void check_result(const Value& trace) {
  if (const std::uint64_t years = count_year_residue(trace); years > 0) {
    throw ScrubError::year_residue(years);
  }
  if (leak_probe_matched(trace)) throw ScrubError::probe_matched();
}

// Neither the patterns nor check_result run for this level, and the stats stay at their defaults.
ScrubbedTrace untouched(Value trace) {
  return {.trace = std::move(trace),
          .stats = {},
          .ner_ran = false,
          .level = records::TraceLevel::Generic};
}

}  // namespace

// Only string values are rewritten; keys stay as they are. The root has depth 0, so in {"a":["x"]}
// the string is visited at depth 2.
void scrub_patterns_walk(Value& value, ScrubStats& stats, std::uint64_t depth) {
  enter(depth);
  stats.walker_max_depth = std::max(stats.walker_max_depth, depth);
  switch (value.type()) {
    case base::json::Type::String: {
      const std::string& text = value.as_string();
      if (is_blank(text)) return;
      std::string scrubbed = apply_scrub_patterns(text, stats);
      // Only a real change counts as a modified field and replaces the value.
      if (scrubbed != value.as_string()) {
        ++stats.fields_modified;
        value = Value(std::move(scrubbed));
      }
      return;
    }
    case base::json::Type::Array:
      for (Value& element : value.as_array()) scrub_patterns_walk(element, stats, depth + 1);
      return;
    case base::json::Type::Object:
      for (auto* member : members_by_key(value.as_object())) {
        scrub_patterns_walk(member->second, stats, depth + 1);
      }
      return;
    default:
      return;
  }
}

void collect_ner_texts(const Value& value, bool in_scope, std::uint64_t depth,
                       std::vector<std::string>& texts) {
  enter(depth);
  switch (value.type()) {
    case base::json::Type::String:
      if (wants_ner(in_scope, value.as_string())) texts.push_back(value.as_string());
      return;
    case base::json::Type::Array:
      for (const Value& element : value.as_array()) {
        collect_ner_texts(element, in_scope, depth + 1, texts);
      }
      return;
    case base::json::Type::Object:
      for (const auto* member : members_by_key(value.as_object())) {
        // Scope is inherited: once a key is in scope, every string below it is too, however deeply
        // nested and whatever the inner keys.
        collect_ner_texts(member->second, in_scope || is_ner_scope_field(member->first), depth + 1,
                          texts);
      }
      return;
    default:
      return;
  }
}

void apply_scrub(Value& value, bool in_scope, std::span<const std::string> results,
                 std::size_t& next_result, ScrubStats& stats, std::uint64_t depth) {
  enter(depth);
  stats.walker_max_depth = std::max(stats.walker_max_depth, depth);
  switch (value.type()) {
    case base::json::Type::String: {
      std::string text = value.as_string();
      // Tests the text before anything replaces it, as collect_ner_texts did. next_result is
      // shared by the whole recursion, so each selected string takes the next result in line.
      if (wants_ner(in_scope, text) && next_result < results.size()) {
        text = results[next_result++];
      }
      // The patterns run after the model, so they also cover the text it returned.
      if (!is_blank(text)) text = apply_scrub_patterns(std::move(text), stats);
      value = Value(std::move(text));
      // Goes up for each string visited, changed or not, unlike in scrub_patterns_walk.
      ++stats.fields_modified;
      return;
    }
    case base::json::Type::Array:
      for (Value& element : value.as_array()) {
        apply_scrub(element, in_scope, results, next_result, stats, depth + 1);
      }
      return;
    case base::json::Type::Object:
      for (auto* member : members_by_key(value.as_object())) {
        apply_scrub(member->second, in_scope || is_ner_scope_field(member->first), results,
                    next_result, stats, depth + 1);
      }
      return;
    default:
      return;
  }
}

ScrubbedTrace scrub_trace(Value trace, records::TraceLevel level) {
  if (level == records::TraceLevel::Generic) return untouched(std::move(trace));
  ScrubStats stats;
  bool ner_ran = false;
  if (level == records::TraceLevel::Detailed) {
    scrub_patterns_walk(trace, stats, 0);
  } else {
    // Checked before the walk, so a missing model stops the scrub even when no string would need
    // it.
    if (ner_backend() == nullptr) throw ScrubError::ner_model_missing();
    ner_ran = true;
    std::vector<std::string> texts;
    collect_ner_texts(trace, false, 0, texts);
    std::vector<std::string> results;
    if (!texts.empty()) results = ner_scrub_texts(std::move(texts), stats);
    std::size_t next = 0;
    apply_scrub(trace, false, results, next, stats, 0);
  }
  check_result(trace);
  return {.trace = std::move(trace), .stats = stats, .ner_ran = ner_ran, .level = level};
}

std::vector<ScrubbedTrace> scrub_traces_batch(std::vector<Value> traces,
                                              records::TraceLevel level) {
  std::vector<ScrubbedTrace> out;
  if (traces.empty()) return out;
  out.reserve(traces.size());
  if (level == records::TraceLevel::Generic) {
    for (Value& trace : traces) out.push_back(untouched(std::move(trace)));
    return out;
  }
  ScrubStats stats;
  bool ner_ran = false;
  if (level == records::TraceLevel::Detailed) {
    for (Value& trace : traces) scrub_patterns_walk(trace, stats, 0);
  } else {
    if (ner_backend() == nullptr) throw ScrubError::ner_model_missing();
    ner_ran = true;
    // One model call for every text of every trace; ends[i] is where trace i's texts end.
    std::vector<std::string> texts;
    std::vector<std::size_t> ends;
    ends.reserve(traces.size());
    for (const Value& trace : traces) {
      collect_ner_texts(trace, false, 0, texts);
      ends.push_back(texts.size());
    }
    std::vector<std::string> results;
    if (!texts.empty()) results = ner_scrub_texts(std::move(texts), stats);
    // The results line up with the texts; each trace takes its own slice of them.
    const std::span<const std::string> all(results);
    std::size_t begin = 0;
    for (std::size_t i = 0; i < traces.size(); ++i) {
      // Traces with 2, 0 and 3 texts have ends 2, 2 and 5, hence the slices 0 to 2, an empty one,
      // and 2 to 5. The min keeps a slice inside the results.
      const std::size_t end = std::min(ends[i], all.size());
      std::size_t next = 0;
      apply_scrub(traces[i], false, all.subspan(begin, end - begin), next, stats, 0);
      begin = end;
    }
  }
  // All traces are checked before any is handed over, so one failing trace fails the whole batch.
  for (const Value& trace : traces) check_result(trace);
  for (Value& trace : traces) {
    // Each trace carries a copy of the same stats, which are totals for the whole batch.
    out.push_back({.trace = std::move(trace), .stats = stats, .ner_ran = ner_ran, .level = level});
  }
  return out;
}

}  // namespace fenra::engine::trace
