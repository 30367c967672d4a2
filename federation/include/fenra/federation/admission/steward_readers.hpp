#pragma once

// Who answers for a key: the steward and owner readers the engine bindings expose. Each is
// written once over FederationDirectory (so every backend gives the same answers), reads the
// directory afresh on every call, caches nothing between calls and holds no lock. The first
// failing read ends the call with the directory's records::FederationError; no partial result
// is returned.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/federation/federation_directory.hpp"

namespace fenra::federation::admission {

// Every user key the key is steward-bound to (itself when it self-anchors, the identities it
// is an active occurrence of, the granters of live delegations), each once, ascending by bytes.
std::vector<std::string> steward_bindings_of(const FederationDirectory& directory,
                                             std::string_view key_id);

// The exact inverse of steward_bindings_of: every key n for which `steward_user_key_id` is in
// steward_bindings_of(n), ascending by bytes. The candidates are the user key itself, the
// subjects of every "delegates_to" it issued (live or not) and its occurrence keys; each is
// decided by a full steward_bindings_of, one after another.
std::vector<std::string> nodes_stewarded_by(const FederationDirectory& directory,
                                            std::string_view steward_user_key_id);

// The binding path anchor first: empty, [key_id], or [anchor, key_id].
std::vector<std::string> steward_binding_chain(const FederationDirectory& directory,
                                               std::string_view key_id);

// The single user holding a live owner binding to the key, or none; two or more distinct
// owners throw FederationError AmbiguousNodeOwner (fail closed).
std::optional<std::string> owner_of(const FederationDirectory& directory, std::string_view key_id);

// The key's age band, as its word: "minor", "adult" or "unknown" (coarse), and "under_13",
// "13_15", "16_17", "adult" or "unknown" (fine). Resolved from its live age attestations at the
// present instant: the newest witness row naming a band decides; else a self-declared sub-adult
// band (the youngest, for the fine band); a self-declared adult is ignored.
std::string_view age_band_of(const FederationDirectory& directory, std::string_view key_id);
std::string_view age_band_fine_of(const FederationDirectory& directory, std::string_view key_id);

}  // namespace fenra::federation::admission
