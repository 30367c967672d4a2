#pragma once
// The one vocabulary of why a file's bytes cannot be read on this node: each state word has a
// status, a reason id and a sentence for people.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "routes/drive/download.hpp"
#include "routes/drive/refusal.hpp"
#include "fenra/records/node_outcomes.hpp"

namespace fenra::edge::files {
class GroupContentError;
struct FileRow;
}  // namespace fenra::edge::files
namespace fenra::federation {
struct BlobHead;
}

namespace fenra::server::routes::drive {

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

// ---- the readability probe ----------------------------------------------------------------

// What the probe asks of the engine: the drive's is over the engine's store (drive_router), a
// test's a double. Every member blocks on the store and throws its failure.
class ProbeEngine {
 public:
  virtual ~ProbeEngine() = default;
  // The engine's one-time resolution of the minter sentinel (later calls cost nothing).
  virtual void resolve_minter_sentinel() const = 0;
  // The head of the blob at `address`; none when this node holds no row for it.
  virtual std::optional<fenra::federation::BlobHead> blob_head(
      const std::array<std::uint8_t, 32>& address) const = 0;
  // The plaintext bytes' worth of the chunks of stream `stream_id` this node holds.
  virtual std::uint64_t held_stream_bytes(std::string_view stream_id) const = 0;
  // Opens the row's bytes as this node and drops them; a refusal is a GroupContentError.
  virtual void open(const edge::files::FileRow& row) const = 0;
};

// The bytes open here. `too_large_for_whole_read` is set for a file above the whole-read cap,
// and `size` then carries its byte count; otherwise `size` carries nothing.
struct Readable {
  bool too_large_for_whole_read = false;
  std::uint64_t size = 0;
  bool operator==(const Readable&) const = default;
};
// Why they do not: a state word and the message its refusal carries.
struct Unreadable {
  std::string state;
  std::string message;
  bool operator==(const Unreadable&) const = default;
};
using ReadabilityProbe = std::variant<Readable, Unreadable>;

// The address the row's content pointer names, or none when it is not exactly 32 bytes of hex.
std::optional<std::array<std::uint8_t, 32>> pointer_address(const edge::files::FileRow& row);

// The `malformed_row` answer for a row whose pointer is not an address.
Unreadable malformed_pointer();

// Whether the row's bytes can be read on this node, and if not why: the one probe every drive
// surface that serves or describes a file's bytes goes through. Never throws: every failure of
// the engine becomes an Unreadable. Writes nothing (the store counts the access of its read).
ReadabilityProbe probe_readability(const edge::files::FileRow& row, const ProbeEngine& engine);

}  // namespace fenra::server::routes::drive
