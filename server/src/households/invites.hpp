#pragma once
// A household's invitations: a member invites a person by key id (POST .../invites, and the
// same at .../members), the household's invitations are listed with their states (a founder's
// listing of a founder_only household also seats those who accepted), and the sender of an
// open invitation withdraws it. Nobody is written into a household on someone else's word: the
// invitee accepts on their own node, and the acceptance returns by replication.

#include <memory>

#include "http/router.hpp"

namespace fenra::server::households {

struct HouseholdContext;

// POST /v1/families/{id}/invites and /members, GET /v1/families/{id}/invites and
// DELETE /v1/families/{id}/invites/{proposal_id} on `router`.
void add_household_invite_routes(http::Router& router,
                                 std::shared_ptr<const HouseholdContext> context);

}  // namespace fenra::server::households
