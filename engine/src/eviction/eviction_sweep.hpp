#pragma once

// One eviction sweep over an engine's store: back down to the watermark of the storage budget,
// cache before pinned, lowest decayed popularity first, each evicted blob's holds_bytes claim of
// this node retracted by a `withdraws`. A retraction that fails is counted and logged and the
// blob is deleted all the same; any other failure ends the sweep at once with a
// federation::BlobError backend, and what it deleted or emitted before stays. The eviction of
// one blob on purpose (a revoked blob) is stricter: its bytes go only after every claim is
// retracted.
//
// Blocking (store reads, deletes and signing run on the calling thread); keeps no state and
// takes no lock of its own.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "fenra/base/instant.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/engine/eviction_sweeper.hpp"

namespace fenra::store::eviction {
class EvictionStore;
}

namespace fenra::engine::eviction {

using store::eviction::EvictionStore;
using BlobAddress = std::array<std::uint8_t, 32>;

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

// Gives up one held blob: every live holds_bytes claim of this node naming it (attested by the
// node key, not withdrawn among the node's own rows) is retracted by a hybrid-signed
// `withdraws` stamped `now`, then the bytes are deleted. The first retraction that is not
// admitted ends it with the bytes kept (retractions already made stay). Refusals are
// federation::BlobError backend; the delete's own error passes unchanged.
BlobEviction evict_blob(const EvictionStore& store, const EngineServices& services,
                        const BlobAddress& sha256, base::Instant now);

// Sheds what this node holds on behalf of `attesting_key_id`, every `withdraws` stamped `now`:
//   1. each federation blob row the key authored, ascending by address;
//   2. each claim of the key typed "holds_bytes:sha256:..." in the directory's order, whose
//      "evidence_refs" names its blob first as 64 hex digits (either case; any other claim is
//      passed over untouched): the claim is met by a `withdraws` of this node, then the blob it
//      names is deleted, held here or not; a refused `withdraws` of the key's claim is counted
//      and logged and does not keep the bytes.
// Before a blob goes, this node's own live claims on it are retracted; when one is refused the
// bytes stay (a node never stands as the holder of bytes it deleted). No claim is met twice: not
// one this node already withdrew, nor one tried earlier in the call; a blob counts in
// blobs_evicted only when its row went. Each refusal is a WARN under the store's log target,
// "fenra-persist v3.5.0 evict_actor: withdraws emission failed" with `error`, `actor` and
// `sha256_prefix`, logged after its blob's deletion. Without a LocalSigner nothing is read.
// Listing failures are BlobError backend; the store's own listing and delete errors pass
// unchanged and end the call (what was done before stays, the outcomes of the claim at hand
// are neither counted nor logged).
EvictActorReport evict_actor(const EvictionStore& store, const EngineServices& services,
                             std::string_view attesting_key_id, base::Instant now);

}  // namespace fenra::engine::eviction
