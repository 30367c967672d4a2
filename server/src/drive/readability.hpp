#pragma once
// The one vocabulary of why a file's bytes cannot be read on this node: each state word has a
// status, a reason id and a sentence for people.

#include <cstdint>
#include <string>
#include <string_view>

#include "drive/download.hpp"
#include "drive/refusal.hpp"
#include "fenra/records/node_outcomes.hpp"

namespace fenra::edge::files {
class GroupContentError;
}

namespace fenra::server::drive {

// Why a failure of the room's group content store leaves the item unreadable here: its code
// (not_granted, awaiting_key, not_fetched, evicted, seal_mismatch, withdrawn, else substrate)
// and the error's text as the detail.
records::RoomContentUnreadable room_content_unreadable(const edge::files::GroupContentError& error);

// The code word of that failure: the state word the drive's refusals and listings carry.
std::string_view open_failure_state(const edge::files::GroupContentError& error);

// The sentence of a state word; words outside the table share the "unopened" sentence.
std::string readability_text(std::string_view state);

// The refusal of a state word with the message the producing step chose; status and reason id
// follow the table (any other word: 500 "drive.unopened").
DriveRefusal readability_refusal(std::string_view state, std::string message);

// The message an edge reading failure in state `state` carries: the bare sentence for the
// states a later fetch or grant cures (and eviction, seal mismatch), the sentence and the error
// for a withdrawal, "the bytes could not be opened on this node: {error}" for the rest.
std::string open_failure_message(std::string_view state, std::string_view error_text);

// The refusal answered when a download's first item is a failure, before any byte went out.
DriveRefusal first_chunk_refusal(const DownloadFailure& failure);

// 413 for a file above the whole-read cap asked for as one JSON value.
DriveRefusal too_large_for_whole_read(std::uint64_t size);

}  // namespace fenra::server::drive
