/*
 * Brings the scope-address table in line with a room's MLS group. `readdress_room` takes a
 * snapshot of the group's epoch, secret and member addresses, then compares it with this node's
 * own entries in the table to choose between installing the scope, advancing it to another epoch,
 * refreshing members at the same epoch, or doing nothing. `sync_room_addresses` is the form for
 * callers that must not fail: it accepts a missing lifecycle and swallows exceptions, whereas
 * `readdress_room` logs a failed snapshot or table change and rethrows it.
 */
#include "node/rooms/room_addresses.hpp"

#include <chrono>
#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/mls/cohort_group.hpp"
#include "fenra/edge/rooms/community_roster.hpp"
#include "fenra/edge/rooms/contacts.hpp"
#include "fenra/edge/rooms/scope_lifecycle.hpp"
#include "fenra/federation/federation_directory.hpp"

namespace fenra::server::routes::chat {
namespace {

constexpr std::string_view kLogTarget = "fenra_server::contacts_chat";

// Log text only: items a and b give "[a, b]", unquoted and unescaped, and no items give "[]".
std::string list_text(const std::vector<std::string>& items) {
  std::string text = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) text += ", ";
    text += items[i];
  }
  return text + "]";
}

}  // namespace

void log_room_addressing_not_armed(std::string_view room_id) {
  base::log::debug(
      kLogTarget,
      "chat: scope-native addressing not armed \u2014 community blobs ride the federation address "
      "(pre-FenraEdge#499), nothing to install",
      {{"room", room_id}});
}

// Returns nothing in every case, so a caller cannot tell an updated room from a refused one; call
// `readdress_room` directly where the failure matters.
void sync_room_addresses(edge::ScopeLifecycle* lifecycle,
                         const edge::rooms::ContactDirectory& contacts, std::string_view room_id,
                         const std::shared_ptr<edge::mls::CohortGroup>& group) {
  if (lifecycle == nullptr) {
    log_room_addressing_not_armed(room_id);
    return;
  }
  try {
    readdress_room(*lifecycle, contacts, room_id, group);
  } catch (const std::exception&) {
    // Logged where it was refused; a later pass tries again.
  }
}

