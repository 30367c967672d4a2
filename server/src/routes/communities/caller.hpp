#pragma once
// The caller checks every room route runs first, and the room loader behind them: the owner's
// session (a delegate may read, never write), the room among those the owner is an active
// member of, and the signer that acts for the owner, opened before the first signature. Each
// request resolves them afresh; nothing is cached. Blocking (session store, directory).

#include <optional>
#include <string_view>
#include <variant>

#include "routes/chat/owner_gate.hpp"
#include "routes/communities/rooms.hpp"
#include "node/conformance/conformance.hpp"
#include "routes/families/caller.hpp"
#include "routes/families/sign.hpp"
#include "fenra/server/http/message.hpp"

namespace fenra::server::routes::communities {

using OwnerCaller = routes::chat::OwnerContext;

// What the room routes share for the run.
struct RoomsContext {
  routes::families::HouseholdContext node;
  node::conformance::ConfigRead config;
};

// The {error, reason_id} refusal of the room routes.
http::Response room_refused(int status, std::string_view reason_id, std::string_view message);
http::Response store_unavailable(std::string_view text);
http::Response malformed_body(std::string_view detail);

std::variant<OwnerCaller, http::Response> read_caller(const RoomsContext& context,
                                                      const http::Request& request);
std::variant<OwnerCaller, http::Response> write_caller(const RoomsContext& context,
                                                       const http::Request& request);
std::variant<routes::families::AuthorSigner, http::Response> author_signer(const RoomsContext& context,
                                                                     const OwnerCaller& caller);
// The room with its active roster; none when the directory holds no such room.
std::variant<std::optional<LoadedRoom>, http::Response> load_room(const RoomsContext& context,
                                                                  std::string_view community_id);
// The room, when the owner is on its active roster; else 404 community.not_found.
std::variant<LoadedRoom, http::Response> load_member_room(const RoomsContext& context,
                                                          std::string_view community_id,
                                                          const OwnerCaller& caller);

struct MemberRoom {
  OwnerCaller caller;
  LoadedRoom room;
};
// The write caller check, then the room named by {community_id} among those the owner is an
// active member of.
std::variant<MemberRoom, http::Response> write_member_room(const RoomsContext& context,
                                                           const http::Request& request);

}  // namespace fenra::server::routes::communities
