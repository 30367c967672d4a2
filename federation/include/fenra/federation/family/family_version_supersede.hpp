#pragma once

// The write path of a family supersession: a new signed version replaces the live row and the
// prior version goes into the append-only group-version history. The version is re-checked at
// federation tier (the same checks whether it was made here or arrived from a peer), refused
// for a dissolved family and for any member who joins without their own signed acceptance,
// held to the family's version authority, then written by the store in one transaction.
//
// Written once over FederationDirectory; every read is its own directory operation, one at a
// time, and nothing is written before the last check passed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fenra/base/json/value.hpp"
#include "fenra/records/signed_family.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::family {

// Refuses with GroupDissolved when the family held under `family_key_id` is dissolved; no family,
// or one without dissolved_at, passes. A failing lookup propagates unchanged.
void refuse_dissolved_family(const FederationDirectory& directory, std::string_view family_key_id);

// Checks `version` and stores it with `authorization` beside the superseded version; returns
// the store's new version number. Refusals and store errors propagate unchanged.
std::uint32_t supersede_family_version(const FederationDirectory& directory,
                                       const records::SignedFamily& version,
                                       const std::optional<base::json::Value>& authorization);

}  // namespace fenra::federation::family
