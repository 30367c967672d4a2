#pragma once
// The invitee's side of membership invitations: GET /v1/self/invites lists the open
// invitations addressed to the node's owner (a delegate may look), and
// POST /v1/self/invites/{proposal_id}/accept or /decline answers one with a reply row signed
// with the owner's own key (the owner's own session only). Accepting seats nobody: the group's
// side seats the owner when it next lists its invitations or sweeps.

#include "fenra/server/http/router.hpp"

namespace fenra::server::node {
struct NodeRouterParts;
}

namespace fenra::server::routes::self::invites {

http::Router self_invites_router(const node::NodeRouterParts& parts);

}  // namespace fenra::server::routes::self::invites
