#pragma once

// GET /v1/self/contact-code: the code other people paste to add the node's owner as a contact:
// a version-3 user code with the owner's key, a commitment to their ML-DSA-65 key and, as
// reachability hints, the owner's nodes that hold a Reticulum transport key. Owner-only; reads
// the directory on the blocking pool and writes nothing.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fenra/base/json/value.hpp"
#include "fenra/server/http/router.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::server::node {
struct NodeRouterParts;
}

namespace fenra::server::routes::self {

// Everything after the gate: the owner's key id, the `nodes` query value when given, and the
// key ids this node acts as (empty when they could not be derived). The 200 body, members in
// byte order, or the route's refusal.
std::variant<base::json::Value, http::Response> contact_code_answer(
    const fenra::federation::FederationDirectory& directory, std::string_view owner_key_id,
    const std::optional<std::string>& nodes, const std::vector<std::string>& this_node_key_ids);

// Empty without an engine or a sign-in store.
http::Router self_contact_code_router(const node::NodeRouterParts& parts);

}  // namespace fenra::server::routes::self
