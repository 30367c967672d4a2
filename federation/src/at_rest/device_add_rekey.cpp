// The device-add cascade: a plan of cohorts built from the directory, then one re-key per cohort
// that has something the device lacks, then the minter's re-wrap narrowed to the device.

#include "fenra/federation/at_rest/device_add_rekey.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/log.hpp"
#include "fenra/federation/at_rest/envelope.hpp"
#include "fenra/federation/at_rest/member_rewrap.hpp"
#include "fenra/federation/at_rest/rekey.hpp"
#include "fenra/federation/audience/replication_grants.hpp"
#include "fenra/records/family.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::at_rest {

namespace {

// One cohort to compare and perhaps re-key. The holders are occurrence key ids and leave out the
// device being added, because they stand for what the others can already reach.
struct PlanEntry {
  std::string subject;  // the owner (self) or the family key id
  std::string scope;    // "self" or "family"
  std::vector<std::string> holders;
};

using StreamKey = std::tuple<std::string, std::uint64_t, std::string>;

// Reduces rows to the identity of an epoch: stream, epoch number and owner. Rows that differ in
// other fields, such as one epoch listed for several recipients, fall together into one key.
std::set<StreamKey> stream_keys(const std::vector<StreamDekEpoch>& rows) {
  std::set<StreamKey> keys;
  for (const StreamDekEpoch& row : rows) keys.emplace(row.stream_id, row.epoch, row.owner_key_id);
  return keys;
}

// Whether the holders see a blob or stream epoch at the entry's scope that the device does not.
bool device_lacks_some(const BlobStorage& store, const PlanEntry& entry,
                       const std::string& device) {
  const std::vector<std::string> just_device{device};
  const std::vector<BlobHash> device_blobs =
      store.list_at_rest_blobs_for_recipients(entry.scope, just_device);
  const std::vector<BlobHash> holder_blobs =
      store.list_at_rest_blobs_for_recipients(entry.scope, entry.holders);
  // One missing blob is enough to answer. The binary search needs device_blobs in ascending order,
  // so it rests on the order in which the store lists them; holder_blobs may come in any order.
  for (const BlobHash& blob : holder_blobs) {
    if (!std::binary_search(device_blobs.begin(), device_blobs.end(), blob)) return true;
  }
  // Streams are compared through sets, so this half does not depend on listing order. It runs only
  // when no blob was missing.
  const std::set<StreamKey> device_streams =
      stream_keys(store.stream_dek_list_for_recipients(entry.scope, just_device));
  for (const StreamKey& key :
       stream_keys(store.stream_dek_list_for_recipients(entry.scope, entry.holders))) {
    if (!device_streams.contains(key)) return true;
  }
  return false;
}

// Builds the whole plan from the directory first and touches the store afterwards. A directory
// failure while planning therefore leaves no cohort half done, while a failure during re-keying
// leaves the earlier entries already re-keyed.
void regrant_self_and_family(const FederationDirectory& directory, const BlobStorage& store,
                             std::string_view owner, std::string_view device) {
  if (owner == device) return;
  const std::vector<records::IdentityOccurrence> occurrences =
      directory_step([&] { return directory.active_identity_occurrences_for(owner); });
  // The device must be among the owner's active occurrences. One that is unknown or no longer
  // active ends the step quietly, with nothing granted.
  const auto found = std::find_if(
      occurrences.begin(), occurrences.end(),
      [&](const records::IdentityOccurrence& o) { return o.occurrence_key_id == device; });
  if (found == occurrences.end()) return;
  const std::string device_id(device);
  // The same one-element recipient list serves each plan entry; only the scope and the holders
  // change.
  const std::vector<RekeyRecipient> newcomer{RekeyRecipient{device_id, found->encryption_pubkeys}};

  std::vector<PlanEntry> plan;
  // The self entry exists only if the replication audience admits this device for the owner's own
  // content. A refusal here does not stop the families below from being considered.
  if (directory_step([&] {
        return audience::occurrence_may_receive(
            audience::ReplicationAudience{std::nullopt, std::string(owner)}, owner, directory,
            *found);
      })) {
    PlanEntry self{std::string(owner), "self", {}};
    for (const records::IdentityOccurrence& o : occurrences) {
      if (o.occurrence_key_id != device) self.holders.push_back(o.occurrence_key_id);
    }
    plan.push_back(std::move(self));
  }
  const std::vector<records::Family> families =
      directory_step([&] { return directory.list_families_for_member_active(owner); });
  for (const records::Family& family : families) {
    // Admission is asked anew for each family, so a refusal skips that family and the loop goes on
    // with the next.
    if (!directory_step([&] {
          return audience::occurrence_may_receive(
              audience::ReplicationAudience{"family", family.family_key_id}, owner, directory,
              *found);
        })) {
      continue;
    }
    PlanEntry entry{family.family_key_id, "family", {}};
    const std::vector<records::FamilyMember> members =
        directory_step([&] { return directory.active_family_members(family.family_key_id); });
    // Collects the devices of the active members. Where the roster names the owner, the owner's
    // other devices are included too, and only the new device is filtered out.
    for (const records::FamilyMember& member : members) {
      for (const records::IdentityOccurrence& o : directory_step(
               [&] { return directory.active_identity_occurrences_for(member.key_id); })) {
        if (o.occurrence_key_id != device) entry.holders.push_back(o.occurrence_key_id);
      }
    }
    plan.push_back(std::move(entry));
  }

  for (const PlanEntry& entry : plan) {
    // With no other holder there is nothing to pass on: an owner's first device gets a self entry
    // with an empty list and is skipped here.
    if (entry.holders.empty()) continue;
    // Makes a repeat run cheap: once the device sees all that the holders see, the re-key is not
    // called for that cohort.
    if (device_lacks_some(store, entry, device_id)) {
      rekey_for_newcomers(store, entry.scope, entry.holders, newcomer);
    }
  }
}

}  // namespace

// Runs two independent steps and lets the second go ahead even if the first fails with a
// BlobError. The failure is kept in regrant_failure and thrown at the end. An exception from the
// re-wrap leaves the function at once and so takes the place of a kept failure.
void rekey_owner_device_add(const FederationDirectory& directory, const BlobStorage& store,
                            std::string_view owner, std::string_view device,
                            std::string_view log_target) {
  std::optional<records::FederationError> regrant_failure;
  try {
    regrant_self_and_family(directory, store, owner, device);
  } catch (const BlobError& error) {
    regrant_failure = records::FederationError::backend("self/family re-key to " +
                                                        std::string(device) + ": " + error.what());
  }

  // Without a node key there are no own epochs to name, so the re-wrap is skipped with a warning.
  // That alone is not an error, but a kept failure is still thrown below.
  const std::optional<std::string> node_key_id = directory.node_key_id();
  if (!node_key_id) {
    base::log::warn(log_target,
                    "no node key set on this backend: the member-device re-wrap is skipped (set "
                    "it through an Engine / DeRevuvo constructor) (#916)",
                    {{"owner", owner}, {"device", device}});
  } else {
    // A failing re-wrap is the result: reporting success over it would hide that the device
    // holds none of this node's epochs.
    rewrap_own_epochs_to_member_devices(
        directory, store, *node_key_id,
        DeviceNarrowing{std::string(owner), std::string(device)}, base::Instant::now());
  }
  // Thrown last so that the re-wrap has had its chance; moving this up would cost the device the
  // node's epochs whenever the self or family step failed.
  if (regrant_failure) throw *regrant_failure;
}

}  // namespace fenra::federation::at_rest
