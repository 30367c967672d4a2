#pragma once

// The vocabulary tightening run: every federation-tier row this node authored that carries the
// target's non-conformant value at its field is retired by a freshly signed replacement (the
// same row with the conformant value) and a `supersedes` statement naming the old row and its
// replacement. Old rows stay, signed, superseded and auditable; nothing is rewritten in place.
//
// Re-running the same target converges: rows a statement already retires are skipped, and a
// replacement emitted by an interrupted run is found again by its content and reused, so no row
// is replaced twice. A dry run classifies and writes nothing.
//
// Blocking: the scan holds the whole federation tier in memory, and each emission signs and
// stores on the calling thread (async callers go through the blocking pool). No lock of its own;
// each emission is its own write, so a failure part-way leaves earlier writes in place.

#include <string>

#include "fenra/engine/emit.hpp"
#include "fenra/federation/vocabulary/tightening.hpp"

namespace fenra::engine {
struct EngineServices;
}

namespace fenra::engine::maintenance {

// Runs `target` and returns the VocabularyTighteningReport JSON text, also for a run that
// changed nothing. A single row's failed build or emission is a skip in the report, never an
// error. Throws lens::LensServiceError of the service "maintenance": backend
// "tighten_vocabulary derive attester key_id: ..." when the node's key id cannot be derived,
// invalid argument with the target's refusal text, backend "vocabulary tightening scan: ..."
// when the listing fails, internal "VocabularyTighteningReport encode: ..." when the report
// cannot be written. `consent_sweep` runs after an emitted replacement that is a replication
// consent grant, as after any emission of one.
std::string tighten_vocabulary(const EngineServices& services,
                               const federation::vocabulary::VocabularyTightening& target,
                               bool dry_run, const ConsentSweep& consent_sweep);

}  // namespace fenra::engine::maintenance
