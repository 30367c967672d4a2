#pragma once

// The at-rest cascade behind the directory's rewrap_to_new_recipient: when an owner gains a
// device, the device receives the owner's self content and the content of every family the owner
// sits in, as far as the replication audience lets the device see it, and then the community
// epochs this node minted. Written once over the directory and the blob store; every backend
// that holds content runs it.

#include <string_view>

#include "fenra/federation/blob_storage.hpp"
#include "fenra/federation/federation_directory.hpp"

namespace fenra::federation::at_rest {

// Step A (self and family re-grant) runs only when `device` differs from `owner` and is an
// active occurrence of the owner; each cohort whose holders (the other devices seeing it) hold a
// blob or stream epoch the device lacks is re-keyed to the device. Step B (this node's community
// epochs) runs whatever A did, narrowed to (owner, device), when the directory has a node key;
// without one it logs the warning under `log_target` and is skipped.
//
// Result: B's failure when B fails (it is never dropped); else A's as FederationError backend
// "self/family re-key to {device}: {BlobError display}", a directory failure inside A reading
// "at-rest cascade directory: {error}" there; else success. Grants written before a failure
// stay, and a repeat writes only what is still missing.
void rekey_owner_device_add(const FederationDirectory& directory, const BlobStorage& store,
                            std::string_view owner, std::string_view device,
                            std::string_view log_target);

}  // namespace fenra::federation::at_rest
