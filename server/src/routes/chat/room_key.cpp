/*
 * Brings a two-person room to a shared MLS group through rows in the directory. The two ids fix
 * the roles: the joiner publishes a KeyPackage, the creator adds them with it and publishes a
 * Welcome, and the joiner enters with that Welcome. key_pair_room goes as far as the rows at hand
 * allow and then returns, so the handshake can take several calls on both sides. Group and pending
 * material live in per-room slots under one mutex, where keyed_group finds the finished group.
 */
#include "routes/chat/room_key.hpp"

#include <algorithm>
#include <exception>

#include "routes/chat/owner_gate.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/chat/chat_rows.hpp"
#include "fenra/edge/mls/cohort_group.hpp"
#include "fenra/edge/mls/group.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/attestation.hpp"

namespace fenra::server::routes::chat {

namespace {

constexpr std::string_view kLogTarget = "fenra_server::contacts_chat";
namespace mls = edge::mls;

std::string error_text(std::string_view prefix, const std::exception& e) {
  return std::string(prefix) + e.what();
}

// A KeyPackage row's bytes, checked before the creator adds anyone with them.
void validate_key_package(std::span<const std::uint8_t> bytes) {
  try {
    mls::validate_key_package(bytes, static_cast<std::uint64_t>(mls::now_millis() / 1000));
  } catch (const std::exception& e) {
    // The caller adds its own prefix, so the final text reads "KeyPackage: validate: ...".
    throw std::runtime_error(std::string("validate: ") + e.what());
  }
}

// The stashed material, or none; a stash that does not decode counts as absent so that the
// joiner mints afresh.
std::optional<mls::PendingJoin> read_pending_join(const mls::MlsStore& store, std::string_view room) {
  try {
    return mls::load_pending_join(store, room);
  } catch (const mls::KvError& e) {
    // Only undecodable material counts as absent. Other store errors go on up and end
    // key_pair_room with their text, so a store that cannot be read does not lead to a second
    // KeyPackage.
    if (e.kind() != mls::KvError::Kind::Codec) throw;
    base::log::warn(kLogTarget, "stashed pending-join material is undecodable \u2014 minting a fresh KeyPackage",
                    {{"room", room}, {"error", e.what()}});
    return std::nullopt;
  }
}

// `self` is the person this node acts for, so the diagnosis looks at the node's binding to them.
void note_waiting(const RoomKeying& keying, std::string_view room, std::string_view phase,
                  std::string_view self, std::string_view peer) {
  const std::optional<std::string> node = keying.node_key_id ? keying.node_key_id() : std::nullopt;
  if (!node) return;
  note_handshake_readiness(pair_reachability(*keying.actor.node.directory, *node, self, peer), phase, room);
}

}  // namespace

std::string_view room_key_state_name(ChatRoomState state) {
  switch (state) {
    case ChatRoomState::Ready: return "Ready";
    case ChatRoomState::AwaitingPeer: return "AwaitingPeer";
    case ChatRoomState::JoinRequested: return "JoinRequested";
    case ChatRoomState::NoAuthorSigner: return "NoAuthorSigner";
  }
  // Reached only by a value outside the enumerators; the switch has no default, which lets
  // compilers warn when a new state lacks a name.
  return "Ready";
}

bool pair_creator(std::string_view self_fed_id, std::string_view peer_fed_id) {
  // std::string_view compares as unsigned bytes (char_traits<char>::compare is memcmp).
  return self_fed_id.compare(peer_fed_id) < 0;
}

// The shared pointer is copied under the lock, so the group stays alive for the caller afterwards.
// Null means an unknown room or one not keyed yet; the lookup adds no slot.
std::shared_ptr<mls::CohortGroup> keyed_group(const RoomKeying& keying, std::string_view room_id) {
  std::lock_guard lock(keying.mls->mutex);
  const auto slot = keying.mls->rooms.find(room_id);
  return slot == keying.mls->rooms.end() ? nullptr : slot->second.keyed;
}

// Tries the cheapest source first: the group in memory, then the one in the store, then the
// handshake. The string alternative is an error; a handshake still waiting for the peer is a
// state.
std::variant<ChatRoomState, std::string> key_pair_room(const RoomKeying& keying, std::string_view self_fed_id,
                                                      std::string_view peer_fed_id,
                                                      std::shared_ptr<const records::LocalSigner> author,
                                                      std::string_view author_key_id) {
  const std::string room = edge::chat::pair_room_id(self_fed_id, peer_fed_id);
  const bool creator = pair_creator(self_fed_id, peer_fed_id);
  const fenra::federation::FederationDirectory& directory = *keying.actor.node.directory;
  // Held to the end, store and directory work included, so two calls cannot both create a group or
  // mint material for a room. Calls for other rooms wait too.
  std::lock_guard lock(keying.mls->mutex);
  ChatMlsState::Slot& slot = keying.mls->rooms[room];
  try {
    const mls::MlsStore store = keying.store();
    // Every path that obtains a group ends here. Dropping the pending material keeps a slot from
    // holding both a group and a join still under way.
    const auto key_slot = [&](std::shared_ptr<mls::CohortGroup> group) {
      slot.keyed = std::move(group);
      slot.pending.reset();
      return ChatRoomState::Ready;
    };
    if (slot.keyed) return ChatRoomState::Ready;

    if (auto reloaded = mls::CohortGroup::restore(store, room, kChatRetainedEpochs)) {
      // A joiner's restored group is taken as it is. A creator's counts only if their own Welcome
      // is in the directory: after a stop between creating the group and placing that row, the
      // peer would have nothing to join with.
      if (!creator || edge::chat::newest_welcome(directory, self_fed_id, room)) {
        base::log::info(kLogTarget, "chat: room group RELOADED from the durable MLS store", {{"room", room}});
        return key_slot(std::move(reloaded));
      }
      base::log::warn(kLogTarget,
                      "chat: reloaded pair room has no Welcome of ours \u2014 the handshake was interrupted; "
                      "recreating it",
                      {{"room", room}});
      mls::delete_room_state(store, room);
    }

    // Checked after memory and store, so a call without a signer still gets Ready for a room that
    // is already keyed.
    if (!author) {
      base::log::debug(
          kLogTarget,
          "chat: no author signer in hand, so the room cannot be keyed on this call. This is the READ path for "
          "a delegate with no fed-ID of its own \u2014 expected, and it means the delegate can only read a room "
          "some earlier call already keyed. If the OWNER sees this, their fed-ID could not be opened: check the "
          "seed dir, the `.backend` marker and the `active_user_alias` pointer",
          {{"room", room}, {"me", self_fed_id}, {"peer", peer_fed_id}});
      return ChatRoomState::NoAuthorSigner;
    }
    // A copy, so the signer applies to this call only and the shared keying stays unchanged.
    ChatActor actor = keying.actor;
    actor.author = author;
    // Rows are scoped and placed under the room id built from the signing key, while lookups and
    // stored state use `room`. The two are equal when the signing key id is the person's own
    // fed-ID.
    const std::string signer_room = edge::chat::pair_room_id(author_key_id, peer_fed_id);
    const edge::files::ScopeKey signer_scope = edge::files::ScopeKey::cohort(signer_room);

    if (creator) {
      const auto package = edge::chat::newest_key_package(directory, peer_fed_id, room);
      if (package) {
        std::shared_ptr<mls::CohortGroup> group;
        try {
          // Until the Welcome is placed, every return leaves the slot unkeyed. A stored group left
          // behind that way has no Welcome row, so the next call deletes it and starts again.
          group = mls::CohortGroup::create(store, room, std::string(self_fed_id), kChatRetainedEpochs);
        } catch (const std::exception& e) {
          return error_text("CohortGroup::create: ", e);
        }
        try {
          validate_key_package(*package);
        } catch (const std::exception& e) {
          return error_text("KeyPackage: ", e);
        }
        mls::CohortCommit add;
        try {
          add = group->add_member(std::string(peer_fed_id), *package);
        } catch (const std::exception& e) {
          return error_text("add_member: ", e);
        }
        if (!add.welcome) return std::string("add_member produced no Welcome");
        const records::Attestation row = edge::chat::author_welcome_row(
            *author, signer_scope, *add.welcome, add.epoch, peer_fed_id, base::Instant::now(), author_key_id);
        // The slot is keyed only after this row is accepted; otherwise this side would report
        // Ready while the joiner had no way in. Ready here does not mean that the joiner has
        // joined.
        auto placed = place_room_row(row, signer_room, actor);
        if (auto* refusal = std::get_if<RowRefusal>(&placed)) return refusal->text;
        return key_slot(std::move(group));
      }
      base::log::info(
          kLogTarget,
          "chat: room not keyed \u2014 WE ARE THE CREATOR and the joiner's KeyPackage has not arrived. The joiner "
          "publishes it on their first `POST /v1/chat` or send, and it must then REPLICATE to this node: it is a "
          "`chat:` row at the room's community scope, so it rides the same consent grant as a message. If it "
          "never arrives, look at the joiner's withholds for this room before looking here \u2014 nothing on "
          "this node can complete the handshake alone",
          {{"room", room}, {"creator", self_fed_id}, {"joiner", peer_fed_id}});
      note_waiting(keying, room, "room_key:creator", self_fed_id, peer_fed_id);
      return ChatRoomState::AwaitingPeer;
    }

    // Material comes from the slot, then the stash, and is minted only if both are empty, because
    // a Welcome opens only with the private part of the KeyPackage it answers. The reset is needed
    // since a moved-from optional still holds a value.
    std::optional<mls::PendingJoin> material = std::move(slot.pending);
    slot.pending.reset();
    if (!material) material = read_pending_join(store, room);
    if (!material) {
      mls::CohortKeyMaterial minted;
      try {
        minted = mls::mint_cohort_key_material(std::string(self_fed_id));
      } catch (const std::exception& e) {
        return error_text("mint_cohort_key_material: ", e);
      }
      const records::Attestation row =
          edge::chat::author_key_package_row(*author, signer_scope, minted.key_package, base::Instant::now(),
                                             author_key_id);
      // Stashed before publishing, so that a stop in between cannot leave a published KeyPackage
      // whose private part is lost. If the row is refused the stash is cleared, and the next call
      // mints anew instead of waiting for an answer to a KeyPackage nobody received.
      mls::stash_pending_join(store, room, minted.material);
      auto placed = place_room_row(row, signer_room, actor);
      if (auto* refusal = std::get_if<RowRefusal>(&placed)) {
        mls::clear_pending_join(store, room);
        return refusal->text;
      }
      material = std::move(minted.material);
    }

    const auto welcome = edge::chat::newest_welcome(directory, peer_fed_id, room);
    if (welcome) {
      std::shared_ptr<mls::CohortGroup> group;
      // The error is kept rather than returned from the handler, so the stash is cleared on both
      // outcomes.
      std::optional<std::string> failure;
      try {
        group = mls::CohortGroup::join(store, room, *material, welcome->welcome, kChatRetainedEpochs);
      } catch (const std::exception& e) {
        failure = error_text("CohortGroup::join: ", e);
      }
      // The material is spent either way: a failed join publishes a fresh KeyPackage next time.
      mls::clear_pending_join(store, room);
      if (failure) return *failure;
      return key_slot(std::move(group));
    }
    base::log::info(
        kLogTarget,
        "chat: room not keyed \u2014 WE ARE THE JOINER, our KeyPackage is published, and the creator's Welcome has "
        "not arrived. The creator answers when it next reads the room, so this converges on its own IF our "
        "KeyPackage reached them. Check that first: it is a `chat:` row at the room's community scope and rides "
        "the consent grant. `PairRole::of` gives the lexicographically smaller fed-ID the creator's role, so the "
        "roles are fixed by the two ids and never negotiated",
        {{"room", room}, {"joiner", self_fed_id}, {"creator", peer_fed_id}});
    note_waiting(keying, room, "room_key:joiner", self_fed_id, peer_fed_id);
    // Put back for the next call, which then needs no store read. If an exception skips this line,
    // the stashed copy still serves.
    slot.pending = std::move(material);
    return ChatRoomState::JoinRequested;
  } catch (const std::exception& e) {
    // Catches what the inner handlers do not, such as store or directory exceptions, and hands it
    // to the caller as text.
    return std::string(e.what());
  }
}

}  // namespace fenra::server::routes::chat
