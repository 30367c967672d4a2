#pragma once

// Which of the owner's devices a file reached: the owner's device roster, read once per
// request, and the count of roster devices among a file's delivery receipt holders. Reads only;
// blocks on the directory; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fenra/base/instant.hpp"

namespace fenra::federation {
class FederationDirectory;
class StreamReceiptStore;
}
namespace fenra::edge::files {
struct FileRow;
}

namespace fenra::server::routes::drive {

struct OwnerDevice {
  std::string node_key_id;
  std::vector<std::string> key_ids;  // node_key_id first; this device's other key ids after it
  std::optional<std::string> label;
  bool this_device = false;
};

// One stored delivery receipt of the file's stream: `subscriber_key_id` received it up to `k`.
struct ReceiptSummary {
  std::string subscriber_key_id;
  std::uint64_t epoch = 0;
  std::uint64_t k = 0;
  base::Instant received_at;
};

// The owner's live devices: this device first, then by node key id in byte order. A node key
// whose every occurrence has ended is left out; one with no occurrence at all stays.
// `this_node_key_ids` are the key ids this node acts as, its own node key id first (empty when
// it has none). A failing read answers its error text ("nodes_owned_by(...): ...",
// "list_identity_occurrences_active(...): ...", "list_identity_occurrences_for(...): ...").
std::variant<std::vector<OwnerDevice>, std::string> list_owner_devices(
    const fenra::federation::FederationDirectory& directory, std::string_view owner_key_id,
    const std::vector<std::string>& this_node_key_ids);

// How many roster devices signed at least one of `receipts` under any of their key ids, each
// device counted once.
std::uint64_t devices_received_on(const std::vector<OwnerDevice>& roster,
                                  const std::vector<ReceiptSummary>& receipts);

// At most this many of a stream's receipts are read for one file; later ones are not seen.
inline constexpr std::int64_t kFileReceiptLimit = 4096;

// The stream a file's receipts are signed for: the content's stream id when it has one, else
// its content digest read as 32 bytes and written again in lower-case hexadecimal; none when
// neither gives one.
std::optional<std::string> file_stream_id(const edge::files::FileRow& row);

// The delivery receipts this node stored for the file's stream, in the store's order (k, then
// subscriber key id), at most kFileReceiptLimit of them. A row without a stream, or a node with
// no receipt store (`receipts` null), answers the empty list. Never fails: a failing read logs a
// warning naming the file (`attestation_id`) and answers none, "unknown".
std::optional<std::vector<ReceiptSummary>> list_file_receipts(
    const edge::files::FileRow& row, std::string_view attestation_id,
    const fenra::federation::StreamReceiptStore* receipts);

}  // namespace fenra::server::routes::drive
