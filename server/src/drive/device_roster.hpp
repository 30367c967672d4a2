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
}

namespace fenra::server::drive {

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
    const federation::FederationDirectory& directory, std::string_view owner_key_id,
    const std::vector<std::string>& this_node_key_ids);

// How many roster devices signed at least one of `receipts` under any of their key ids, each
// device counted once.
std::uint64_t devices_received_on(const std::vector<OwnerDevice>& roster,
                                  const std::vector<ReceiptSummary>& receipts);

}  // namespace fenra::server::drive
