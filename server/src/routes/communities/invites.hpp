#pragma once
// A room's invitations: a member invites a person by key id (POST .../invites, and the same at
// .../members), the room's invitations are listed with their states (a founder's listing of a
// founder_only room also seats those who accepted), and the sender of an open invitation
// withdraws it. Nobody is written into a room on someone else's word: the invitee accepts on
// their own node, and the acceptance returns by replication.

#include <memory>

#include "fenra/server/http/router.hpp"

namespace fenra::server::routes::communities {

struct RoomsContext;

// POST /v1/communities/{community_id}/invites and /members, GET .../invites and
// DELETE .../invites/{proposal_id} on `router`.
void add_room_invite_routes(http::Router& router, std::shared_ptr<const RoomsContext> context);

}  // namespace fenra::server::routes::communities
