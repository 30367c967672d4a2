#pragma once

// Who may read what an epoch sealed, and what a viewer is told about a community blob this
// node does not hold. Entitlement follows the epoch that sealed a blob: the viewer's member
// grant on exactly that epoch, else (only then) the viewer's key among the in-audience devices
// of the community's current members. An eviction is disclosed only to an entitled viewer;
// every other viewer learns that it holds no grant, and no message names the minter.
//
// Written once over BlobStorage and FederationDirectory; reads only, one at a time, with no
// snapshot across them. Any thread.

#include <string_view>

#include "fenra/federation/blob_storage.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::community_dek {

// Grant row first; then the community (unknown: not entitled) and its cascade directory.
// Errors: the grant test's unchanged; "community DEK cascade directory: {cause}" (backend).
bool viewer_entitled_to_epoch(const BlobStorage& store, const FederationDirectory& directory,
                              const BlobEpochBinding& epoch, std::string_view viewer_key_id);

// The refusal for a community blob whose row this node does not hold: not_held without a
// binding (nothing else is read) or with a live one; not_granted for a viewer not entitled to
// the binding's epoch; evicted (with the stamp, community and epoch) for an entitled viewer of
// an evicted binding. A read failure is returned in place of a refusal. Always the error the
// caller raises.
BlobError explain_missing_community_blob(const BlobStorage& store,
                                         const FederationDirectory& directory,
                                         const BlobHash& at_rest_sha256,
                                         std::string_view viewer_key_id);

}  // namespace fenra::federation::community_dek
