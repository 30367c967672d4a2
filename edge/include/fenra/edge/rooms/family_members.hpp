#pragma once

// Which members of a family room no known node reaches: content sealed for the family is
// granted to its members' devices, so a member without a node here gets nothing and the writer
// is told. Blocks on the directory, one member after another.

#include <string>
#include <vector>

#include "fenra/base/error.hpp"
#include "fenra/edge/files/file_row.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::edge::rooms {

// "cross into {room}: {message}"
class CrossIntoRoomError : public base::Error {
 public:
  CrossIntoRoomError(const files::ScopeKey& room, const std::string& message)
      : base::Error("cross into " + room.text() + ": " + message) {}
};

// The active members of the family room none of whose nodes this directory knows, ascending by
// key id, each once; empty, without a directory call, for any other room. Throws
// CrossIntoRoomError "... active members of family {id}: {error}" when the member list cannot
// be read. A member whose nodes cannot be read counts as reached by none.
std::vector<std::string> unreached_room_members(const federation::FederationDirectory& directory,
                                                const files::ScopeKey& room);

}  // namespace fenra::edge::rooms
