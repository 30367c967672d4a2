#pragma once

// The memory store's rendition projection, applied inside the hold that stores (or retracts, or
// purges) an attestation; the rule is federation/rules/renditions.hpp.

#include <string_view>

#include "fenra/records/attestation.hpp"
#include "fenra/store/memory/memory_state.hpp"

namespace fenra::store::memory {

// The rendition the row describes replaces the row of the same rendition digest; a row that
// describes none changes nothing.
void upsert_rendition_row(MemoryState& state, const records::Attestation& row);

// Drops every rendition announced by `source_attestation_id`.
void drop_renditions_of(MemoryState& state, std::string_view source_attestation_id);

}  // namespace fenra::store::memory
