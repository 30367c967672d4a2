#pragma once
// The household view: the one JSON object by which every household route shows a household to
// its viewer (creation, one household, the list). It reflects the directory at the moment it
// is built; nothing is cached.

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "routes/families/caller.hpp"

namespace fenra::server::routes::families {

// RFC 3339 in UTC with "+00:00", seconds always, and 3, 6 or 9 fraction digits only when the
// sub-second part is not zero.
std::string timestamp_text(base::Instant instant);

// The attester of every household the directory holds a signed row of: the authority key of
// its first row, by family key id. Read once for a list of views, so that a page of households
// costs one listing rather than one per household. Never fails: a listing that fails answers
// no attesters.
using FamilyAttesters = std::map<std::string, std::string, std::less<>>;
FamilyAttesters family_attesters(const fenra::federation::FederationDirectory& directory);

// Never fails: an attester that cannot be found is null.
base::json::Value household_view(const fenra::federation::FederationDirectory& directory,
                                 const VisibleHousehold& household, std::string_view viewer_key_id);
base::json::Value household_view(const FamilyAttesters& attesters,
                                  const VisibleHousehold& household, std::string_view viewer_key_id);

}  // namespace fenra::server::routes::families
