/*
 * Carries membership changes of the held self room from the local MLS tree to the room's signed
 * rows. Adding and removing share a path: copy the held group's handle, check that this node can
 * wield the owner's signer, change the tree device by device, sign a row for each change and place
 * it through the chat row door. The tree changes before its row is placed, so a refused placement
 * must be undone locally: an add by removing the device, a removal by giving up the room.
 * Re-proposed Commits take the same signing and placing steps but leave the tree alone. Errors
 * travel back as text for the tick.
 */
#include "loops/self_room/membership.hpp"

#include <exception>
#include <mutex>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/log.hpp"
#include "fenra/base/text.hpp"
#include "fenra/edge/chat/chat_rows.hpp"
#include "fenra/edge/files/file_row.hpp"
#include "fenra/edge/mls/group.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/cohort_target.hpp"
#include "fenra/records/local_signer.hpp"

namespace fenra::server::loops::self_room {

namespace {

namespace log = base::log;
namespace mls = edge::mls;

// Hands out a copy of the shared pointer, so the group stays alive for the caller even if the slot
// is emptied meanwhile, and the slot's lock is not held during slow group or directory work. Null
// when no room is held.
std::shared_ptr<mls::CohortGroup> held_group(SelfRoomDrive& drive) {
  std::lock_guard lock(drive.held_mutex);
  return drive.held ? drive.held->group : nullptr;
}

// A missing key, a value that is not a string and an envelope that is not an object all read as
// "", so callers can compare or print the result without checking the envelope's shape first.
std::string text_member(const base::json::Value& envelope, std::string_view key) {
  if (!envelope.is_object()) return "";
  const base::json::Value* value = envelope.as_object().find(key);
  return value != nullptr && value->is_string() ? value->as_string() : "";
}

// The device's KeyPackage rows of any room, each as "{id} tier={tier} scope={scope} room={room}
// supersedes={supersedes}"; a listing that fails reads as none.
std::vector<std::string> key_package_rows_of(const federation::FederationDirectory& directory,
                                             const std::string& device) {
  // Serves the warning in the add step and has no part in choosing a package. That is why failures
  // are swallowed here: a diagnostic must not end the add.
  std::vector<std::string> described;
  try {
    for (const records::Attestation& row : directory.list_attestations_by(device)) {
      if (text_member(row.attestation_envelope, "dimension") != edge::chat::kKeyPackageDimension) continue;
      std::string room;
      try {
        // A payload whose target cannot be read leaves the room empty but keeps the row in the
        // list, since such a row may be just what explains why the lookup found no match.
        room = records::cohort_target_of_payload(row.attestation_envelope).value_or("");
      } catch (const std::exception&) {
      }
      described.push_back(row.attestation_id + " tier=" + row.tier + " scope=" + row.cohort_scope +
                          " room=" + room +
                          " supersedes=" + text_member(row.attestation_envelope, "references_attestation_id"));
    }
  } catch (const std::exception&) {
    return {};
  }
  return described;
}

// The person's signer is the room's authority: a node that cannot wield it changes nothing.
std::optional<std::string> person_refusal(const SelfRoomDrive& drive, const SelfRoomRef& room) {
  // Asked before the first tree change, because a refusal at that point needs no rollback.
  auto signer = owner_room_signer(drive, room.owner_key_id);
  if (auto* refusal = std::get_if<std::string>(&signer)) return *refusal;
  return std::nullopt;
}

// Throws rather than returning a refusal, so each caller signs inside a try block and turns the
// exception into its own error text.
const records::LocalSigner& node_signer(const SelfRoomDrive& drive) {
  if (!drive.actor.node.local_signer) throw std::runtime_error("this node holds no signer for the room's rows");
  return *drive.actor.node.local_signer;
}

records::Attestation commit_row(const SelfRoomDrive& drive, const SelfRoomRef& room, const mls::CohortCommit& made) {
  return edge::chat::author_commit_row(node_signer(drive), edge::files::ScopeKey::self(room.owner_key_id), room.me,
                                       made.commit, made.epoch, made.claim);
}

}  // namespace

// An empty result means the row was placed. The owner's key id selects the self scope, and the
// directory is checked first so that its absence is reported with the row's id instead of reaching
// the door.
std::optional<std::string> place_self_room_row(const SelfRoomDrive& drive, const records::Attestation& row,
                                               std::string_view owner_key_id) {
  if (!drive.actor.node.directory) return std::string("place ") + row.attestation_id + ": this node has no directory";
  auto placed = routes::chat::put_chat_row(row, edge::files::ScopeKey::self(std::string(owner_key_id)), drive.actor);
  if (auto* refusal = std::get_if<routes::chat::RowRefusal>(&placed)) return refusal->text;
  return std::nullopt;
}

std::optional<std::string> place_reproposed_commits(const SelfRoomDrive& drive, const SelfRoomRef& room,
                                                    const std::vector<mls::CohortCommit>& reproposed) {
  const edge::files::ScopeKey scope = edge::files::ScopeKey::self(room.owner_key_id);
  for (const mls::CohortCommit& made : reproposed) {
    try {
      // The Welcomes first, as an add places them: a device the Commit adds must find its
      // Welcome by the time the Commit is read.
      if (made.welcome) {
        // The Commit carries one Welcome for all its new devices, but each recipient gets a row of
        // its own, naming that device.
        for (const std::string& device : made.welcome_recipients) {
          const records::Attestation welcome = edge::chat::author_welcome_row(
              node_signer(drive), scope, *made.welcome, made.epoch, device, base::Instant::now(), room.me);
          if (auto refusal = place_self_room_row(drive, welcome, room.owner_key_id)) {
            return "epoch " + std::to_string(made.epoch) + ": " + *refusal;
          }
        }
      }
      // Reached once each Welcome of this Commit is placed. With Commits for epochs 5 and 6, a
      // refusal at the second returns "epoch 6: ..." while the rows of epoch 5 stay.
      if (auto refusal = place_self_room_row(drive, commit_row(drive, room, made), room.owner_key_id)) {
        return "epoch " + std::to_string(made.epoch) + ": " + *refusal;
      }
    } catch (const std::exception& e) {
      return "epoch " + std::to_string(made.epoch) + ": " + e.what();
    }
  }
  return std::nullopt;
}

void roll_back_self_room_add(mls::CohortGroup& group, const std::string& device, std::string_view cause) {
  try {
    // The Commit this removal returns is dropped: no row is placed for it here. A failure is
    // logged and not passed on, so the caller still reports the refusal that led here.
    group.remove_member(device);
  } catch (const std::exception& e) {
    log::warn(kTickTarget,
              "self room: the add's rows could not be placed AND the member could not be rolled back \u2014 the "
              "tree now holds a device that was never welcomed, and `decide` will report Idle rather than "
              "retrying it",
              {{"node", device}, {"cause", cause}, {"error", e.what()}});
    return;
  }
  log::warn(kTickTarget,
            "self room: placing the add's rows failed \u2014 removed the device from the tree again so the next "
            "tick can retry it cleanly",
            {{"node", device}, {"cause", cause}});
}

// Works through the devices one at a time, each needing a readable KeyPackage, a tree change, a
// Welcome row and a Commit row before it counts. A device with no package for this room is
// skipped; other failures end the call with text, leaving the later devices untouched.
std::variant<std::uint64_t, std::string> add_self_room_devices(SelfRoomDrive& drive, const SelfRoomRef& room,
                                                              const std::vector<std::string>& devices) {
  const std::shared_ptr<mls::CohortGroup> group = held_group(drive);
  if (!group) return std::string("add without a held room \u2014 decide() and the tree disagree");
  if (auto refusal = person_refusal(drive, room)) return *refusal;
  if (!drive.directory) return std::string("read the self room's rows: this node has no directory");
  const federation::FederationDirectory& directory = *drive.directory;
  const edge::files::ScopeKey scope = edge::files::ScopeKey::self(room.owner_key_id);
  const std::string room_key = scope.room_key();

  std::uint64_t added = 0;
  for (const std::string& device : devices) {
    std::optional<std::vector<std::uint8_t>> package;
    try {
      package = edge::chat::newest_key_package(directory, device, room_key);
    } catch (const std::exception& e) {
      return "read " + device + "'s KeyPackage: " + e.what();
    }
    // No package is not an error: the device may simply not have published one yet. The rows are
    // listed only to tell that case, which stays silent, from packages that exist but did not
    // match this room.
    if (!package) {
      const std::vector<std::string> rows = key_package_rows_of(directory, device);
      if (!rows.empty()) {
        log::warn(kTickTarget,
                  "self room: this node HOLDS federation-tier KeyPackage rows from the device and the room lookup "
                  "matched none of them \u2014 the device cannot be added until one names this room",
                  {{"node", device}, {"room", room.room}, {"rows", base::joined(rows, ", ")}});
      }
      continue;
    }
    try {
      // The check takes seconds, so the milliseconds are divided down: 90,500 ms becomes 90. It
      // runs before add_member, so a package that is refused leaves the tree as it was.
      mls::validate_key_package(*package, static_cast<std::uint64_t>(mls::now_millis() / 1000));
    } catch (const std::exception& e) {
      return device + "'s KeyPackage: " + e.what();
    }
    log::info(kTickTarget, "self room: adding a device \u2014 KeyPackage read", {{"node", device}, {"room", room.room}});
    mls::CohortCommit made;
    try {
      // From here the local tree already holds the device, while no other device has been told.
      made = group->add_member(device, *package);
    } catch (const std::exception& e) {
      return "add " + device + ": " + e.what();
    }
    if (!made.welcome) return "adding " + device + " produced no Welcome";
    records::Attestation welcome;
    try {
      welcome = edge::chat::author_welcome_row(node_signer(drive), scope, *made.welcome, made.epoch, device,
                                               base::Instant::now(), room.me);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    log::info(kTickTarget, "self room: committed the add; placing the Welcome",
              {{"node", device}, {"epoch", made.epoch}});
    // The Welcome goes out before the Commit, for the reason given in place_reproposed_commits. If
    // it is refused, no Commit row has been built yet.
    if (auto refusal = place_self_room_row(drive, welcome, room.owner_key_id)) {
      roll_back_self_room_add(*group, device, *refusal);
      return *refusal;
    }
    records::Attestation commit;
    try {
      commit = commit_row(drive, room, made);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    if (auto refusal = place_self_room_row(drive, commit, room.owner_key_id)) {
      roll_back_self_room_add(*group, device, *refusal);
      return *refusal;
    }
    log::info(kTickTarget, "self room: device ADDED \u2014 Welcome and Commit placed",
              {{"node", device}, {"epoch", made.epoch}});
    ++added;
  }
  // Runs once after the whole list rather than per device, and not at all when each device was
  // skipped.
  if (added > 0) self_room_addresses(drive, room.owner_key_id, room.room);
  return added;
}

// Each removal is merged locally and then announced by a Commit row alone; there is no newcomer to
// welcome. Unlike an add, a removal is not reversed in the tree when its row is refused, since the
// room is given up instead.
std::variant<std::uint64_t, std::string> remove_self_room_devices(SelfRoomDrive& drive, const SelfRoomRef& room,
                                                                 const std::vector<std::string>& devices) {
  const std::shared_ptr<mls::CohortGroup> group = held_group(drive);
  if (!group) return std::string("remove without a held room \u2014 decide() and the tree disagree");
  if (auto refusal = person_refusal(drive, room)) return *refusal;

  std::uint64_t removed = 0;
  for (const std::string& device : devices) {
    mls::CohortCommit made;
    try {
      made = group->remove_member(device);
    } catch (const std::exception& e) {
      return "remove " + device + ": " + e.what();
    }
    records::Attestation commit;
    try {
      commit = commit_row(drive, room, made);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    // Kept outside an if statement because the text is needed to the end of the loop body, for the
    // log line and for both error returns.
    const std::optional<std::string> refusal = place_self_room_row(drive, commit, room.owner_key_id);
    if (!refusal) {
      ++removed;
      continue;
    }
    // The other devices never see this epoch: drop the room, so the next tick derives it afresh.
    log::warn(kTickTarget,
              "self room: the removal Commit could not be placed \u2014 dropping this room so the next tick "
              "re-derives, rather than holding a tree the other devices never advanced to",
              {{"node", device}, {"room", room.room}, {"error", *refusal}});
    // This node keeps no scope-address table, so the room has no addresses to retire.
    try {
      // The durable state goes first. If deleting it throws, the claim and the held slot are still
      // in place, so the room stays wholly held rather than being dropped in memory while its
      // stored copy remains.
      mls::delete_room_state(mls::mls_state_store_for_node(drive.mls_node_id), room.room);
    } catch (const std::exception& e) {
      return *refusal + "; and " + e.what() + " \u2014 the room stays held";
    }
    drop_room_claim(drive.mls_node_id, room.room);
    {
      // The lock covers just the reset. The local `group` handle still keeps the object alive
      // until this function returns.
      std::lock_guard lock(drive.held_mutex);
      drive.held.reset();
    }
    // Ends the call even if devices remain, because the tree they would be removed from is no
    // longer held. Removals counted earlier keep their rows, but the count is not returned.
    return *refusal;
  }
  if (removed > 0) self_room_addresses(drive, room.owner_key_id, room.room);
  return removed;
}

}  // namespace fenra::server::loops::self_room
