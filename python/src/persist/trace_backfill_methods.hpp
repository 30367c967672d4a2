#pragma once

// The trace-summary extraction manifest and the trace attestation backfill of
// fenra_persist.Engine (persist_engine_backfill.toml). The manifest touches neither the engine
// nor its runtime (engine_unchecked, lock held); the backfill runs in the engine_runtime frame.

#include <string>

#include "binding/convert.hpp"
#include "fenra/engine/engine.hpp"

namespace fenra::py::persist_engine {

// The manifest as sorted compact JSON and the digest the build pins for it.
PinnedManifestText trace_summary_extraction(engine::EngineHandle& h);

// The backfill's report as compact JSON. A failure of the run as a whole raises its federation
// error's exception; a report that cannot be written raises RuntimeError
// "backfill report serialize: {cause}".
std::string backfill_trace_attestations(engine::EngineHandle& h);

}  // namespace fenra::py::persist_engine
