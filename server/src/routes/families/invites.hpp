#pragma once
// A household's invitations: a member invites a person by key id (POST .../invites, and the
// same at .../members), the household's invitations are listed with their states (a founder's
// listing of a founder_only household also seats those who accepted), and the sender of an
// open invitation withdraws it. Nobody is written into a household on someone else's word: the
// invitee accepts on their own node, and the acceptance returns by replication.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fenra/server/http/router.hpp"

namespace fenra::server::routes::families {

struct HouseholdContext;

// The body of an invitation into a household or a room: {"key_id", "role"?, "expires_in_days"?}
// or the three values as an array in that order. Throws the JSON reader's error.
struct AddRequest {
  std::string key_id;
  std::optional<std::string> role;
  std::optional<std::uint64_t> expires_in_days;
};
AddRequest read_add_request(std::string_view text);

// POST /v1/families/{id}/invites and /members, GET /v1/families/{id}/invites and
// DELETE /v1/families/{id}/invites/{proposal_id} on `router`.
void add_household_invite_routes(http::Router& router,
                                 std::shared_ptr<const HouseholdContext> context);

}  // namespace fenra::server::routes::families
