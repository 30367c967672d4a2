#pragma once

// The legs of the genesis seed install: each seeds what is missing of the compiled-in root (where
// the leg seeds anything) or verifies what the store holds against it. The verifying legs are
// also the legs of the read-only trust-root check. Each runs its directory operations one after
// another on the caller's thread and keeps no state; nothing is undone when a later leg fails.
//
// A leg answers nothing on success or the GenesisSeedFault that ends the install. A build
// without seed documents answers the absent fault of compiled_genesis_seeds().

#include <optional>

#include "fenra/federation/genesis/seed_fault.hpp"
#include "fenra/records/genesis_bundle.hpp"
#include "fenra/records/signed_family.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::genesis {

using LegResult = std::optional<GenesisSeedFault>;

// anchor: every accord holder of the seed is stored with its seeded Ed25519 key, each key is a
// pinned anchor key, and the seeded set equals the pinned set.
LegResult verify_anchor_leg(const FederationDirectory& directory);

// family: writes the expected accord family when absent; replaces a held chartless birth of
// this build's accord by the bundle's genesis record; leaves any other held row standing.
LegResult seed_accord_family(const FederationDirectory& directory);
// family: the held accord family has the entrenched expected protocol and the founder seats.
LegResult verify_accord_family_leg(const FederationDirectory& directory);

// The bundle's family element with `family_key_id`, if any, as its SignedFamily.
std::optional<records::SignedFamily> bundle_family_entry(const records::GenesisBundle& bundle,
                                                         std::string_view family_key_id);

// canonical: puts each serve node of the bundle, upgrading a self-signed row and re-offering an
// anchor-scrubbed one through the replicated-record path (a refusal is only logged).
LegResult seed_canonical_servers(const FederationDirectory& directory);
// canonical: each serve node is stored with its compiled-in key and still lists `canonical`.
LegResult verify_canonical_leg(const FederationDirectory& directory);

// community: the bundle's "fenra-canonical" birth record, written when the store lacks it; any
// held record under that id is kept. Without such a record both pass without reading.
LegResult seed_canonical_community(const FederationDirectory& directory);
LegResult verify_community_leg(const FederationDirectory& directory);

}  // namespace fenra::federation::genesis
