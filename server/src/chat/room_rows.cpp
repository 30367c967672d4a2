/*
 * Stores a signed chat row in the node's local directory and then carries it into a room. The
 * crossing refers to the row by its attestation id, so the local put has to succeed first.
 * Refusals come back as a RowRefusal in the variant, with the details logged, and success gives
 * the id of the row in the room. Placing by room id is the same path with the id turned into a
 * cohort scope.
 */
#include "chat/room_rows.hpp"

#include <exception>

#include "fenra/base/log.hpp"
#include "fenra/edge/rooms/room_crossing.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/attestation.hpp"

namespace fenra::server::chat {

namespace {
constexpr std::string_view kLogTarget = "fenra_server::contacts_chat";
}  // namespace

std::variant<std::string, RowRefusal> put_chat_row(const records::Attestation& row,
                                                  const edge::files::ScopeKey& room,
                                                  const ChatActor& actor) {
  const std::string room_text = room.text();
  try {
    // When this put throws, the function returns before the crossing, so neither the room nor the
    // kick is touched.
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

  edge::rooms::CrossingReport report;
  try {
    // The author's signer is lent as a raw pointer; the actor keeps ownership and must outlive the
    // call. If the crossing throws, the row stored above stays in the local directory, since
    // nothing here takes it back.
    report = edge::rooms::cross_into_room(actor.node, row.attestation_id, room, actor.author.get());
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

  // A crossing that waits for a signature returns normally instead of throwing, so it has to be
  // caught here; otherwise the caller would get a room row id for a row that was never placed.
  if (report.shared) {
    const std::string age = std::to_string(report.shared->age_ms);
    base::log::warn(
        kLogTarget,
        "chat: the row is WAITING for its author's signature and has not been placed \u2014 an "
        "`Ok` that did nothing. The node signs as itself only for rows it attested; nothing more "
        "happens on its own (the author signs it, or it sits). For a row this node should place, "
        "the actor passed to the crossing was empty or keyed the wrong way",
        {{"attestation_id", report.shared->attestation_id},
         {"attester", row.attesting_key_id},
         {"room", room_text},
         {"age_ms", age}});
    // For a row "r1" that has waited 1500 ms the text begins "the row r1 waits for its author's
    // signer (1500 ms)".
    return RowRefusal{"the row " + report.shared->attestation_id + " waits for its author's signer (" +
                      age +
                      " ms) \u2014 a chat row is signed by the person, and this node does not hold "
                      "that key"};
  }
  // The kick is optional and fires only for a row placed by this call. When the report does not
  // say so, the room row id is still returned as success, without a kick.
  if (report.placed_now && actor.kick) actor.kick("row placed in a cohort room");
  return report.room_row_id;
}

std::variant<std::string, RowRefusal> place_room_row(const records::Attestation& row,
                                                    std::string_view room_id,
                                                    const ChatActor& actor) {
  return put_chat_row(row, edge::files::ScopeKey::cohort(std::string(room_id)), actor);
}

}  // namespace fenra::server::chat
