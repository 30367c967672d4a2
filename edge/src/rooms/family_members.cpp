/*
 * Lists the members of a family room for whom the contact directory gives no owned node. It reads
 * the active members, sorts and deduplicates their ids, and looks up the nodes of each. A failed
 * roster read is thrown, whereas a failed ownership read makes that member count as unreached.
 */
#include "fenra/edge/rooms/family_members.hpp"

#include <algorithm>

#include "fenra/edge/rooms/contacts.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/family.hpp"

namespace fenra::edge::rooms {

std::vector<std::string> unreached_room_members(const federation::FederationDirectory& directory,
                                                const files::ScopeKey& room) {
  // For other kinds of room the empty list means nobody was checked, not that everyone is reached.
  if (room.kind != files::ScopeKey::Kind::Family) return {};
  std::vector<records::FamilyMember> members;
  try {
    members = directory.active_family_members(room.id);
  } catch (const std::exception& e) {
    throw CrossIntoRoomError(room, "active members of family " + room.id + ": " + e.what());
  }
  std::vector<std::string> ids;
  ids.reserve(members.size());
  for (const records::FamilyMember& member : members) ids.push_back(member.key_id);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

  // The contact directory answers a plain list: what cannot be read reaches no one.
  const DirectoryContacts contacts(directory);
  std::vector<std::string> unreached;
  for (const std::string& id : ids) {
    if (contacts.nodes_owned_by(id).empty()) unreached.push_back(id);
  }
  return unreached;
}

}  // namespace fenra::edge::rooms
