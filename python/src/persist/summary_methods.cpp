// Telemetry batches and the summary-side readers of the time-series scope: arguments are read
// here with the interpreter lock held, so a refused document touches no store; the statements
// are the telemetry store's, over the engine's backend.

#include "persist/summary_methods.hpp"

#include <string>
#include <vector>

#include "binding/pending_error.hpp"
#include "fenra/base/error.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/codecs/telemetry.hpp"
#include "fenra/engine/telemetry/telemetry_store.hpp"
#include "fenra/store/backend.hpp"

namespace fenra::py::persist_engine {

namespace {

namespace telemetry = engine::telemetry;

engine::EngineError invalid(std::string text) {
  return engine::EngineError(engine::EngineError::Kind::kInvalidArgument, std::move(text));
}

// A store failure as the exception its code names, with its display text.
template <typename F>
decltype(auto) on_store(F&& fn) {
  try {
    return std::forward<F>(fn)();
  } catch (const telemetry::TelemetryError& error) {
    throw lens_error_to_py(error.code(), error.what());
  }
}

// An RFC 3339 argument, any offset, as a UTC instant; "{what} parse: {}" when it is none.
base::Instant instant_argument(const std::string& text, std::string_view what) {
  try {
    return base::parse_rfc3339(text);
  } catch (const base::Error& error) {
    throw invalid(std::string(what) + " parse: " + error.what());
  }
}

}  // namespace

std::int64_t telemetry_record_metrics_batch(engine::EngineHandle& h, const std::string& obs_json) {
  std::vector<records::MetricObservation> observations;
  try {
    observations = codecs::read_metric_observation_list_text(obs_json);
  } catch (const base::Error& error) {
    throw invalid(std::string("Vec<MetricObservation> decode: ") + error.what());
  }
  return on_store([&] {
    return telemetry::record_metrics_batch(*h.parts().backend->telemetry(), observations);
  });
}

std::string tsdb_count_edges_by_relationship_in_window(engine::EngineHandle& h,
                                                       const std::string& from_rfc3339,
                                                       const std::string& to_rfc3339) {
  const base::Instant from = instant_argument(from_rfc3339, "from");
  const base::Instant to = instant_argument(to_rfc3339, "to");
  return on_store([&] {
    return telemetry::count_edges_by_relationship_in_window(*h.parts().backend->telemetry(), from,
                                                            to);
  });
}

}  // namespace fenra::py::persist_engine
