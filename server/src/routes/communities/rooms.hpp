#pragma once
// The room (community) routes of the node's owner: the caller checks every room route runs
// first, the room loader, the room protocol grammar, the room view and the founding of a room.
// Each request resolves caller, room and signer afresh; nothing is cached.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fenra/base/json/value.hpp"
#include "fenra/records/community.hpp"
#include "fenra/server/http/router.hpp"

namespace fenra::federation {
class FederationDirectory;
}
namespace fenra::server::node {
struct NodeRouterParts;
}

namespace fenra::server::routes::communities {

struct RoomProtocol {
  enum class Kind { kFounderOnly, kUnanimous, kMajority, kQuorum } kind;
  std::uint64_t m = 0;
  std::uint64_t n = 0;
};
// The exact words founder_only, unanimous, majority, or quorum:M/N with 1 <= M <= N < 2M.
std::optional<RoomProtocol> parse_room_protocol(std::string_view text);

struct LoadedRoom {
  records::Community community;
  std::vector<records::CommunityMember> roster;  // active roster, directory order
  bool affiliations = false;
};

// The members of a room view: {joined_at, key_id, role} per entry, in roster order.
base::json::Value room_members_json(const std::vector<records::CommunityMember>& roster);

// The room view; `details` adds the membership row counts.
base::json::Value room_view(const fenra::federation::FederationDirectory& directory,
                            const LoadedRoom& room, std::string_view owner_key_id, bool details);

// The room routes: listing, founding, the view, invitations, roster changes.

}  // namespace fenra::server::routes::communities
