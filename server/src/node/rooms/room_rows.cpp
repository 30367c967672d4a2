/*
 * Carries a signed row into a room in three steps: the local put, the entry into the mesh for the
 * narrowest audience, then the widening to the room's audience. The order is fixed, because both
 * crossings name the row by its id and the widening describes the copy read back from the
 * directory. A std::exception from any step is logged and returned as refusal text, and a crossing
 * that waits for a signature is turned into a refusal as well. The community-room entry point only
 * builds the scope and takes the same path.
 */
#include "node/rooms/room_rows.hpp"

#include <exception>

#include "fenra/base/log.hpp"
#include "fenra/edge/rooms/room_crossing.hpp"
#include "fenra/engine/mesh_entry.hpp"
#include "fenra/federation/crossing/describe.hpp"
#include "fenra/records/mesh_crossing.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/attestation.hpp"

namespace fenra::server::routes::chat {

namespace {
constexpr std::string_view kLogTarget = "fenra_server::contacts_chat";
}  // namespace

std::variant<std::string, RowRefusal> put_chat_row(const records::Attestation& row,
                                                  const edge::files::ScopeKey& room,
                                                  const ChatActor& actor) {
  const std::string room_text = room.text();
  try {
    // A throw here returns before any crossing, so a row the directory did not take is never
    // shared.
    actor.node.directory->put_attestation_authored(records::SignedAttestation{row});
  } catch (const std::exception& error) {
    base::log::error(
        kLogTarget,
        "chat: the LOCAL put refused the row, so nothing was placed. The usual causes: the "
        "attester's key is not in federation_keys, or it is registered with other public keys "
        "than the signer that just signed. Check get_public_key(attester), and that the author's "
        "federation identity was minted with the seed this node holds",
        {{"attestation_id", row.attestation_id},
         {"attester", row.attesting_key_id},
         {"cohort_scope", row.cohort_scope},
         {"error", error.what()}});
    return RowRefusal{"put " + row.attestation_id + ": " + error.what()};
  }

  // Share: the row enters the mesh, then its audience is widened to the room by a row the
  // actor signs at the room's scope; that widening is what the room's readers see.
  using records::mesh_crossing_outcome::AlreadyWidened;
  using records::mesh_crossing_outcome::AwaitingActor;
  // These three carry the result out of the try block. Either crossing may set `waiting`;
  // `placed_id` starts as the row's own id, so an outcome that no branch below handles still
  // returns an id; `placed_now` turns true only for a crossing made by this call.
  std::optional<AwaitingActor> waiting;
  std::string placed_id = row.attestation_id;
  bool placed_now = false;
  try {
    const fenra::federation::FederationDirectory& directory = *actor.node.directory;
    // The entry is described with the SelfOnly audience whatever the room is, which leaves the
    // room's audience to the widening. The author pointer is null when the node holds no author
    // signer.
    const records::MeshCrossingOutcome entered = engine::enter_mesh(
        actor.node, row.attestation_id,
        fenra::federation::crossing::describe(row, records::audience::SelfOnly{},
                                       records::crossing_basis::ProducerAuthority{}),
        actor.author.get());
    // A wait at the entry ends the chain, so no widening is tried on a row that is not yet in the
    // mesh.
    if (const auto* w = std::get_if<AwaitingActor>(&entered)) {
      waiting = *w;
    } else if (room.kind == edge::files::ScopeKey::Kind::Self) {
      // The person's own devices are the entry's audience already: entering places the row, and
      // a widening to the same audience would be refused as not wider.
      if (const auto* crossed = std::get_if<records::MeshCrossing>(&entered)) {
        placed_id = crossed->attestation_id;
        placed_now = true;
      }
    } else {
      // The widening describes the stored copy, not the caller's. An absent row throws into the
      // catch below and comes back as a refusal.
      const std::optional<records::Attestation> in_mesh = directory.get_attestation(row.attestation_id);
      if (!in_mesh) throw std::runtime_error("share: row " + row.attestation_id + " does not exist");
      const records::MeshCrossingOutcome widened = engine::widen_audience(
          actor.node, row.attestation_id,
          fenra::federation::crossing::describe(*in_mesh, edge::rooms::room_audience(room),
                                         records::crossing_basis::ProducerAuthority{}),
          {}, actor.author.get());
      if (const auto* w = std::get_if<AwaitingActor>(&widened)) {
        waiting = *w;
      } else if (const auto* crossed = std::get_if<records::MeshCrossing>(&widened)) {
        placed_id = crossed->attestation_id;
        placed_now = true;
      } else if (const auto* before = std::get_if<AlreadyWidened>(&widened)) {
        // A row widened earlier keeps its earlier placement: if row A already stands in the room
        // as B, the call returns B and leaves `placed_now` false, so no replication round is asked
        // for.
        placed_id = before->prior_attestation_id;
      }
    }
  } catch (const std::exception& error) {
    base::log::error(
        kLogTarget,
        "chat: the row was stored but NOT placed in the room. Sharing runs enter_mesh then "
        "widen_audience: CustodyIsNotTheActor means the actor's derived key id differs from the "
        "row's attesting_key_id, and check_promotion_cohort_standing means the community "
        "placement names a party other than its producer",
        {{"attestation_id", row.attestation_id},
         {"attester", row.attesting_key_id},
         {"room", room_text},
         {"error", error.what()}});
    return RowRefusal{error.what()};
  }

  // A wait is an ordinary outcome, not an exception. Without this check the function would return
  // the row's own id as if it had been placed.
  if (waiting) {
    const std::string age = std::to_string(waiting->age_ms);
    base::log::warn(
        kLogTarget,
        "chat: the row is WAITING for its author's signature and has not been placed \u2014 an "
        "`Ok` that did nothing. The node signs as itself only for rows it attested; nothing more "
        "happens on its own (the author signs it, or it sits). For a row this node should place, "
        "the actor passed to the crossing was empty or keyed the wrong way",
        {{"attestation_id", waiting->attestation_id},
         {"attester", row.attesting_key_id},
         {"room", room_text},
         {"age_ms", age}});
    return RowRefusal{"the row " + waiting->attestation_id + " waits for its author's signer (" + age +
                      " ms) \u2014 a chat row is signed by the person, and this node does not hold "
                      "that key"};
  }
  // The kick is tested first because calling an empty std::function throws. Its answer is not
  // read, so the id is returned whatever the kick reports.
  if (placed_now && actor.kick) actor.kick("row placed in a cohort room");
  return placed_id;
}

// The id is copied because the scope key is built from an owned string. The outcome is passed on
// unchanged.
std::variant<std::string, RowRefusal> place_room_row(const records::Attestation& row,
                                                    std::string_view room_id,
                                                    const ChatActor& actor) {
  return put_chat_row(row, edge::files::ScopeKey::cohort(std::string(room_id)), actor);
}

}  // namespace fenra::server::routes::chat
