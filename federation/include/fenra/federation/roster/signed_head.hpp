#pragma once

// A community's signed head row through any directory. The directory's own lookup answers when
// it carries one; a directory that does not (the capsule proxy answers the unsupported-operation
// error) is paged through its signed-communities feed, 256 rows at a time, until the key's first
// row or a short page.
//
// Reads only, one page at a time, no lock; every other error of either read passes unchanged.

#include <cstdint>
#include <optional>
#include <string_view>

#include "fenra/records/community.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::roster {

inline constexpr std::uint32_t kSignedHeadPage = 256;

std::optional<records::SignedCommunity> fetch_signed_community(const FederationDirectory& directory,
                                                               std::string_view community_key_id);

}  // namespace fenra::federation::roster
