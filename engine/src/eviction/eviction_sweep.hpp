#pragma once

// One eviction sweep over an engine's store: back down to the watermark of the storage budget,
// cache before pinned, lowest decayed popularity first, each evicted blob's holds_bytes claim of
// this node retracted by a `withdraws`. A retraction that fails is counted and logged and the
// blob is deleted all the same; any other failure ends the sweep at once with a
// federation::BlobError backend, and what it deleted or emitted before stays.
//
// Blocking (store reads, deletes and signing run on the calling thread); keeps no state and
// takes no lock of its own.

#include <memory>
#include <optional>

#include "fenra/engine/engine_services.hpp"
#include "fenra/engine/eviction_sweeper.hpp"

namespace fenra::engine::eviction {

class EvictionStore;

// At most this many candidates per sweep; a larger excess is left to the next sweep.
inline constexpr std::int64_t kSweepCandidateLimit = 1000;

struct SweepParts {
  std::shared_ptr<const EvictionStore> store;
  // The directory holding this node's claims, the LocalSigner of the withdraws (none: every
  // retraction fails and is counted), the classical signer the claims' key id is derived from,
  // and the clock read once per sweep for every score.
  EngineServices services;
};

// The sweep with `config` (none, or an unbounded budget: five zeros, nothing read).
SweepReport run_eviction_sweep(const std::optional<EvictionSweeperConfig>& config,
                               const SweepParts& parts);

}  // namespace fenra::engine::eviction
