#pragma once

// Handing a member's community epoch keys to the member's new device without minting a key or
// bumping an epoch: the three per-device steps, and the minter's sweep that runs them for every
// device of every active member of every community this node minted an epoch in.
//
// Every step reads the store and directory one call at a time, holds no lock and opens no
// transaction: two runs for one device may both wrap an epoch, and the store's insert-or-keep
// rule decides; the losing run reports the epoch as already held. Nothing here signs or emits:
// callers emit the key-grant sets of the epochs that changed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/identity_occurrence.hpp"

namespace fenra::federation::at_rest {

// An epoch whose DEK this node cannot obtain. reason: "destroyed" (the epoch row exists but holds
// no wrap), "lost_locally" (this node minted it and holds no row), "minted_elsewhere".
struct ContentMiss {
  std::string minter_key_id;
  std::int64_t epoch = 0;
  std::string reason;
  bool operator==(const ContentMiss&) const = default;
};

// Every (minter, epoch) considered lands in exactly one list, in visiting order (minter
// ascending, then epoch ascending).
struct DeviceRewrapReport {
  std::uint64_t epochs_scanned = 0;
  std::vector<MinterEpoch> granted;       // written, minted by this node
  std::vector<MinterEpoch> local_only;    // written, minted by another node
  std::vector<MinterEpoch> already_held;  // the device held it (or won a race for it)
  std::vector<ContentMiss> content_miss;
  bool operator==(const DeviceRewrapReport&) const = default;
};

// Whether `device_key_id` is an occurrence of the member active now whose single live owner is
// the member. Two live owners answer false; every other directory failure propagates.
bool member_owns_device(const FederationDirectory& directory, std::string_view member_key_id,
                        std::string_view device_key_id);

// Whether the community's replication audience reaches the device: the member's active
// occurrence of that key asserted last (the last listed among equals) is asked at the scope
// "community", then "affiliations". False when the device is no active occurrence of the member.
bool device_in_community_audience(const FederationDirectory& directory,
                                  std::string_view member_key_id, std::string_view device_key_id,
                                  std::string_view community_key_id);

// Writes a member grant to the device for every epoch of the community on which one of
// `holder_key_ids` (the device's own key left out) holds a grant and the device holds none,
// unwrapping each epoch DEK from its self-retention wrap on this node. With own_epochs_only only
// epochs minted by `node_key_id` are considered. The content master is loaded once, and only
// when some epoch is considered. `device_keys` are the device's published keys, both non-empty.
// Every failure is FederationError backend "device re-wrap (#916): <BlobError display>"; grants
// written before it stay.
DeviceRewrapReport rewrap_member_epochs_to_device(const BlobStorage& store,
                                                  std::string_view community_key_id,
                                                  const std::vector<std::string>& holder_key_ids,
                                                  std::string_view device_key_id,
                                                  std::string_view node_key_id,
                                                  bool own_epochs_only,
                                                  const records::EncryptionPubkeys& device_keys);

struct MinterRewrapReport {
  // This node's epochs that gained a grant in this run, each once, in the order first granted.
  std::vector<std::pair<std::string, std::int64_t>> changed;
  // (community, device): devices that passed every check but publish no usable keys, once per
  // community in which they were met.
  std::vector<std::pair<std::string, std::string>> keyless;
  bool operator==(const MinterRewrapReport&) const = default;
};

struct DeviceNarrowing {
  std::string member_key_id;
  std::string device_key_id;
};

// The minter's sweep: for every community with DEK rows in which `node_key_id` minted an epoch,
// every member active at `now` and every device the member owns that the community's audience
// reaches, the device re-wrap restricted to this node's epochs. A narrowing limits the run to
// one member and one device (nothing is read past the ownership check when the member does not
// own it). A failure of the store listings is FederationError backend "minter re-wrap (#916):
// <BlobError display>"; every other failure passes unchanged; the first ends the run.
MinterRewrapReport rewrap_own_epochs_to_member_devices(const FederationDirectory& directory,
                                                       const BlobStorage& store,
                                                       std::string_view node_key_id,
                                                       const std::optional<DeviceNarrowing>& narrowing,
                                                       const base::Instant& now);

}  // namespace fenra::federation::at_rest
