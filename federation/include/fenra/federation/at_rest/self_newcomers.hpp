#pragma once

// Re-granting an owner's existing self content to devices it has just gained: the owner's active
// occurrences are split into the ones already holding the content and the named newcomers that
// the replication audience lets see it; every self blob and stream epoch the former hold is then
// granted to the latter from this node's self-retention wraps, traced in the hard-case log, and
// the grown key-grant sets are emitted so that the grants travel to the new devices.

#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/federation/at_rest/family_member_add.hpp"
#include "fenra/federation/at_rest/rekey_outcome.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/federation/federation_directory.hpp"

namespace fenra::federation::at_rest {

// `newcomers` that are not active occurrences of `owner` change nothing; with none named every
// occurrence counts as a holder and nobody is served. The occurrence listing and the audience
// test fail as backend "at-rest cascade directory: {error}"; the re-key, the trace (scope "self",
// the owner as cohort key, `now`) and the emissions (blobs first, then streams) fail with their
// own errors. What a failing run wrote stays; a repeat writes only what is missing.
RekeyOutcome rekey_self_newcomers(const FederationDirectory& directory, const BlobStorage& store,
                                  std::string_view owner_key_id,
                                  const std::vector<std::string>& newcomers,
                                  const EmitKeyGrantSet& emit, const base::Instant& now);

}  // namespace fenra::federation::at_rest
