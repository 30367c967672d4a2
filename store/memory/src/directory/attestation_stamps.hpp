#pragma once

// The arrival stamp of kind Attestation, shared by every memory operation that stores or
// promotes an attestation row. Called with the state held under the memory backend lock.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/records/directory_op.hpp"
#include "fenra/records/served_record.hpp"
#include "fenra/store/memory/memory_state.hpp"

namespace fenra::store::memory {

// A stored row's position: its stamp in the per-kind index under kind Attestation, else its
// promoted_at when set, else its asserted_at.
base::Instant attestation_position(const MemoryState& state, const records::Attestation& row);

// The next arrival stamp of kind Attestation over every stored row, whatever its tier: `now`
// when it is later than every position (or there are no rows), else the largest position plus
// one microsecond.
base::Instant next_attestation_stamp(const MemoryState& state, base::Instant now);

// The ids of the local-tier rows `attesting_key_id` wrote whose envelope `dimension` is the
// string `dimension` (compared byte for byte), in row order.
std::vector<std::string> local_dimension_attestation_ids(std::span<const records::Attestation> rows,
                                                         std::string_view attesting_key_id,
                                                         std::string_view dimension);

// The federation-tier rows after `cursor` (strictly: a later position, or the same position and
// a greater id), each copied with its position, in row order; every one without a cursor.
std::vector<records::ServedAttestation> federation_attestations_after(
    const MemoryState& state, const std::optional<records::FeedPosition>& cursor);

}  // namespace fenra::store::memory
