// receive_and_persist: the host's direct-ingest door for one trace batch. The pipeline and its
// refusals are the engine's (fenra/engine/trace_batch_door.hpp); this file picks the verify
// mode and the scrubber, runs the consent sweep after a stored batch, and hands the outcome to
// the result converter, which raises a refusal with its kind (and detail) as the exception's
// arguments.

#include <string_view>
#include <variant>

#include "fenra/engine/trace/scrubber.hpp"
#include "fenra/engine/trace_batch_door.hpp"
#include "persist/consent_backlog.hpp"
#include "persist/engine_methods.hpp"
#include "persist/python_scrubber.hpp"

namespace fenra::py::persist_engine {

IngestDoorOutcome receive_and_persist(engine::EngineHandle& h,
                                      const std::vector<std::uint8_t>& body, bool pre_verified) {
  // The host's scrubber when the engine was built with one; else the null scrubber, which leaves
  // content as it is (the pipeline then refuses a full_traces batch no named-entity pass treated).
  static const engine::trace::NullScrubber kNull;
  const std::shared_ptr<const engine::trace::Scrubber> chosen = scrubber_of(h.parts());
  const engine::TraceBatchOutcome outcome = engine::receive_and_persist(
      h.parts(), std::string_view(reinterpret_cast<const char*>(body.data()), body.size()),
      pre_verified ? engine::trace::VerifyMode::TrustPreVerified : engine::trace::VerifyMode::Full,
      chosen ? *chosen : kNull);
  if (const auto* refusal = std::get_if<engine::TraceBatchRefusal>(&outcome)) {
    return IngestRefusal{refusal->node_fault, refusal->kind, refusal->detail};
  }
  const engine::trace::BatchSummary& s = std::get<engine::trace::BatchSummary>(outcome);
  // The batch is stored; the sweep that follows it can only log, never refuse the batch.
  sweep_after_ingest_batch(h.parts().services);
  return IngestCounts{{s.envelopes_processed, s.trace_events_inserted, s.trace_events_conflicted,
                       s.trace_llm_calls_inserted, s.scrubbed_fields, s.signatures_verified}};
}

}  // namespace fenra::py::persist_engine
