#pragma once

// The node's MLS rooms at start: opening its durable MLS state store, re-addressing the rooms it
// persisted, and the self room drive task that the serve keeps until its teardown.
//
// Threads: the re-addressing runs on the serve's thread during the start; the task's loop runs
// on the serve runtime's blocking pool.

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "fenra/server/stoppable_task.hpp"
#include "fenra/server/watch.hpp"

namespace fenra::engine {
class EngineHandle;
class Runtime;
}  // namespace fenra::engine
namespace fenra::keyring {
class HardwareSigner;
}
namespace fenra::server::routes::chat {
struct ChatMlsState;
}
namespace fenra::edge {
class ScopeLifecycle;
}
namespace fenra::edge::rooms {
class ContactDirectory;
}
namespace fenra::edge::mls {
class MlsStateKv;
struct ReaddressOutcome;
}

namespace fenra::server::loops::self_room {

struct SelfRoomDrive;

inline constexpr std::string_view kReaddressed = "MLS state: persisted rooms re-addressed at boot (FenraEdge#676)";

// The key the node's MLS state is registered under: the pinned wire identity, else the node
// signer's key id (as the chat rooms key it).
std::string mls_node_id(const std::string& signer_key_id);

// Reopens every room of `store`'s room index into `rooms`. With `lifecycle` (scope-native
// addressing armed) each room's addresses go into the node's scope address table first, a chat
// room's members resolved through `contacts`; a room the table refuses is skipped
// "lifecycle refused: ...". An unreadable index is the first skipped entry. Never throws.
edge::mls::ReaddressOutcome readdress_stored_rooms(const std::shared_ptr<edge::mls::MlsStateKv>& store,
                                                  routes::chat::ChatMlsState& rooms,
                                                  edge::ScopeLifecycle* lifecycle,
                                                  const edge::rooms::ContactDirectory* contacts);

// Opens the node's durable MLS state store (data/mls-state.sqlite under `home`) and, when it
// opened durably, reopens every persisted room into `rooms`, its addresses installed into the
// node's scope address table first when `lifecycle` is given (scope-native addressing armed;
// a room the table refuses is skipped "lifecycle refused: ..."); logs what was installed and
// what was skipped, with why. Never throws.
void readdress_persisted_rooms(const engine::EngineHandle& engine, const std::filesystem::path& home,
                               const std::string& node_id, routes::chat::ChatMlsState& rooms,
                               edge::ScopeLifecycle* lifecycle = nullptr);

// The serve's hold on the self room drive: it owns the stop signal. Destroying a task not torn
// down stops the loop and waits for it.
class SelfRoomTask : public StoppableTask {
 public:
  // `node_classical` is the node signer's Ed25519 half, which signs the crossings of the room's
  // rows (the engine's own key-store signer may be another algorithm); `keys_dir` and
  // `default_alias` locate the owner's own signing seeds (the user folder).
  // `scope_lifecycle`: the writer of the node's scope address table, null when scope-native
  // addressing is not armed.
  SelfRoomTask(engine::Runtime& runtime, const engine::EngineHandle& engine, std::string signer_key_id,
               std::shared_ptr<const keyring::HardwareSigner> node_classical, std::filesystem::path keys_dir,
               std::string default_alias, std::shared_ptr<edge::ScopeLifecycle> scope_lifecycle = nullptr);
};

}  // namespace fenra::server::loops::self_room
