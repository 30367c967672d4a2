#pragma once

// The arrival stamp of kind Attestation, shared by every memory operation that stores or
// promotes an attestation row. Called with the state held under the memory backend lock.

#include "fenra/base/instant.hpp"
#include "fenra/store/memory/memory_state.hpp"

namespace fenra::store::memory {

// A stored row's position: its stamp in the per-kind index under kind Attestation, else its
// promoted_at when set, else its asserted_at.
base::Instant attestation_position(const MemoryState& state, const records::Attestation& row);

// The next arrival stamp of kind Attestation over every stored row, whatever its tier: `now`
// when it is later than every position (or there are no rows), else the largest position plus
// one microsecond.
base::Instant next_attestation_stamp(const MemoryState& state, base::Instant now);

}  // namespace fenra::store::memory
