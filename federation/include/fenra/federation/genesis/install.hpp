#pragma once

// The genesis seed install: every store opening brings the compiled-in root into its store and
// verifies it, leg by leg (anchor, family, canonical, delegation, community), before the store
// is handed to its user. Written once over FederationDirectory for every backend; the first
// fault ends it, and nothing written by an earlier leg is undone (the next open resumes).

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "fenra/base/instant.hpp"
#include "fenra/federation/genesis/legs.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::genesis {

// The nine steps in order: anchor verification; family seeding and verification; canonical
// server seeding and verification; delegation seeding and posture; community seeding and
// verification. `now` is read once by the caller.
LegResult install_genesis_seed(const FederationDirectory& directory, base::Instant now);

// The text of the warning a pre-genesis boot logs.
inline constexpr std::string_view kPreGenesisBootWarning =
    "PRE-GENESIS BOOT: this node holds no constitutional trust root. It can host a genesis "
    "ceremony; until one completes, every operation that resolves authority to the accord root "
    "is REFUSED (federation_no_constitutional_root_yet). Node mode only — do not run an agent "
    "against this node.";

// What a store opening does around the install, written once for every backend:
//  1. the anchor verification, read-only: a divergent root fails the open before anything is
//     written, so the store is left as it was;
//  2. `write_accord_holder_seed` (the backend's own writer of the accord-holder seed's key
//     records, which logs and swallows its own failure; not called without seed documents);
//  3. the install. A divergent fault fails the open; an absent or unreadable one logs the
//     pre-genesis warning (fields posture, leg, fault, detail) and the open goes on.
// Answers the open's failure text "genesis seed: {fault}", which the opening raises as its own
// store error, or nothing.
std::optional<std::string> install_genesis_seed_on_open(
    const FederationDirectory& directory, const std::function<void()>& write_accord_holder_seed);

}  // namespace fenra::federation::genesis
