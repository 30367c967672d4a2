/*
 * Hands out the pinned trace-summary manifest with its digest, and runs the attestation backfill
 * over the engine's parts, returning its report as JSON.
 */
#include "persist/trace_backfill_methods.hpp"

#include <stdexcept>
#include <string>

#include "binding/pending_error.hpp"
#include "fenra/base/error.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/engine/contract_hashes.hpp"
#include "fenra/engine/trace/trace_backfill.hpp"

namespace fenra::py::persist_engine {

PinnedManifestText trace_summary_extraction(engine::EngineHandle&) {
  for (const engine::ContractHash& contract : engine::contract_hashes()) {
    if (contract.contract != "trace_summary_extraction_sha256") continue;
    // Sorted compact text: the canonical bytes the pin is the digest of.
    return {base::json::write_compact_sorted(contract.manifest()), std::string(contract.pinned)};
  }
  // Reached only when the contract table has no entry of that name, so it is a logic error and not
  // bad input.
  throw std::logic_error("no pinned trace summary extraction contract");
}

std::string backfill_trace_attestations(engine::EngineHandle& h) {
  const engine::trace::TraceBackfillReport report =
      engine::trace::backfill_trace_attestations(h.parts());
  // The backfill ran above, outside this try, so its own failure is never worded as a
  // serialization failure.
  try {
    return engine::trace::trace_backfill_report_json(report);
  } catch (const base::Error& e) {
    throw PendingError{ExcClass::kRuntimeError,
                       std::string("backfill report serialize: ") + e.what()};
  }
}

}  // namespace fenra::py::persist_engine
