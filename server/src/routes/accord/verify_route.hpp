#pragma once

// POST /v1/accord/verify-invocation: whether an invocation with the given signatures meets this
// node's quorum under this node's own kill-switch roster, answered without acting on it. The one
// thing it changes is its registry, which answers each (kind, id) once within the invocation's
// validity, as the caller's `now` reads it. No caller check: the signatures are the question.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "routes/accord/accord_state.hpp"
#include "fenra/server/http/router.hpp"

namespace fenra::server::routes::accord {

// The first seat (in roster order) whose Ed25519 or ML-DSA-65 key text repeats an earlier
// seat's, as its refusal text; none when every key holds one seat.
std::optional<std::string> check_roster_distinct_keys(const std::vector<ThresholdMember>& seats);

http::Response post_verify_invocation(AccordState& state, const http::Request& request);

http::Router accord_verify_router(std::shared_ptr<AccordState> state);

}  // namespace fenra::server::routes::accord
