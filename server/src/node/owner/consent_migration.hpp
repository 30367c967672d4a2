#pragma once

// The node's machine-authored consent:replication grants re-authored by the owner's pen with
// their policy preserved member for member. A grant whose payload this build cannot reproduce
// is refused, never re-authored wider or narrower than the owner made it; the machine rows stay
// as legacy grantors. Idempotent: a peer the owner already grants for this node is skipped.
//
// Blocking: directory reads and admission-gated writes on the calling thread; no state.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/engine/engine_services.hpp"

namespace fenra::server::boot {

// The payload members the re-authoring reproduces; any other member refuses the migration.
inline constexpr std::array<std::string_view, 10> kReproduciblePayloadMembers = {
    "kinds",       "grants",    "purpose",     "audience",     "direction",
    "principle",   "for_key_id", "valid_until", "restrictions", "attestation_prefixes"};

// The peers re-signed in this run, in the order handled; empty when the node is unowned, the
// pen is not on this host or every peer is already covered. Throws NodeError with the first
// refusal or failure; grants re-authored before it stay written.
std::vector<std::string> migrate_consent_grants(const engine::EngineServices& services);

}  // namespace fenra::server::boot
