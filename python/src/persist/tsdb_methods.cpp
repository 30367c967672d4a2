// The time-series summaries' Engine methods (see tsdb_methods.hpp): the arguments are read and
// checked here, in signature order, before the telemetry store of the engine's backend is asked.

#include "persist/tsdb_methods.hpp"

#include <array>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/pending_error.hpp"
#include "fenra/base/error.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/telemetry.hpp"
#include "fenra/engine/telemetry/telemetry_store.hpp"
#include "fenra/store/backend.hpp"

namespace fenra::py::persist_engine {

namespace {

namespace telemetry = engine::telemetry;
using store::telemetry::TypedSource;

// Built and returned rather than thrown, so that each caller writes the throw itself and the end
// of its control path stays visible.
engine::EngineError invalid(std::string text) {
  return engine::EngineError(engine::EngineError::Kind::kInvalidArgument, std::move(text));
}

// Finds the level whose codec word equals the argument exactly. No case folding or trimming is
// done, so "daily" matches while "Daily" or "daily " falls through to the refusal.
records::ConsolidationLevel level_of(const std::string& word) {
  // A level missing from this array is refused as unknown even if the codec has a word for it, so
  // a new level must be added here and to the array's size.
  constexpr std::array<records::ConsolidationLevel, 4> kLevels = {
      records::ConsolidationLevel::basic, records::ConsolidationLevel::daily,
      records::ConsolidationLevel::weekly, records::ConsolidationLevel::monthly};
  for (const records::ConsolidationLevel level : kLevels) {
    if (codecs::level_word(level) == word) return level;
  }
  throw invalid("unknown level: " + word);
}

// Reads one instant argument. `what` is the argument's name as the caller knows it: "from" gives a
// message that starts "from parse: ".
base::Instant instant_of(const std::string& text, std::string_view what) {
  try {
    return base::parse_rfc3339_strict(text);
  } catch (const base::InstantParseError& error) {
    throw invalid(std::string(what) + " parse: " + error.what());
  }
}

// Hands out a reference to the telemetry rows and leaves the owning pointer in `hold`. The
// caller's `hold` must outlive each use of the reference; a local pointer in here would drop its
// share on return.
telemetry::TelemetryRows& rows_of(const engine::EngineHandle& h,
                                  std::shared_ptr<telemetry::TelemetryRows>& hold) {
  hold = h.parts().backend->telemetry();
  return *hold;
}

// A store failure as the exception its code names, with its display text.
template <typename F>
decltype(auto) on_store(F&& fn) {
  // Only TelemetryError is translated; anything else thrown by the callable passes through.
  // decltype(auto) gives back exactly what the callable returns, so one wrapper serves the
  // vectors, the optional and the plain count type.
  try {
    return std::forward<F>(fn)();
  } catch (const store::telemetry::TelemetryError& error) {
    // The error code picks the exception class, and the text is passed along unchanged.
    throw lens_error_to_py(error.code(), error.what());
  }
}

// The shared body of the four consolidate methods, which differ only in the source they name.
std::string consolidate(engine::EngineHandle& h, const std::string& req_json,
                        TypedSource source) {
  records::ConsolidationRequest request;
  try {
    // Decoding comes first, so a malformed request is refused before the backend is asked for its
    // telemetry rows.
    request = codecs::read_consolidation_request_text(req_json);
  } catch (const base::Error& error) {
    throw invalid(std::string("ConsolidationRequest decode: ") + error.what());
  }
  // Declared outside the lambda so that the rows stay owned until the store call has finished and
  // its result is out.
  std::shared_ptr<telemetry::TelemetryRows> hold;
  const store::telemetry::TypedWrite write =
      on_store([&] { return telemetry::consolidate_typed(rows_of(h, hold), source, request); });
  // Written by hand because the two values are a boolean and a number, which need no JSON
  // escaping. A write from 12 rows gives {"summary_written":true,"source_rows":12}.
  return std::string("{\"summary_written\":") + (write.summary_written ? "true" : "false") +
         ",\"source_rows\":" + std::to_string(write.source_rows) + "}";
}

}  // namespace

std::string tsdb_consolidate_tasks(engine::EngineHandle& h, const std::string& req_json) {
  return consolidate(h, req_json, TypedSource::kTasks);
}
std::string tsdb_consolidate_traces(engine::EngineHandle& h, const std::string& req_json) {
  return consolidate(h, req_json, TypedSource::kTraces);
}
std::string tsdb_consolidate_audit(engine::EngineHandle& h, const std::string& req_json) {
  return consolidate(h, req_json, TypedSource::kAudit);
}
std::string tsdb_consolidate_conversations(engine::EngineHandle& h, const std::string& req_json) {
  return consolidate(h, req_json, TypedSource::kConversations);
}

std::string tsdb_query_summaries(engine::EngineHandle& h, const std::string& level,
                                 const std::string& tenant_id, const std::string& from_rfc3339,
                                 const std::string& to_rfc3339) {
  // The arguments are read one at a time, so with several bad ones the first in this order is
  // reported: the level, then from, then to.
  const records::ConsolidationLevel parsed = level_of(level);
  const base::Instant from = instant_of(from_rfc3339, "from");
  const base::Instant to = instant_of(to_rfc3339, "to");
  // rows_of fills this inside the lambda, so a failure to reach the rows goes through on_store's
  // translation too.
  std::shared_ptr<telemetry::TelemetryRows> hold;
  const std::vector<records::MetricSummary> summaries = on_store(
      [&] { return telemetry::query_summaries(rows_of(h, hold), parsed, tenant_id, from, to); });
  std::string out = "[";
  for (const records::MetricSummary& summary : summaries) {
    // The opening bracket is one character, so a size above 1 means an element has already been
    // written and a comma is due. No summaries give [], two give [a,b] with no trailing comma.
    if (out.size() > 1) out.push_back(',');
    out += codecs::write_metric_summary(summary);
  }
  out.push_back(']');
  return out;
}

std::optional<std::string> tsdb_get_summary(engine::EngineHandle& h, const std::string& level,
                                            const std::string& tenant_id,
                                            const std::string& metric_name,
                                            const std::string& period_start_rfc3339) {
  const records::ConsolidationLevel parsed = level_of(level);
  const base::Instant start = instant_of(period_start_rfc3339, "period_start");
  std::shared_ptr<telemetry::TelemetryRows> hold;
  const std::optional<records::MetricSummary> summary = on_store([&] {
    return telemetry::get_summary(rows_of(h, hold), parsed, tenant_id, metric_name, start);
  });
  // An absent summary is an empty optional, not an error and not the text "null".
  if (!summary) return std::nullopt;
  return codecs::write_metric_summary(*summary);
}

std::uint64_t tsdb_prune_summaries(engine::EngineHandle& h, const std::string& level,
                                   const std::string& tenant_id,
                                   const std::string& before_rfc3339) {
  const records::ConsolidationLevel parsed = level_of(level);
  // Parsed ahead of the store call, so a mistyped cutoff cannot start a prune.
  const base::Instant before = instant_of(before_rfc3339, "before");
  std::shared_ptr<telemetry::TelemetryRows> hold;
  return on_store(
      [&] { return telemetry::prune_summaries(rows_of(h, hold), parsed, tenant_id, before); });
}

std::string tsdb_query_summary_nodes(engine::EngineHandle& h, const std::string& node_type,
                                     const std::string& level, const std::string& tenant_id,
                                     const std::string& from_rfc3339,
                                     const std::string& to_rfc3339) {
  // node_type is the first parameter but is not checked here; it goes as given to
  // query_summary_nodes, after the level and both instants have been accepted.
  const records::ConsolidationLevel parsed = level_of(level);
  const base::Instant from = instant_of(from_rfc3339, "from");
  const base::Instant to = instant_of(to_rfc3339, "to");
  std::shared_ptr<telemetry::TelemetryRows> hold;
  const std::vector<base::json::Value> nodes = on_store([&] {
    return telemetry::query_summary_nodes(rows_of(h, hold), node_type, parsed, tenant_id, from,
                                          to);
  });
  // Each object re-written compactly with its members in name order.
  std::string out = "[";
  for (const base::json::Value& node : nodes) {
    if (out.size() > 1) out.push_back(',');
    // This writer appends straight to the output, unlike write_metric_summary, which returns a
    // string. The comma test above works the same way, by the size of `out`.
    base::json::write_compact_sorted(node, out);
  }
  out.push_back(']');
  return out;
}

}  // namespace fenra::py::persist_engine
