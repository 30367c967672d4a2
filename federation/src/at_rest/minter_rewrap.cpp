// The minter's sweep over its communities. Devices and holder keys of a member are resolved once
// per run, the first time the member is met, and reused in every later community.

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "fenra/federation/at_rest/member_rewrap.hpp"
#include "fenra/federation/at_rest/member_holders.hpp"
#include "fenra/federation/roster/active_rosters.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/federation_error.hpp"
#include "governance/standard_governance.hpp"

namespace fenra::federation::at_rest {

namespace {

// Converts store failures only. The per-device re-wrap is called outside this wrapper because it
// already turns its own failures into FederationError.
template <typename F>
decltype(auto) listing_step(F&& step) {
  try {
    return step();
  } catch (const BlobError& error) {
    throw records::FederationError::backend(std::string("minter re-wrap (#916): ") + error.what());
  }
}

}  // namespace

// Walks communities, then active roster members, then each member's devices, and re-wraps this
// node's own epochs to every device that qualifies. A narrowing cuts the walk to one member and
// one device but keeps all the other tests, roster membership included. The report's changed list
// names community and epoch, not device, since several devices may gain the same epoch.
MinterRewrapReport rewrap_own_epochs_to_member_devices(const FederationDirectory& directory,
                                                       const BlobStorage& store,
                                                       std::string_view node_key_id,
                                                       const std::optional<DeviceNarrowing>& narrowing,
                                                       const base::Instant& now) {
  MinterRewrapReport report;
  // Empty results are cached too, so a member without devices is resolved once and then passed
  // over in later communities.
  std::map<std::string, std::vector<std::string>> member_devices;
  std::map<std::string, std::vector<std::string>> member_holders;

  if (narrowing) {
    // A device the member does not own ends the run with an empty report before the store is read.
    if (!member_owns_device(directory, narrowing->member_key_id, narrowing->device_key_id)) {
      return report;
    }
    // Filled ahead of the loop because the grant test below needs the holder keys before any
    // roster is read; the later lookup finds this same entry.
    member_holders[narrowing->member_key_id] =
        member_holder_keys(directory, narrowing->member_key_id);
  }

  const std::vector<std::string> communities =
      listing_step([&] { return store.community_dek_communities(); });
  for (const std::string& community_key_id : communities) {
    if (listing_step([&] { return store.community_dek_epochs(community_key_id, node_key_id); })
            .empty()) {
      continue;  // this node minted nothing here
    }
    // Looks for a grant the member already holds on one of this node's epochs. Without one there
    // is nothing to pass on to the device, and the community and roster lookups are saved.
    if (narrowing) {
      const std::vector<MinterEpoch> held = listing_step([&] {
        return store.community_dek_member_grant_epochs(community_key_id,
                                                       member_holders[narrowing->member_key_id]);
      });
      const bool holds_ours = std::any_of(held.begin(), held.end(), [&](const MinterEpoch& p) {
        return p.minter_key_id == node_key_id;
      });
      if (!holds_ours) continue;
    }
    const std::optional<records::Community> community =
        directory.lookup_community(community_key_id);
    // The store can hold epochs for a community the directory does not return; it is skipped
    // without an error.
    if (!community) continue;
    const std::vector<records::CommunityMember> roster = roster::active_community_roster(
        directory, *community, now, governance::standard_roster_governance());

    for (const records::CommunityMember& member : roster) {
      const std::string& member_key_id = member.key_id;
      if (narrowing && member_key_id != narrowing->member_key_id) continue;

      auto devices = member_devices.find(member_key_id);
      if (devices == member_devices.end()) {
        std::vector<std::string> candidates;
        if (narrowing) {
          candidates.push_back(narrowing->device_key_id);
        } else {
          for (const records::IdentityOccurrence& o :
               directory.active_identity_occurrences_for(member_key_id)) {
            candidates.push_back(o.occurrence_key_id);
          }
        }
        std::vector<std::string> kept;
        for (std::string& candidate : candidates) {
          // An active occurrence is not enough: the device must also have this member as its
          // owner, so other occurrences drop out here.
          if (member_owns_device(directory, member_key_id, candidate)) {
            kept.push_back(std::move(candidate));
          }
        }
        devices = member_devices.emplace(member_key_id, std::move(kept)).first;
      }
      // Tested before the holder keys are resolved, which spares those directory reads for members
      // with no device.
      if (devices->second.empty()) continue;

      auto holders = member_holders.find(member_key_id);
      if (holders == member_holders.end()) {
        holders =
            member_holders.emplace(member_key_id, member_holder_keys(directory, member_key_id))
                .first;
      }

      for (const std::string& device_key_id : devices->second) {
        // Asked again in each community because the answer depends on the community, unlike
        // ownership, which is cached for the run.
        if (!device_in_community_audience(directory, member_key_id, device_key_id,
                                          community_key_id)) {
          continue;
        }
        const std::optional<records::EncryptionPubkeys> keys =
            directory.resolve_encryption_keys(device_key_id);
        // The hybrid wrap takes both public keys, so a device with only one counts as keyless. It
        // is noted for this community and the sweep goes on with the next device.
        if (!keys || keys->x25519_base64.empty() || keys->ml_kem_768_base64.empty()) {
          report.keyless.emplace_back(community_key_id, device_key_id);
          continue;
        }
        const DeviceRewrapReport device_report =
            rewrap_member_epochs_to_device(store, community_key_id, holders->second,
                                           device_key_id, node_key_id,
                                           /*own_epochs_only=*/true, *keys);
        // Only granted matters here: with own epochs only, each pair has this node as minter, so
        // local_only stays empty.
        for (const MinterEpoch& pair : device_report.granted) {
          const std::pair<std::string, std::int64_t> changed{community_key_id, pair.epoch};
          // Two devices gaining epoch 4 of the same community leave one entry. The search is
          // linear but keeps the order in which changes were made.
          if (std::find(report.changed.begin(), report.changed.end(), changed) ==
              report.changed.end()) {
            report.changed.push_back(changed);
          }
        }
      }
    }
  }
  return report;
}

}  // namespace fenra::federation::at_rest
