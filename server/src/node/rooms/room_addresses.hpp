#pragma once
// A chat room's scoped addresses: every time the room's MLS group is in hand, the room is put
// into the node's scope address table at the group's epoch, advanced when the epoch moved, or
// refreshed in place when members resolved to a node after the install. Sealing superseded
// epochs and leaving a room are the lifecycle's own.
//
// Blocking (directory reads, the group's lock, the table's lock); any thread. The step is chosen
// from a table read whose lock is released before the lifecycle is called, so two passes of one
// room may both choose a step; the lifecycle applies each on its own.

#include <memory>
#include <string_view>

namespace fenra::edge {
class ScopeLifecycle;
}
namespace fenra::edge::mls {
class CohortGroup;
}
namespace fenra::edge::rooms {
class ContactDirectory;
}

namespace fenra::server::routes::chat {

// The one line that says the lifecycle is not armed, so nothing is installed for the room.
void log_room_addressing_not_armed(std::string_view room_id);

// The same pass with the lifecycle (null: scope-native addressing is not armed) and the
// contacts the room's members are resolved through given.
void sync_room_addresses(edge::ScopeLifecycle* lifecycle,
                         const edge::rooms::ContactDirectory& contacts, std::string_view room_id,
                         const std::shared_ptr<edge::mls::CohortGroup>& group);

// The same pass over an armed lifecycle for a caller that needs the outcome (the boot's
// re-addressing of the persisted rooms): every outcome is logged as above, and a refused
// snapshot, install, advance or refresh is thrown on after its log line.
void readdress_room(edge::ScopeLifecycle& lifecycle, const edge::rooms::ContactDirectory& contacts,
                    std::string_view room_id,
                    const std::shared_ptr<edge::mls::CohortGroup>& group);

}  // namespace fenra::server::routes::chat
