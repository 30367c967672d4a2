#pragma once

// The legs of the genesis seed install: each seeds what is missing of the compiled-in root (where
// the leg seeds anything) or verifies what the store holds against it. The verifying legs are
// also the legs of the read-only trust-root check. Each runs its directory operations one after
// another on the caller's thread and keeps no state; nothing is undone when a later leg fails.
//
// A leg answers nothing on success or the GenesisSeedFault that ends the install. A build
// without seed documents answers the absent fault of compiled_genesis_seeds().

#include <optional>
#include <string>
#include <variant>

#include "fenra/base/instant.hpp"

#include "fenra/federation/genesis/seed_fault.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/federation_error.hpp"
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

// A write whose key is already taken, recognised one way throughout the genesis code: kind
// federation_conflict, or federation_backend whose text holds "UNIQUE constraint", "duplicate
// key" or "SQLSTATE 23505". Such a collision is settled by reading the row that won.
bool is_key_collision(const records::FederationError& error);

// Writes a baked row through the ordinary attestation write door (the admission gate); true
// when a row was already held under its id and nothing was written.
bool put_baked_attestation(const FederationDirectory& directory, const records::Attestation& row);

// Why a stored genesis delegation row is replaced by the bake.
enum class RebakeMode { restore, replace_previous };
struct RebakeChanged {};    // the row no longer had the classified hash: nothing deleted
struct RebakeCollision {};  // deleted, but another writer took the id before the insert
using RebakeOutcome = std::variant<RebakeMode, RebakeChanged, RebakeCollision, GenesisSeedFault>;

// Replaces the stored row under `baked`'s id by the bake: only while it still has
// `classified_row_hash`, and only when the bake itself would be accepted.
RebakeOutcome rebake_delegation_row(const FederationDirectory& directory,
                                    const records::Attestation& baked,
                                    const std::string& classified_row_hash, RebakeMode mode,
                                    base::Instant now);

// The stored row is a verifiable statement by a seated accord holder under a baked id; any
// failure answers false.
bool is_verified_holder_statement(const FederationDirectory& directory,
                                  const records::Attestation& row);

// delegation: brings every baked row of the bundle into the store (insert, keep, restore,
// replace a previous ceremony's older row; leave substitutions for the posture leg), with up to
// four read-classify-act attempts per row when a concurrent writer changes it.
LegResult seed_delegation_rows(const FederationDirectory& directory, base::Instant now);
// delegation: every stored baked row matches the bake or is a newer verified holder statement,
// reaches the accord quorum when the family is held, and is v31-shaped. Writes nothing.
LegResult verify_delegation_leg(const FederationDirectory& directory, base::Instant now);

}  // namespace fenra::federation::genesis
