#pragma once

// A community's signed chain as one read from any FederationDirectory: its signed head, whose
// `lineage` carries the prior signed versions, oldest first. The read is the roster's
// fetch_signed_community (roster/signed_head.hpp): the directory's own lookup, or a paged scan
// of the signed-communities feed where the lookup is not carried (the capsule proxy).

#include <optional>
#include <string_view>

#include "fenra/federation/roster/signed_head.hpp"
#include "fenra/records/community.hpp"

namespace fenra::federation::lineage {

// The signed head with its lineage, or none when the directory holds no signed row for the key.
inline std::optional<records::SignedCommunity> load_signed_community_chain(
    const FederationDirectory& directory, std::string_view community_key_id) {
  return roster::fetch_signed_community(directory, community_key_id);
}

}  // namespace fenra::federation::lineage
