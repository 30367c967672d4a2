#include "loops/self_room/self_room_boot.hpp"

#include <mutex>
#include <optional>

#include "node/identity_pins.hpp"
#include "node/replication/replication_kick.hpp"
#include "node/content_occurrence.hpp"
#include "node/rooms/room_addresses.hpp"
#include "node/rooms/chat_mls_state.hpp"
#include "node/content_sides.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/mls/readdress.hpp"
#include "fenra/edge/mls/state_store.hpp"
#include "fenra/edge/rooms/contacts.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/records/local_signer.hpp"
#include "node/identity/household_context.hpp"
#include "node/process/env_duration.hpp"
#include "loops/self_room/drive_loop.hpp"
#include "loops/self_room/drive_tick.hpp"
#include "node/session_claims/claims_node.hpp"
#include "node/session_claims/session_claims.hpp"

namespace fenra::server::loops::self_room {

namespace {

namespace log = base::log;
namespace mls = edge::mls;

std::string list_text(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i == 0 ? "" : ", ") + items[i];
  return out + "]";
}

// The chat rooms' runtime takes each reopened group; a room some chat call keyed in the
// meantime keeps its live group. With scope-native addressing armed the room's addresses go
// into the scope address table first, outside the rooms' lock (the pass reads the directory);
// a room the table refuses is not keyed here, and its next keying call reloads it and tries
// again.
class ChatRoomInstaller final : public mls::RoomInstaller {
 public:
  ChatRoomInstaller(routes::chat::ChatMlsState& rooms, edge::ScopeLifecycle* lifecycle,
                    const edge::rooms::ContactDirectory* contacts)
      : rooms_(rooms), lifecycle_(lifecycle), contacts_(contacts) {}
  void install(const std::shared_ptr<mls::CohortGroup>& group, const mls::RoomAddressSnapshot& snapshot) override {
    {
      std::lock_guard lock(rooms_.mutex);
      const auto slot = rooms_.rooms.find(snapshot.room_id);
      if (slot != rooms_.rooms.end() && slot->second.keyed)
        throw std::runtime_error("the room is already keyed on this node");
    }
    // The owner's self room is the self scope named by the owner, as the self room drive keeps
    // it; addressed as a chat room it would take the self group's addresses under another group
    // and the drive's own registration would collide with it.
    if (lifecycle_ != nullptr) {
      if (const std::optional<std::string> owner = self_room_owner(snapshot.room_id))
        address_self_room(*lifecycle_, *owner, snapshot.room_id, group);
      else if (contacts_ != nullptr)
        routes::chat::readdress_room(*lifecycle_, *contacts_, snapshot.room_id, group);
    }
    std::lock_guard lock(rooms_.mutex);
    routes::chat::ChatMlsState::Slot& slot = rooms_.rooms[snapshot.room_id];
    // Keyed by a chat call during the pass: that call addressed its own live group.
    if (!slot.keyed) slot.keyed = group;
  }

 private:
  routes::chat::ChatMlsState& rooms_;
  edge::ScopeLifecycle* const lifecycle_;
  const edge::rooms::ContactDirectory* const contacts_;
};

}  // namespace

std::string mls_node_id(const std::string& signer_key_id) {
  if (auto pinned = node::pinned_wire_identity()) return *pinned;
  return signer_key_id;
}

mls::ReaddressOutcome readdress_stored_rooms(const mls::MlsStore& store, routes::chat::ChatMlsState& rooms,
                                            edge::ScopeLifecycle* lifecycle,
                                            const edge::rooms::ContactDirectory* contacts) {
  std::vector<std::string> index;
  std::optional<mls::SkippedRoom> unreadable;
  try {
    index = mls::room_index(store);
  } catch (const std::exception& e) {
    unreadable = mls::SkippedRoom{std::nullopt, std::string("room index unreadable: ") + e.what()};
  }
  ChatRoomInstaller installer(rooms, lifecycle, contacts);
  mls::ReaddressOutcome outcome = mls::readdress_rooms(store, index, routes::chat::kChatRetainedEpochs, installer);
  if (unreadable) outcome.skipped.insert(outcome.skipped.begin(), std::move(*unreadable));
  return outcome;
}

