#pragma once

// A newly seated family member reads the family's earlier content: every family blob and stream
// epoch that a device of another active member already holds is re-granted to the new member's
// admitted devices, the run is traced in the hard-case log, and the key-grant set of every blob
// and stream epoch that gained a grant is emitted. The roster is never changed: the member must
// already be seated through the signed membership doors.

#include <functional>
#include <string_view>

#include "fenra/base/instant.hpp"
#include "fenra/federation/at_rest/rekey_outcome.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/key_grants/key_grant_set.hpp"

namespace fenra::federation::at_rest {

// Emits the key-grant set of one axis (the engine's per-axis emission); its result is not used
// and its error ends the run unchanged.
using EmitKeyGrantSet = std::function<void(const key_grants::KeyGrantAxis&)>;

// Refusals before anything is written: invalid argument "rekey_family_member_add names unknown
// family_key_id {family}" and "rekey_family_member_add: {member} is not an active member of
// family {family}. ..."; a directory read or audience test that fails is backend "at-rest
// cascade directory: {error}". Then the re-key (its errors unchanged), the hard-case trace
// (scope "family", the family as cohort key, `now`) and the emissions, blobs first, then
// streams. What a failing run wrote stays; a repeat writes only what is missing.
RekeyOutcome rekey_family_member_add(const FederationDirectory& directory,
                                     const BlobStorage& store, std::string_view family_key_id,
                                     std::string_view new_member_identity_key_id,
                                     const EmitKeyGrantSet& emit, const base::Instant& now);

}  // namespace fenra::federation::at_rest
