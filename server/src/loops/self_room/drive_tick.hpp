#pragma once

// One tick of the self room drive: the MLS room of one person's own devices, keyed to the
// person ("self:{owner key id}"), so that self-scoped bytes can be sealed to and fetched by all
// of that person's nodes. Each tick looks at the owner's nodes and at the room as this node
// holds it, decides one step and takes it; what it could not finish is decided afresh next time.
// Of several devices with no room yet, only the byte-wise smallest key id founds it; of two
// rooms of one person, the one with the older commit claim wins.
//
// Built here: resolving the node and its owner, making this node a content-KEM occurrence of
// the owner, the roster, reloading the held room from the durable MLS store (its recorded
// claim, or one inferred from the group's join records), following the other devices' Commits,
// the rival claim from their commit rows, the stale members (republished after their add, or
// never welcomed), `decide`, the membership gate, the steps Create, Abandon, Idle, NotInRoster
// and SoleDevice, and letting the membership claim go while no room is held. Adding and
// removing devices live in membership.hpp, joining and publishing a KeyPackage in join.hpp.
//
// The room's handshake rows (KeyPackage, Welcome, Commit) are the device's own: signed by the
// node identity and attested by this node's key id, so that each device's rows are told apart
// by their attester within the one room of the person.
//
// Threads: a tick blocks (directory reads, store writes); the drive loop runs one at a time on a
// thread of its own. The held-room slot is guarded by its mutex, held only to read, replace or
// empty it. The pending-join slot is guarded by its own, held for a whole KeyPackage
// publication.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "node/content_occurrence.hpp"
#include "node/rooms/room_rows.hpp"
#include "fenra/edge/mls/cohort_group.hpp"
#include "fenra/edge/mls/state_store.hpp"
#include "loops/self_room/drive_loop.hpp"
#include "node/session_claims/session_claims.hpp"

namespace fenra::federation {
class FederationDirectory;
}
namespace fenra::records {
class LocalSigner;
}
namespace fenra::edge {
class ScopeLifecycle;
}

namespace fenra::server::loops::self_room {

struct SelfRoomRef;

inline constexpr std::string_view kTickTarget = "fenra_server::self_room";
// The self room keeps this many epochs of durable snapshots.
inline constexpr std::uint64_t kSelfRoomRetainedEpochs = 16;

// Strictly older: by `at_ms`, then by committer key id byte-wise (a proper prefix first).
bool older_claim(const edge::mls::CommitClaim& a, const edge::mls::CommitClaim& b);

struct SelfRoomDrivePlan {
  enum class Kind : std::uint8_t {
    Create,
    PublishKeyPackage,
    Add,
    Remove,
    Rejoin,
    Abandon,
    Idle,
    NotInRoster,
    SoleDevice,
  };
  Kind kind = Kind::Idle;
  std::vector<std::string> key_ids;                  // Add, Remove, Rejoin
  std::optional<edge::mls::CommitClaim> in_favour_of;  // Abandon
  bool operator==(const SelfRoomDrivePlan&) const = default;
};
// The standard debug text: "Add([\"b\", \"c\"])",
// "Abandon { in_favour_of: CommitClaim { at_ms: 7, committer_key_id: \"b\" } }".
std::string debug_text(const SelfRoomDrivePlan& action, bool alternate = false);
// A claim prints by the edge's own form (edge::mls::debug_text): "CommitClaim { at_ms: 7,
// committer_key_id: \"b\" }", the time first, as the claim is ordered.

// The room as this node holds it, for `decide`.
struct HeldView {
  // The room's claim as the other devices see it: its founder's oldest commit row. A room this
  // node founded is told by its own oldest commit row, not by the moment it was created, which
  // no other device can see; that is what the other devices' commit rows are weighed against.
  edge::mls::CommitClaim claim;
  std::vector<std::string> tree;  // the group's members
  // False for a room this node founded and has placed no Commit in: no other device can know
  // of it, so it yields to any room another device has committed in.
  bool seen = true;
};

// The one step to take. `roster` is sorted and each once.
SelfRoomDrivePlan decide(std::string_view me, const std::vector<std::string>& roster,
                      const std::optional<HeldView>& held,
                      const std::optional<edge::mls::CommitClaim>& rival,
                      const std::vector<std::string>& stale);

// The state kept between ticks; shared by the loop and each tick.
struct SelfRoomDrive {
  // This node's key id (the pinned wire identity, else the federation key); throws when it
  // cannot be resolved.
  std::function<std::string()> node_key_id;
  std::shared_ptr<const federation::FederationDirectory> directory;
  // The key under which the node's MLS state store (and its claims file) is registered.
  std::string mls_node_id;
  // Which of the owner's devices commits membership changes now: the owner's session claim on
  // the room's membership exchange, asked as `me`. Unset: nobody does.
  std::function<loops::session_claims::ClaimHandling(const std::string& owner, const std::string& me)>
      membership_claim;
  // Lets go of this device's membership claim (asked as the gate is): a device that holds no
  // room cannot commit in one, and a claim it kept alive would leave the room's devices waiting
  // on it for as long as the person is here. True when it was keeping one. Unset: none to let go.
  std::function<bool(const std::string& owner, const std::string& me)> release_membership_claim;

  struct HeldRoom {
    edge::mls::CommitClaim claim;
    std::shared_ptr<edge::mls::CohortGroup> group;
  };
  std::mutex held_mutex;  // guards `held`
  std::optional<HeldRoom> held;

  // The node's services (its directory door and the node identity that signs the room's rows)
  // and the replication kick of a new placement; `actor.author` stays null: each row is the
  // node's own, so the node signs its crossing.
  routes::chat::ChatActor actor;
  // The person's signer for the self room; throws with why this node cannot wield it.
  std::function<std::shared_ptr<const records::LocalSigner>(const std::string& owner_key_id)> owner_signer;