void readdress_persisted_rooms(const engine::EngineHandle& engine, const std::filesystem::path& home,
                               const std::string& node_id, routes::chat::ChatMlsState& rooms,
                               edge::ScopeLifecycle* lifecycle) {
  try {
    const mls::MlsStatePosture posture = mls::open_mls_state_store(
        *node::engine_blob_storage(engine), node_id, node_id, (home / "data" / "mls-state.sqlite").string());
    if (posture.kind != mls::MlsStatePosture::Kind::Durable) return;  // nothing persisted to re-address
    std::optional<edge::rooms::DirectoryContacts> contacts;
    if (lifecycle != nullptr && engine.parts().services.directory)
      contacts.emplace(*engine.parts().services.directory);
    const mls::ReaddressOutcome outcome = readdress_stored_rooms(
        mls::mls_state_store_for_node(node_id), rooms, lifecycle, contacts ? &*contacts : nullptr);
    log::info(kLoopTarget, kReaddressed,
              {{"installed", static_cast<std::uint64_t>(outcome.installed.size())},
               {"skipped", static_cast<std::uint64_t>(outcome.skipped.size())},
               {"rooms", list_text(outcome.installed)},
               {"skipped_why", list_text(mls::skipped_reasons(outcome.skipped))}});
  } catch (const std::exception& e) {
    log::warn(kLoopTarget, "MLS state: the persisted rooms could not be re-addressed at boot",
              {{"error", e.what()}});
  }
}

SelfRoomTask::SelfRoomTask(engine::Runtime& runtime, const engine::EngineHandle& engine,
                           std::string signer_key_id, std::shared_ptr<const keyring::HardwareSigner> node_classical,
                           std::filesystem::path keys_dir, std::string default_alias,
                           std::shared_ptr<edge::ScopeLifecycle> scope_lifecycle)
    : StoppableTask("self room drive") {
  auto drive = std::make_shared<SelfRoomDrive>();
  drive->scope_lifecycle = std::move(scope_lifecycle);
  drive->directory = engine.parts().services.directory;
  drive->mls_node_id = mls_node_id(signer_key_id);
  const engine::EngineServices services = engine.parts().services;
  drive->membership_claim = session_claim_membership(
      loops::session_claims::engine_claims_node(services, engine.parts().local_signer));
  drive->release_membership_claim = session_claim_release(loops::session_claims::session_claims_state());
  drive->node_key_id = [services]() -> std::string {
    if (auto pinned = node::pinned_wire_identity()) return *pinned;
    return engine::federation_key_id_of(services);
  };
  // The room's rows are this node's own: signed by the node signer its key id names.
  drive->actor.node = services;
  if (node_classical) drive->actor.node.classical_signer = std::move(node_classical);
  if (auto pinned = node::pinned_wire_identity()) {
    const std::shared_ptr<const records::LocalSigner> node_signer = engine.parts().local_signer;
    if (node_signer && engine::derive_key_id(*node_signer) == *pinned) drive->actor.node.local_signer = node_signer;
  }
  drive->actor.kick = [](std::string_view reason) { return node::replication::kick_replication(reason); };
  routes::families::HouseholdContext owner_seeds;
  owner_seeds.keys_dir = std::move(keys_dir);
  owner_seeds.default_alias = std::move(default_alias);
  drive->owner_signer = [owner_seeds](const std::string& owner) -> std::shared_ptr<const records::LocalSigner> {
    auto signer = routes::families::folder_owner_signer(owner_seeds, owner);
    if (auto* refusal = std::get_if<std::string>(&signer)) throw std::runtime_error(*refusal);
    return std::get<routes::families::AuthorSigner>(signer).signer;
  };
  // The engine's read-capable backend, looked at once: an engine over memory has none, and every
  // tick then reports why it cannot make this node a content-KEM occurrence.
  std::variant<node::ContentOccurrenceSides, std::string> occurrence_sides = std::string(node::kNoReadBackend);
  try {
    occurrence_sides =
        node::engine_occurrence_sides(engine, [](std::string_view reason) { node::replication::kick_replication(reason); });
  } catch (const std::exception& e) {
    occurrence_sides = std::string(e.what());
  }
  drive->provision_occurrence = [occurrence_sides = std::move(occurrence_sides)](const std::string& owner)
      -> std::variant<node::ProvisionedOccurrence, std::string> {
    if (const auto* refusal = std::get_if<std::string>(&occurrence_sides)) return *refusal;
    return node::provision_content_occurrence(std::get<node::ContentOccurrenceSides>(occurrence_sides), owner);
  };
  DriveLoopInputs inputs{
      [drive](const std::atomic<bool>& abandoned) { return self_room_drive_tick(*drive, abandoned); },
      stop_.subscribe(), node::process::env_duration("FENRA_SELF_ROOM_PERIOD_SECS", kDrivePeriod)};
  done_ = spawn_self_room_drive(runtime, std::move(inputs));
}



}  // namespace fenra::server::loops::self_room
