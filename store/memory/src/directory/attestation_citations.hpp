#pragma once

// The memory directory's citation index over its attestation rows: the ids of the rows whose
// envelope references an attestation, by the referenced id, and the ids of the rows whose
// envelope could bind a content hash, by content key. A row's content keys are, ASCII-lowered,
// each evidence_refs string and the content_sha256 of each content pointer (an object member
// of the envelope or an object element of an array member, with a 64-digit hexadecimal
// content_sha256 and a community_key_id); a pointer that may be malformed binds whatever hash
// the envelope names, so its row is filed under the empty key, which every lookup reads too.
//
// The index only chooses candidates: each read re-tests the rows it finds as it did over the
// whole list, so an id filed too many costs a row test, never an answer. Every write that adds,
// replaces or removes a row files or drops it in the same hold of the backend lock.

#include <string>
#include <string_view>
#include <vector>

#include "fenra/records/attestation.hpp"
#include "fenra/store/memory/memory_state.hpp"

namespace fenra::store::memory {

void file_attestation_citations(MemoryState& state, const records::Attestation& row);
void drop_attestation_citations(MemoryState& state, const records::Attestation& row);

// The key a content hash is looked up by.
std::string content_key_of(std::string_view content_hash);

// The rows whose ids `index` files under any of `keys`, in the list's (insertion) order.
std::vector<const records::Attestation*> rows_filed_under(const MemoryState& state,
                                                          const TextMap<TextSet>& index,
                                                          const std::vector<std::string>& keys);

}  // namespace fenra::store::memory
