// The telemetry store's Engine methods (see steward_methods.hpp): the JSON arguments are read
// here, so a refused document touches no store; the rules and statements are the telemetry
// store's, over the engine's backend.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binding/pending_error.hpp"
#include "fenra/base/error.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/codecs/telemetry.hpp"
#include "fenra/engine/telemetry/telemetry_store.hpp"
#include "fenra/store/backend.hpp"
#include "persist/steward_methods.hpp"
#include "persist/summary_methods.hpp"

namespace fenra::py::persist_engine {

namespace {

namespace telemetry = engine::telemetry;

// Runs one codec reader and turns its base::Error into an invalid-argument error that names the
// expected type, for example "MetricFilter decode: " followed by the reader's reason. The text
// comes first and the type name second here, both of them string-like, so take care with the order
// when adding a call.
template <typename Read>
auto decode(const std::string& json, std::string_view what, Read&& read) {
  try {
    return read(json);
  } catch (const base::Error& error) {
    throw engine::EngineError(engine::EngineError::Kind::kInvalidArgument,
                              std::string(what) + " decode: " + error.what());
  }
}

// Hands out a shared pointer that callers dereference in place; the temporary keeps the rows alive
// until the whole telemetry call has finished. Call it inside the on_store lambda, so that a
// TelemetryError raised while getting the rows is converted too.
std::shared_ptr<telemetry::TelemetryRows> rows_of(const engine::EngineHandle& h) {
  return h.parts().backend->telemetry();
}

// A store failure as the exception its code names, with its display text.
template <typename F>
decltype(auto) on_store(F&& fn) {
  // Only TelemetryError is converted. Anything else, such as a base::Error of another kind, goes
  // on to the caller, which is why telemetry_list_metrics has handlers of its own.
  try {
    return std::forward<F>(fn)();
  } catch (const telemetry::TelemetryError& error) {
    throw lens_error_to_py(error.code(), error.what());
  }
}

// An RFC 3339 argument, any offset, as a UTC instant; "{what} parse: {}" when it is none.
base::Instant instant_argument(const std::string& text, std::string_view what) {
  // For example, 2024-01-01T02:00:00+02:00 and 2024-01-01T00:00:00Z give the same instant.
  try {
    return base::parse_rfc3339(text);
  } catch (const base::Error& error) {
    throw engine::EngineError(engine::EngineError::Kind::kInvalidArgument,
                              std::string(what) + " parse: " + error.what());
  }
}

}  // namespace

void telemetry_record_metric(engine::EngineHandle& h, const std::string& obs_json) {
  // The observation is fully decoded before on_store runs, so the lambda works on a finished value
  // and a refused document never asks the backend for its rows.
  const records::MetricObservation observation =
      decode(obs_json, "MetricObservation", codecs::read_metric_observation_text);
  on_store([&] { telemetry::record_metric(*rows_of(h), observation); });
}

std::int64_t telemetry_record_metrics_batch(engine::EngineHandle& h, const std::string& obs_json) {
  const std::vector<records::MetricObservation> observations =
      decode(obs_json, "Vec<MetricObservation>", codecs::read_metric_observation_list_text);
  return on_store([&] { return telemetry::record_metrics_batch(*rows_of(h), observations); });
}

std::string telemetry_list_metrics(engine::EngineHandle& h, const std::string& filter_json,
                                   const std::optional<std::string>& cursor_json,
                                   std::int64_t limit) {
  const records::MetricFilter filter =
      decode(filter_json, "MetricFilter", codecs::read_metric_filter_text);
  // Left empty when no cursor is given; a cursor that is given but malformed is refused, not
  // treated as absent.
  std::optional<records::MetricCursor> cursor;
  if (cursor_json) cursor = decode(*cursor_json, "MetricCursor", codecs::read_metric_cursor_text);
  // The decoding above stays outside this try on purpose: a base::Error in here is reported as
  // kEnvironment, which would be the wrong kind for a bad argument.
  try {
    return on_store([&] { return telemetry::list_metrics(*rows_of(h), filter, cursor, limit); });
  } catch (const PendingError&) {
    // Handlers are tried in order, so this one stands first to let an already converted store
    // failure leave unchanged, out of reach of the broader handler below.
    throw;
  } catch (const base::Error& error) {
    // The page itself could not be written.
    throw engine::EngineError(engine::EngineError::Kind::kEnvironment, error.what());
  }
}

std::string telemetry_consolidate_period(engine::EngineHandle& h, const std::string& req_json) {
  const records::ConsolidationRequest request =
      decode(req_json, "ConsolidationRequest", codecs::read_consolidation_request_text);
  const records::ConsolidationOutcome outcome =
      on_store([&] { return telemetry::consolidate_period(*rows_of(h), request); });
  // Written once on_store has returned, so the conversion of store failures covers the
  // consolidation but not this step.
  return codecs::write_consolidation_outcome(outcome);
}

std::string tsdb_count_edges_by_relationship_in_window(engine::EngineHandle& h,
                                                       const std::string& from_rfc3339,
                                                       const std::string& to_rfc3339) {
  // Both bounds are parsed before the store is asked, from first: if neither is valid, the message
  // begins with "from parse: ".
  const base::Instant from = instant_argument(from_rfc3339, "from");
  const base::Instant to = instant_argument(to_rfc3339, "to");
  return on_store(
      [&] { return telemetry::count_edges_by_relationship_in_window(*rows_of(h), from, to); });
}

}  // namespace fenra::py::persist_engine
