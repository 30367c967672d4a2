#pragma once

// The consent sweep as the Python doors run it: on demand (promote_consented_backlog, declared
// with the record doors) and after a trace-ingest batch; the emit doors hand the emission the
// engine's emission_consent_sweep. The
// sweep blocks the calling thread; every door here already runs on the engine's runtime.

#include "fenra/engine/engine_services.hpp"

namespace fenra::py::persist_engine {

// The sweep after a trace-ingest batch. Without a local signer it is skipped with a DEBUG
// event; a failure is logged at WARN and never fails the batch.
void sweep_after_ingest_batch(const engine::EngineServices& services);

}  // namespace fenra::py::persist_engine
