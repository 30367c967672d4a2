/*
 * Builds the owner's device list from directory reads and matches delivery receipts against it. A
 * node enters the roster when the owner owns it and its occurrences have not all ended; labels are
 * attached afterwards. Each entry's `key_ids` is the join key: the receipt list carries signer key
 * ids, and the count compares the two. The first three directory reads report failure as text, and
 * the receipt read reports it as an empty optional.
 */
#include "routes/drive/device_roster.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <set>

#include "fenra/base/encoding.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/files/file_row.hpp"
#include "fenra/edge/files/stream_claims.hpp"
#include "fenra/federation/admission/delegation_reads.hpp"
#include "fenra/federation/blob/stream_receipts.hpp"
#include "fenra/federation/admission/owned_nodes.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "routes/self/device_labels.hpp"

namespace fenra::server::routes::drive {

std::variant<std::vector<OwnerDevice>, std::string> list_owner_devices(
    const fenra::federation::FederationDirectory& directory, std::string_view owner_key_id,
    const std::vector<std::string>& this_node_key_ids) {
  const std::string owner(owner_key_id);
  std::vector<std::string> nodes;
  // Each read has its own try block so that the error text names the call that failed.
  try {
    nodes = fenra::federation::admission::nodes_owned_by(directory, owner);
  } catch (const std::exception& error) {
    return "nodes_owned_by(" + owner + "): " + error.what();
  }
  std::set<std::string, std::less<>> active;
  try {
    for (const auto& occurrence :
         fenra::federation::admission::list_identity_occurrences_active(directory, owner)) {
      active.insert(occurrence.occurrence_key_id);
    }
  } catch (const std::exception& error) {
    return "list_identity_occurrences_active(" + owner + "): " + error.what();
  }
  // Holds keys that have occurrences but no active one, so the active set must be complete first.
  // A key with one ended and one active occurrence is in `active` and is kept; a key with no
  // occurrence is in neither set and is kept too.
  std::set<std::string, std::less<>> ended;
  try {
    for (const auto& occurrence : directory.list_identity_occurrences_for(owner)) {
      if (!active.contains(occurrence.occurrence_key_id)) ended.insert(occurrence.occurrence_key_id);
    }
  } catch (const std::exception& error) {
    return "list_identity_occurrences_for(" + owner + "): " + error.what();
  }
  const std::map<std::string, std::string, std::less<>> labels =
      routes::self::list_self_devices(directory, owner);

  std::vector<OwnerDevice> roster;
  std::set<std::string, std::less<>> taken;
  for (const std::string& node : nodes) {
    // Skips the owner's own key, ended nodes and repeats. The insert stands last because it
    // changes `taken`: only a node that passed the other tests is recorded.
    if (node == owner || ended.contains(node) || !taken.insert(node).second) continue;
    OwnerDevice device;
    device.node_key_id = node;
    device.key_ids.push_back(node);
    device.this_device = std::find(this_node_key_ids.begin(), this_node_key_ids.end(), node) !=
                         this_node_key_ids.end();
    // The node's other key ids join its entry so that a receipt signed under any of them counts
    // for this device. For node b and acting ids a, b, c the result is b, a, c.
    if (device.this_device) {
      for (const std::string& id : this_node_key_ids) {
        if (id != node) device.key_ids.push_back(id);
      }
    }
    // Takes the first label found in that order, so a label on the node key wins over one on
    // another key id. With no match the label stays empty.
    for (const std::string& id : device.key_ids) {
      if (auto found = labels.find(id); found != labels.end()) {
        device.label = found->second;
        break;
      }
    }
    roster.push_back(std::move(device));
  }
  std::stable_sort(roster.begin(), roster.end(), [](const OwnerDevice& a, const OwnerDevice& b) {
    if (a.this_device != b.this_device) return a.this_device;
    return a.node_key_id < b.node_key_id;
  });
  return roster;
}

// Walks devices rather than receipts, so repeated receipts cannot inflate the count. If one device
// signed twice under two of its keys and a foreign key signed once, the answer is 1. The set only
// views strings owned by `receipts`, which outlives it.
std::uint64_t devices_received_on(const std::vector<OwnerDevice>& roster,
                                  const std::vector<ReceiptSummary>& receipts) {
  std::set<std::string_view> holders;
  for (const ReceiptSummary& receipt : receipts) holders.insert(receipt.subscriber_key_id);
  return static_cast<std::uint64_t>(
      std::count_if(roster.begin(), roster.end(), [&](const OwnerDevice& device) {
        return std::any_of(device.key_ids.begin(), device.key_ids.end(),
                           [&](const std::string& id) { return holders.contains(id); });
      }));
}

std::optional<std::string> file_stream_id(const edge::files::FileRow& row) {
  return edge::files::inline_stream_id(row.content);
}

std::optional<std::vector<ReceiptSummary>> list_file_receipts(
    const edge::files::FileRow& row, std::string_view attestation_id,
    const fenra::federation::StreamReceiptStore* receipts) {
  const std::optional<std::string> stream_id = file_stream_id(row);
  // An empty list means there is nothing to read, which is a definite answer; a failed read below
  // returns no list at all. Callers rely on that difference.
  if (!stream_id || receipts == nullptr) return std::vector<ReceiptSummary>{};
  try {
    // Declared inside the try block, so a failure partway drops what was gathered instead of
    // passing a short list off as complete.
    std::vector<ReceiptSummary> summary;
    for (fenra::federation::StoredDeliveryReceipt& stored :
         receipts->list_stored_delivery_receipts_for(*stream_id, kFileReceiptLimit)) {
      summary.push_back(ReceiptSummary{std::move(stored.receipt.subscriber_key_id),
                                       stored.receipt.epoch, stored.receipt.k,
                                       stored.received_at});
    }
    return summary;
  } catch (const std::exception& error) {
    base::log::warn("fenra_server::drive",
              "custody: the file's delivery receipts could not be read \u2014 reported as unknown",
              {{"file", std::string(attestation_id)},
               {"error", "list receipts for " + *stream_id + ": " + error.what()}});
    return std::nullopt;
  }
}

}  // namespace fenra::server::routes::drive
