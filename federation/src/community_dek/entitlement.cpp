// viewer_entitled_to_epoch and explain_missing_community_blob (see entitlement.hpp).

#include "fenra/federation/community_dek/entitlement.hpp"

#include "community_dek/epoch_values.hpp"
#include "community_dek/evicted_refusal.hpp"
#include "fenra/federation/community_dek/cascade_directory.hpp"
#include "fenra/federation/federation_directory.hpp"

namespace fenra::federation::community_dek {

// A viewer is entitled by a stored grant on the epoch or, failing that, by being an active device
// of the community now. The grant comes first, so a holder needs no directory read and stays
// entitled after leaving the roster for as long as the row exists.
bool viewer_entitled_to_epoch(const BlobStorage& store, const FederationDirectory& directory,
                              const BlobEpochBinding& epoch, std::string_view viewer_key_id) {
  if (store.community_dek_has_member_grant(epoch.community_key_id, epoch.minter_key_id,
                                           signed_epoch(epoch.epoch), viewer_key_id)) {
    return true;
  }
  // Only this lookup needs its errors converted here; community_cascade_directory converts its
  // own.
  std::optional<records::Community> community;
  try {
    community = directory.lookup_community(epoch.community_key_id);
  } catch (const records::FederationError& error) {
    throw community_dek_directory_error(error);
  }
  if (!community) return false;
  // Only devices count: a member's own key id entitles only when it is listed as a device.
  for (const CascadeMember& member :
       community_cascade_directory(directory, *community).cascade_members) {
    for (const CascadeOccurrence& occurrence : member.active_occurrences) {
      if (occurrence.occurrence_key_id == viewer_key_id) return true;
    }
  }
  return false;
}

// Returns the reason instead of throwing it. Entitlement is settled before the eviction stamp is
// looked at, so a viewer without entitlement gets not_granted and is not told of an eviction.
BlobError explain_missing_community_blob(const BlobStorage& store,
                                         const FederationDirectory& directory,
                                         const BlobHash& at_rest_sha256,
                                         std::string_view viewer_key_id) {
  try {
    const std::optional<CommunityBlobBinding> binding =
        store.community_dek_blob_binding(at_rest_sha256);
    if (!binding) return BlobError::not_held(at_rest_sha256);
    if (!viewer_entitled_to_epoch(store, directory, binding->binding, viewer_key_id)) {
      return BlobError::not_granted(std::string(viewer_key_id), at_rest_sha256);
    }
    if (binding->evicted_at) return evicted_refusal(at_rest_sha256, *binding);
    return BlobError::not_held(at_rest_sha256);
  } catch (BlobError& failure) {
    // A BlobError raised by the reads becomes the answer itself, including a directory failure
    // that viewer_entitled_to_epoch has already converted. Other exception types pass through to
    // the caller.
    return std::move(failure);
  }
}

}  // namespace fenra::federation::community_dek
