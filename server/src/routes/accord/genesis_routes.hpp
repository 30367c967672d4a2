#pragma once

// The owner's side of the accord genesis ceremony: the gate every owner-only accord route
// passes, POST /v1/accord/genesis/envelope, the unsigned description of the family that each
// founding holder signs (it stores nothing), and POST /v1/accord/genesis/assemble, which checks
// the founders' signatures over that envelope and makes the accord durable on this node: the
// genesis file in the outbox, a genesis attestation authored by the node, and the entrenched
// accord family row the kill-switch roster is read from (never replaced once stored).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "routes/accord/accord_state.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/server/http/router.hpp"

namespace fenra::server::routes::accord {

// None when the request carries a live bearer of the node's owner (SYSTEM_ADMIN with
// full_access, not a delegated session); else the refusal: 401 "missing bearer session token", 401 "invalid or
// expired session", 503 "store: {error}", 403 "registering an accord holder requires the owner
// (SYSTEM_ADMIN) role". Reads only.
std::optional<http::Response> require_accord_owner(const AccordState& state,
                                                   const http::Request& request);

// The genesis envelope: the members as founders in the given order, "quorum:{N/2+1}/{N}",
// entrenched; members in name order.
base::json::Value build_genesis_envelope(std::string_view family_key_id,
                                         std::string_view family_name,
                                         const std::vector<std::string>& member_key_ids);

http::Response accord_genesis_envelope(const AccordState& state, const http::Request& request);

// 200 {consensus_protocol, entrenched, family_key_id, genesis}; refusals as json_error.
http::Response accord_genesis_assemble(const AccordState& state, const http::Request& request);

http::Router accord_genesis_router(std::shared_ptr<AccordState> state);

}  // namespace fenra::server::routes::accord
