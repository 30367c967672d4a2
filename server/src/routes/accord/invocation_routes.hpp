#pragma once

// The invocation routes of the accord: opening an invocation (given whole, or minted here for a
// drill or a halt), a further holder's concurrence, the listing of what waits for signatures, and
// the halt status of this node's home. No route resolves a caller: the holders' signatures, as
// the accord core counts them against this node's roster, are the only authority.
//
// The pending table lives in AccordState ("pending lock"); the lock is held only around the
// table's own work, never while a signature is made, the roster resolved or the core run.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "routes/accord/accord_state.hpp"
#include "routes/accord/sign_invocation.hpp"
#include "fenra/server/http/router.hpp"

namespace fenra::server::routes::accord {

inline constexpr std::size_t kPendingCapacity = 4096;

// A fresh invocation of this node: 32 random bytes as the unpadded URL-safe nonce, asserted now
// (milliseconds, "Z") and valid one hour, over the SHA-256 of `payload`.
Invocation mint_invocation(InvocationKind kind, std::string invocation_id,
                           std::string_view payload);

// Drops every entry that no longer reads as an invocation object, whose valid_until does not
// read, or whose valid_until is not later than `now`. The caller holds the pending lock.
void prune_pending_invocations(AccordState& state, std::chrono::system_clock::time_point now);

// 200 with the object, its tally's quorum_met, quorum_threshold and valid_signers (no quorum,
// threshold 0 and no signers when the object does not read or tally).
http::Response invocation_status_response(const SignedMrgObject& object);

// Resolves the roster, takes or makes the one signature, runs the core, and keeps the
// invocation pending when the core did not act on it and a seated holder signed it.
http::Response open_invocation(AccordState& state, const Invocation& invocation,
                               const InvocationSigning& signing);

http::Response post_accord_invocation(AccordState& state, const http::Request& request);
http::Response post_accord_drill(AccordState& state, const http::Request& request);
http::Response post_accord_halt(AccordState& state, const http::Request& request);
// A single holder's notice: the message bound into a notify invocation (given, or minted here
// over the message), surfaced by the core on one valid seat signature; never kept pending.
http::Response post_accord_announce(AccordState& state, const http::Request& request);
http::Response post_accord_concur(AccordState& state, const http::Request& request);
http::Response get_accord_invocations(AccordState& state);
http::Response get_accord_halt_status(const AccordState& state);

http::Router accord_invocation_router(std::shared_ptr<AccordState> state);

}  // namespace fenra::server::routes::accord
