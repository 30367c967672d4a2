// The consent sweep's Python doors (see consent_backlog.hpp and record_methods.hpp).

#include "persist/consent_backlog.hpp"

#include <exception>
#include <string>

#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/consent_sweep.hpp"
#include "persist/record_methods.hpp"

namespace fenra::py::persist_engine {

namespace {

constexpr std::string_view kLogTarget = "fenra_persist::engine";

// The report as Python sees it; declined_grants stays inside the engine.
std::string report_json(const engine::ConsentSweepReport& report) {
  namespace json = base::json;
  json::Array examples;
  for (const std::string& dimension : report.unmatched_dimension_examples) {
    examples.emplace_back(dimension);
  }
  json::Object out;
  out.push_back("promoted", report.promoted);
  out.push_back("widened", report.widened);
  out.push_back("awaiting_actor", report.awaiting_actor);
  out.push_back("awaiting_roster", report.awaiting_roster);
  out.push_back("skipped", report.skipped);
  out.push_back("skipped_unmatched_dimension", report.skipped_unmatched_dimension);
  out.push_back("unmatched_dimension_examples", json::Value(std::move(examples)));
  return json::write_compact(json::Value(std::move(out)));
}

}  // namespace

// The engine refuses a run without a local signer (a runtime error naming the method); a
// failed run raises the store's error as every door does.
std::string promote_consented_backlog(engine::EngineHandle& h) {
  return report_json(engine::run_consent_sweep(h.parts().services));
}

void sweep_after_ingest_batch(const engine::EngineServices& services) {
  if (!services.local_signer) {
    base::log::debug(kLogTarget,
                     "receive_and_persist: no local_signer configured — skipping the #509 "
                     "consent-sweep chokepoint (a)");
    return;
  }
  try {
    engine::run_consent_sweep(services);
  } catch (const std::exception& error) {
    base::log::warn(kLogTarget,
                    "receive_and_persist: consent-sweep chokepoint (a) failed; backlog "
                    "self-heals at the next chokepoint",
                    {{"error", std::string_view(error.what())}});
  }
}

}  // namespace fenra::py::persist_engine