// `room_id` only labels the log lines; the scope that is changed comes from the group's own
// community id, so the caller must pass the id and group of the same room.
void readdress_room(edge::ScopeLifecycle& lifecycle,
                    const edge::rooms::ContactDirectory& contacts, std::string_view room_id,
                    const std::shared_ptr<edge::mls::CohortGroup>& group) {
  const std::string room(room_id);
  edge::rooms::CohortAddressSet snapshot;
  try {
    // Thrown inside the try so that a missing group is logged and rethrown like any other snapshot
    // failure, and the code below may dereference `group`.
    if (!group) throw std::runtime_error("no group in hand");
    snapshot = edge::rooms::cohort_address_set(*group, contacts);
    // Checked before the table is touched, so a secret of the wrong length leaves the existing
    // registration as it was.
    if (snapshot.destination.size() != 32) {
      throw std::runtime_error("the exporter secret is " +
                               std::to_string(snapshot.destination.size()) + " bytes, not 32");
    }
  } catch (const std::exception& e) {
    base::log::warn(kLogTarget, "chat: room snapshot for the scope-address table failed",
                    {{"room", room}, {"error", e.what()}});
    throw;
  }
  // Unresolved members do not stop the pass. They are only logged, and the roster is built from
  // `snapshot.addresses` alone.
  if (!snapshot.unresolved.empty()) {
    std::vector<std::string> unresolved;
    for (const auto& [member, failure] : snapshot.unresolved) unresolved.push_back(member);
    base::log::info(
        kLogTarget,
        "chat: a room member does not resolve to a node here yet \u2014 their nodes get no scoped "
        "address until their announce lands; the rest of the roster is installed. NOT self-healing "
        "at "
        "the same epoch: see the membership check below (FenraEdge#648)",
        {{"room", room}, {"unresolved", list_text(unresolved)}});
  }
  const records::CohortScope scope = records::CohortScope::cohort(group->community_id());
  edge::GroupRoster roster{snapshot.room_key, snapshot.addresses, snapshot.epoch, {}};
  // `std::copy` checks no bounds; the length test above is what holds this copy to exactly 32
  // bytes.
  std::copy(snapshot.destination.begin(), snapshot.destination.end(),
            roster.exporter_secret.begin());
  const edge::ScopeAddressTable& table = *lifecycle.table();

  // This node's entry: the epochs at which the group addresses it, current and superseded.
  const std::vector<edge::MemberAddress> own =
      table.member_addresses(scope, snapshot.room_key, lifecycle.own_key_id());
  bool same_epoch = false;
  for (const edge::MemberAddress& address : own) {
    // An entry in the `Next` slot does not count as being at that epoch. With 4 current, 5 in
    // `Next` and a snapshot at 5, the scope still has to be advanced. A superseded entry does
    // count, so a snapshot at an epoch the table has already moved past does not advance the scope
    // back to it.
    if (address.slot != edge::EpochSlot::Next && address.epoch == snapshot.epoch) same_epoch = true;
  }
  const auto members = static_cast<std::uint64_t>(snapshot.addresses.size());

  if (!same_epoch) {
    // Any entry for this node, in whatever slot, means the scope is already installed. No entries
    // with a snapshot at epoch 5 leads to an install; a current entry at 4 leads to an advance.
    const bool install = own.empty();
    const std::string_view verb = install ? "install" : "advance";
    try {
      const edge::ScopeRegistration done =
          install ? lifecycle.install_scope(scope, roster)
                  : lifecycle.advance_scope(scope, roster, std::chrono::steady_clock::now());
      base::log::info(kLogTarget,
                      "chat: room addresses in the scope-address table \u2014 this node listens on "
                      "its own derived "
                      "address and dials the members' (FenraEdge#499)",
                      {{"room", room},
                       {"verb", verb},
                       {"epoch", snapshot.epoch},
                       {"derived", base::hex_encode(done.own_address)},
                       {"members", members}});
    } catch (const std::exception& e) {
      base::log::warn(kLogTarget,
                      "chat: the scope-address table refused the room \u2014 community blobs from "
                      "this room read "
                      "blob_holder_not_in_group until it is installed",
                      {{"room", room},
                       {"verb", verb},
                       {"epoch", snapshot.epoch},
                       {"members", members},
                       {"error", e.what()}});
      // Rethrown after logging so that a direct caller learns that the table was not updated; the
      // warning is the only trace left when the call came through `sync_room_addresses`.
      throw;
    }
    return;
  }

  // Same epoch: members that resolved to a node after the install hold no address yet.
  std::vector<std::string> missing;
  // The epoch alone cannot show that the table is complete, so each address in the snapshot is
  // looked up at that epoch. If the snapshot holds a, b and c and only c has no destination,
  // `missing` is [c] and a refresh follows.
  for (const std::string& member : snapshot.addresses) {
    if (!table.member_destination_at(scope, snapshot.room_key, snapshot.epoch, member))
      missing.push_back(member);
  }
  if (missing.empty()) {
    base::log::debug(kLogTarget, "chat: room addresses current",
                     {{"room", room}, {"epoch", snapshot.epoch}});
    return;
  }
  try {
    // The refresh is given the whole roster, not just the missing members; `missing` decides
    // whether to call it and is named in the warning if it is refused. An advance would be wrong
    // here, since the group's epoch has not changed.
    const edge::ScopeRegistration done = lifecycle.refresh_scope_members(scope, roster);
    base::log::info(kLogTarget,
                    "chat: room membership REFRESHED at the same epoch \u2014 these members "
                    "resolved to a node after "
                    "the install and MLS did not rotate; they are addressed now, nothing else "
                    "moved (FenraEdge#648, "
                    "edge v29.2.0)",
                    {{"room", room},
                     {"epoch", snapshot.epoch},
                     {"admitted", static_cast<std::uint64_t>(done.derived)},
                     {"members", members}});
  } catch (const std::exception& e) {
    base::log::warn(kLogTarget,
                    "chat: these room members resolve to a node NOW but hold no scoped address at "
                    "the installed "
                    "epoch, and the same-epoch refresh was REFUSED \u2014 bodies they hold cannot "
                    "be fetched and "
                    "bodies we send do not reach them until the next real epoch change. "
                    "`SelfNotInRoster` means "
                    "the roster no longer names this node (that is a leave, not a refresh); "
                    "`ExporterSecretMismatch` means the snapshot's secret is not the one the table "
                    "was installed "
                    "with",
                    {{"room", room},
                     {"epoch", snapshot.epoch},
                     {"missing", list_text(missing)},
                     {"error", e.what()}});
    throw;
  }
}

}  // namespace fenra::server::routes::chat