  std::mutex pending_mutex;  // guards `pending`; held across a whole KeyPackage publication
  std::optional<edge::mls::PendingJoin> pending;

  // Makes this node a content-KEM occurrence of the owner on the engine's read-capable
  // backend; unset on a node without one.
  std::function<std::variant<node::ProvisionedOccurrence, std::string>(const std::string& owner_key_id)>
      provision_occurrence;

  // The writer of the node's scope address table when scope-native addressing is armed; null:
  // the room's bytes have no derived destinations.
  std::shared_ptr<edge::ScopeLifecycle> scope_lifecycle;
};

// A member whose newest KeyPackage row is more than this much younger than its join record
// published again after it was added (a failed join): it is removed and added afresh.
inline constexpr std::int64_t kRepublishMarginMs = 5'000;

// The session-claim exchange of the room's membership commits.
inline constexpr std::string_view kMembershipClaimCommunity = "self_room_commit";
inline constexpr std::string_view kMembershipClaimSession = "self_room:membership";

// The membership gate over the session claims `state`, signing a claim through `node`, at the
// wall-clock time `now` reads.
std::function<loops::session_claims::ClaimHandling(const std::string&, const std::string&)>
session_claim_membership(std::shared_ptr<const loops::session_claims::ClaimsNode> node,
                         loops::session_claims::SessionClaimsState& state, std::function<base::Instant()> now);
// The same over the process's session claims and clock.
std::function<loops::session_claims::ClaimHandling(const std::string&, const std::string&)>
session_claim_membership(std::shared_ptr<const loops::session_claims::ClaimsNode> node);
// Lets the membership exchange leave `state`'s register when this device takes part in it, so
// that the session claims loop no longer renews the claim: it lapses within its lifetime, and a
// device of the room takes the exchange on its next membership step.
std::function<bool(const std::string&, const std::string&)> session_claim_release(
    loops::session_claims::SessionClaimsState& state);

// The person's signer of the self room, or the keyed-to-the-person refusal carrying why not.
std::variant<std::shared_ptr<const records::LocalSigner>, std::string> owner_room_signer(const SelfRoomDrive& drive,
                                                                                        const std::string& owner_key_id);
// The oldest claim among the commit rows `author` published in the room (by room key); none
// when it has none or its rows cannot be read.
std::optional<edge::mls::CommitClaim> oldest_commit_claim(const federation::FederationDirectory& directory,
                                                          std::string_view author, std::string_view room_key);
// Brings the held room's entry in the scope-address table up to date: installed at its epoch,
// advanced when the epoch moved, refreshed at the same epoch. The self room's group in the
// table is the self scope named by the owner's key id, its members the devices' node key ids.
// Every failure is logged; nothing is thrown.
void self_room_addresses(SelfRoomDrive& drive, std::string_view owner_key_id, std::string_view room);
// The same step over `group` (the drive's held room, or the room the boot reopened): a failed
// snapshot or a refused step is thrown on after its log line.
void address_self_room(edge::ScopeLifecycle& lifecycle, std::string_view owner_key_id, std::string_view room,
                       const std::shared_ptr<edge::mls::CohortGroup>& group);

// The store id of the person's self room.
std::string self_room_id(std::string_view owner_key_id);
// The owner whose self room the store id names; none for any other room.
std::optional<std::string> self_room_owner(std::string_view room_id);

// Writes `claim` for `room_id` into the claims file registered for `mls_node_id`
// (mls-claims.json beside the MLS state store), whole or not at all. Throws with the file's
// error; without a registered claims path, throws too.
void record_room_claim(const std::string& mls_node_id, const std::string& room_id,
                       const edge::mls::CommitClaim& claim);
// Removes the room's claim from that file, the other rooms' claims kept. Never throws: a
// failure is logged (the claim then outlives the room until the next write of the file).
void drop_room_claim(const std::string& mls_node_id, const std::string& room_id);

// The tick's content-KEM occurrence step: provisions, logs what it did, never fails the tick.
void provision_self_occurrence(const SelfRoomDrive& drive, const std::string& owner_key_id);

// Applies every other roster device's Commits in the room to the held group, in roster order and
// each device's rows in the order read; logs each new one and each one that would not apply. The
// Commits a lost contest re-proposed are placed in the room as this device's own.
void follow_remote_commits(const SelfRoomDrive& drive, const federation::FederationDirectory& directory,
                           const std::vector<std::string>& roster, const SelfRoomRef& ref, std::string_view room_key,
                           edge::mls::CohortGroup& group);
// The members to remove and add again: those who published a KeyPackage after their add
// (byte-wise ascending), then the tree's members without a Welcome (tree order), never this node
// nor the room's founder.
std::vector<std::string> stale_members(const federation::FederationDirectory& directory,
                                       const std::vector<std::string>& roster, const edge::mls::CohortGroup& group,
                                       const edge::mls::CommitClaim& claim, const std::vector<std::string>& tree,
                                       const std::string& me, const std::string& room, std::string_view room_key);

// One tick. Never throws: every failure is a Failed outcome carrying its text.
SelfRoomDriveOutcome self_room_drive_tick(SelfRoomDrive& drive, const std::atomic<bool>& abandoned);
// The tick once this node (`me`), its owner and the owner's nodes (`roster`, any order) are
// resolved: reload, rival, decide, act; a tick that ends with no room held lets this device's
// membership claim go.
SelfRoomDriveOutcome drive_owned_room(SelfRoomDrive& drive, const std::string& me, const std::string& owner_key_id,
                              std::vector<std::string> roster, const std::atomic<bool>& abandoned);

}  // namespace fenra::server::loops::self_room
