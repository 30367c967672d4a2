#pragma once

// The consent sweep as the Python doors run it: on demand (promote_consented_backlog, declared
// with the record doors), after a trace-ingest batch, and after an emitted consent grant. The
// sweep blocks the calling thread; every door here already runs on the engine's runtime.

#include "fenra/engine/emit.hpp"
#include "fenra/engine/engine_services.hpp"

namespace fenra::py::persist_engine {

// The sweep an emit door hands to the emission (which runs it after a consent grant of this
// node and logs its failure): a run over `services`, which must outlive it; none when the
// engine holds no local software signing identity, whose sweep could not run.
engine::ConsentSweep consent_sweep_for(const engine::EngineServices& services);

// The sweep after a trace-ingest batch. Without a local signer it is skipped with a DEBUG
// event; a failure is logged at WARN and never fails the batch.
void sweep_after_ingest_batch(const engine::EngineServices& services);

}  // namespace fenra::py::persist_engine
