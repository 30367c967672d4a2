/*
 * Carries one drive tick from the node's key to an outcome: find the owner, list the owner's
 * nodes, bring the held MLS group up to date with the others' Commits, let decide pick one action
 * and carry it out. decide touches no state; what it needs is gathered first as the roster, the
 * held view, the oldest rival claim and the stale members. The held room is shared through
 * `drive.held` under `held_mutex`, which is taken for short copies and never across group or store
 * work in this code. Behind it stand the durable MLS store and the claims file, and the order in
 * which these are written and deleted decides what a later tick reloads. Expected failures come
 * back as a Failed outcome or a log line, so that the next tick can try again.
 */
#include "loops/self_room/drive_tick.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/chat/chat_rows.hpp"
#include "fenra/edge/files/file_row.hpp"
#include "fenra/edge/mls/state_store.hpp"
#include "fenra/edge/rooms/scope_lifecycle.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/debug_writer.hpp"
#include "fenra/federation/admission/owned_nodes.hpp"
#include "fenra/federation/membership/membership_rows.hpp"
#include "fenra/records/local_signer.hpp"
#include "node/owner/owner.hpp"
#include "loops/self_room/join.hpp"
#include "loops/self_room/membership.hpp"

namespace fenra::server::loops::self_room {

namespace {

namespace log = base::log;
namespace json = base::json;
namespace mls = edge::mls;
using K = SelfRoomDriveOutcome::Kind;
using A = SelfRoomDrivePlan::Kind;

// A linear scan, so the searched list need not be sorted; the group's member list is used here in
// whatever order the group gives it.
bool contains(const std::vector<std::string>& list, std::string_view key) {
  return std::find(list.begin(), list.end(), key) != list.end();
}

SelfRoomDriveOutcome failed(std::string text) { return {K::Failed, 0, std::move(text)}; }

std::string claim_debug(const records::debug_detail::DebugWriter& d, const mls::CommitClaim& claim) {
  return mls::debug_text(claim, d.alternate());
}

std::string claim_text(const mls::CommitClaim& claim) { return mls::debug_text(claim); }

// Brings row and join times to the unit of a claim's `at_ms`. The rest of a millisecond is cut
// off: 1,999,999 ns gives 1.
std::int64_t millis_of(const base::Instant& at) {
  return static_cast<std::int64_t>(at.unix_nanos() / 1'000'000);
}

// The claim of a reloaded room that the claims file does not record: the earliest-joined
// member's oldest commit, else that member at its join time; {me, now} without join records.
mls::CommitClaim inferred_claim(const federation::FederationDirectory& directory, const mls::CohortGroup& group,
                                std::string_view room_key, const std::string& me) {
  const std::map<std::string, base::Instant> joins = group.member_times();
  const std::pair<const std::string, base::Instant>* first = nullptr;
  for (const auto& entry : joins) {  // key order: a tie keeps the smaller key id
    if (first == nullptr || entry.second < first->second) first = &entry;
  }
  if (first == nullptr) return {me, mls::now_millis()};
  // A failed read gives no claim here either, so unreadable rows end at the join time below, just
  // as a member without Commits does.
  if (auto claim = oldest_commit_claim(directory, first->first, room_key)) return *claim;
  return {first->first, millis_of(first->second)};
}

// The claims file's rooms; a missing or unreadable file reads as no claims.
json::Object read_claims(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  try {
    json::Value read = json::parse(text.str());
    // JSON that parses but is no object, such as an array, falls through to the empty result, as a
    // parse error does.
    if (read.is_object()) return read.as_object();
  } catch (const std::exception&) {
  }
  return {};
}

// Replaces the claims file whole: written beside it, then renamed over it.
void write_claims(const std::string& path, json::Object claims) {
  const std::filesystem::path target(path);
  const std::filesystem::path temporary = target.string() + ".tmp";
  {
    // The inner block closes the stream before the rename, so that the file is complete when it
    // takes the target's name.
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << json::write_compact(json::Value(std::move(claims)));
    // Pushes the buffered bytes out before the state is tested; without it a full disk could show
    // only at the close, where nobody looks.
    out.flush();
    if (!out) throw std::runtime_error("record the room's claim: write " + temporary.string() + " failed");
  }
  std::error_code error;
  std::filesystem::rename(temporary, target, error);
  if (error) {
    // Best effort: its result overwrites `error` and is not looked at, since the throw follows
    // either way.
    std::filesystem::remove(temporary, error);
    throw std::runtime_error("record the room's claim: rename into " + target.string() + " failed");
  }
}

// The oldest claim among `author`'s commit rows in the room; none without any. Throws when the
// rows cannot be read.
std::optional<mls::CommitClaim> oldest_placed_claim(const federation::FederationDirectory& directory,
                                                    std::string_view author, std::string_view room_key) {
  std::optional<mls::CommitClaim> oldest;
  for (const edge::chat::CarriedCommit& carried : edge::chat::list_commit_claims(directory, author, room_key)) {
    // Rows are compared one by one rather than trusting the order of the list; of two equal claims
    // the first one met stays.
    if (!oldest || older_claim(carried.claim, *oldest)) oldest = carried.claim;
  }
  return oldest;
}

// A room this node founded, as the other devices see it: by this node's oldest commit row in
// it, or unseen while there is none. Rows that cannot be read leave the recorded claim, so that
// a failed read never gives the room up.
void founded_view(const federation::FederationDirectory& directory, const std::string& me,
                  std::string_view room_key, HeldView& view) {
  std::optional<mls::CommitClaim> placed;
  try {
    // Uses the throwing variant, because here "no row" and "could not read" lead to opposite
    // results: the first marks the room unseen, the second leaves the view as the caller built it.
    placed = oldest_placed_claim(directory, me, room_key);
  } catch (const std::exception&) {
    return;
  }
  // decide gives an unseen room up for any rival, even a younger one. Once a row is placed its
  // time counts instead of the recorded one, because the other devices can compare only that.
  // Recorded at 1000, placed at 1500, with a rival at 1200: the view says 1500, so this node
  // yields, matching what the rival's side sees.
  view.seen = placed.has_value();
  if (placed) view.claim = *placed;
}

// The one `epoch` field is printed under a different label for each kind: the epoch reached, the
// epoch a deferred Commit is held for, or the epoch kept after a discard.
std::string outcome_text(const mls::RemoteCommitOutcome& outcome) {
  using O = mls::RemoteCommitOutcome::Kind;
  const std::string epoch = std::to_string(outcome.epoch);
  switch (outcome.kind) {
    case O::Applied: return "Applied { epoch: " + epoch + " }";
    case O::AlreadyApplied: return "AlreadyApplied { epoch: " + epoch + " }";
    case O::Deferred: return "Deferred { held_for_epoch: " + epoch + " }";
    case O::Discarded:
      return "Discarded { kept_epoch: " + epoch +
             ", kept_by: " + (outcome.kept_by ? claim_text(*outcome.kept_by) : std::string("None")) + " }";
    case O::Superseded:
      return "Superseded { epoch: " + epoch + ", reproposed: " + std::to_string(outcome.reproposed.size()) + " }";
  }
  return "Unknown";
}

}  // namespace

// Same search as oldest_placed_claim, but a failed read counts as no claim. For the rival search
// this means that a member with unreadable rows is passed over in this tick and looked at again in
// the next.
std::optional<mls::CommitClaim> oldest_commit_claim(const federation::FederationDirectory& directory,
                                                    std::string_view author, std::string_view room_key) {
  try {
    return oldest_placed_claim(directory, author, room_key);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Takes a snapshot of the group, then brings the scope-address table in line with it by one of
// three steps: install, refresh or advance. A failure is logged at the stage where it happens and
// thrown on, so a caller may drop the exception without losing the reason.
void address_self_room(edge::ScopeLifecycle& lifecycle, std::string_view owner_key_id, std::string_view room,
                       const std::shared_ptr<mls::CohortGroup>& group) {
  // The snapshot: epoch first, then the members and the epoch's secret.
  edge::GroupRoster roster;
  roster.group = std::string(owner_key_id);
  try {
    if (!group) throw std::runtime_error("this node holds no self room group");
    roster.epoch = group->current_epoch();
    roster.members = group->cohort_group_members();
    const std::vector<std::uint8_t> secret = group->derive_scope_destination();
    // The copy below writes into a buffer of fixed size, so a secret of another length has to be
    // refused before it.
    if (secret.size() != roster.exporter_secret.size()) {
      throw std::runtime_error("the exporter secret is " + std::to_string(secret.size()) + " bytes, not 32");
    }
    std::copy(secret.begin(), secret.end(), roster.exporter_secret.begin());
  } catch (const std::exception& e) {
    log::warn(kTickTarget, "self room: snapshot failed", {{"room", room}, {"error", e.what()}});
    throw;
  }
  const records::CohortScope scope = records::CohortScope::self_only();
  // This node's entry, read under the table's lock and released before any step is taken.
  const std::vector<edge::MemberAddress> own =
      lifecycle.table()->member_addresses(scope, roster.group, lifecycle.own_key_id());
  // Stays false when the entry is from another epoch or only the Next slot matches: an address
  // waiting in Next is not yet the one in use, so the scope must still be advanced.
  bool same_epoch = false;
  for (const edge::MemberAddress& address : own) {
    if (address.slot != edge::EpochSlot::Next && address.epoch == roster.epoch) same_epoch = true;
  }
  // With the group at epoch 7: no entry of this node gives install, an entry at 7 outside the Next
  // slot gives refresh, and entries at 6 alone give advance. The word serves the log only; the
  // call below repeats the same conditions, and the two must be changed together.
  const std::string_view verb = own.empty() ? "install" : same_epoch ? "refresh" : "advance";
  try {
    const edge::ScopeRegistration done =
        own.empty()  ? lifecycle.install_scope(scope, roster)
        : same_epoch ? lifecycle.refresh_scope_members(scope, roster)
                     : lifecycle.advance_scope(scope, roster, std::chrono::steady_clock::now());
    log::info(kTickTarget,
              "self room addresses in the scope-address table \u2014 this node listens on its own derived address "
              "and dials its other devices'",
              {{"room", room},
               {"verb", verb},
               {"epoch", done.epoch},
               {"derived", static_cast<std::uint64_t>(done.derived)},
               {"members", static_cast<std::uint64_t>(roster.members.size())}});
  } catch (const std::exception& e) {
    log::warn(kTickTarget,
              "self room: the scope-address table refused the room \u2014 self blobs will read "
              "blob_holder_not_in_group until it is installed",
              {{"room", room}, {"verb", verb}, {"error", e.what()}});
    throw;
  }
}

// Brings the addresses up to date on a best-effort basis: whatever goes wrong, the tick's outcome
// stays the same. It reads the group from `drive.held`, so a caller that has just created a room
// must store it there first.
void self_room_addresses(SelfRoomDrive& drive, std::string_view owner_key_id, std::string_view room) {
  if (!drive.scope_lifecycle) {
    log::debug(kTickTarget,
               "self room: scope-native addressing is not armed on this node, so the room's bytes have no "
               "derived destinations \u2014 rows still cross",
               {{"room", room}});
    return;
  }
  std::shared_ptr<mls::CohortGroup> group;
  {
    // Only the shared pointer is copied under the lock; deriving addresses happens after it is
    // released, and the copy keeps the group alive meanwhile. With no room held the pointer stays
    // null, which address_self_room turns into a logged error.
    std::lock_guard lock(drive.held_mutex);
    if (drive.held) group = drive.held->group;
  }
  try {
    address_self_room(*drive.scope_lifecycle, owner_key_id, room, group);
  } catch (const std::exception&) {
    // Logged where it failed; the next change of the room or quiet tick tries again.
  }
}

// Returns the signer or a refusal text. A missing loader, a null signer and a loader that throws
// all become text with the same opening words, so callers have one failure form to handle and no
// exception from the loader.
std::variant<std::shared_ptr<const records::LocalSigner>, std::string> owner_room_signer(const SelfRoomDrive& drive,
                                                                                        const std::string& owner_key_id) {
  const std::string keyed =
      "the self room is keyed to the person who owns these devices, and this node cannot wield that identity: ";
  if (!drive.owner_signer) return keyed + "this node has no way to load its owner's signer";
  try {
    std::shared_ptr<const records::LocalSigner> signer = drive.owner_signer(owner_key_id);
    if (!signer) return keyed + "no signer";
    return signer;
  } catch (const std::exception& e) {
    return keyed + e.what();
  }
}

// Orders claims by time, then by key id, so that devices comparing the same two claims agree on
// the winner without talking to each other. {b, 100} against {a, 100}: a's is older. Of two
// identical claims neither is older, which keeps a claim from beating itself.
bool older_claim(const mls::CommitClaim& a, const mls::CommitClaim& b) {
  if (a.at_ms != b.at_ms) return a.at_ms < b.at_ms;
  return a.committer_key_id < b.committer_key_id;  // byte-wise; a proper prefix first
}

std::string debug_text(const SelfRoomDrivePlan& action, bool alternate) {
  const records::debug_detail::DebugWriter d(alternate);
  switch (action.kind) {
    case A::Create: return "Create";
    case A::PublishKeyPackage: return "PublishKeyPackage";
    case A::Add: return d.tuple("Add", {d.texts(action.key_ids)});
    case A::Remove: return d.tuple("Remove", {d.texts(action.key_ids)});
    case A::Rejoin: return d.tuple("Rejoin", {d.texts(action.key_ids)});
    case A::Abandon:
      // An Abandon plan always carries the older claim (decide sets it).
      return d.structure("Abandon", {{"in_favour_of", claim_debug(d, action.in_favour_of.value_or(mls::CommitClaim{}))}});
    case A::Idle: return "Idle";
    case A::NotInRoster: return "NotInRoster";
    case A::SoleDevice: return "SoleDevice";
  }
  return "Idle";
}

// Picks one action per tick, the first that applies: leave for a better claim, remove, rejoin,
// add. Later ticks do the rest. With roster {a, b, c} and tree {a, b, x}, this tick removes x; the
// next, seeing tree {a, b}, adds c. `roster` must be sorted and free of duplicates, since its
// front and its size decide who founds the room.
SelfRoomDrivePlan decide(std::string_view me, const std::vector<std::string>& roster,
                      const std::optional<HeldView>& held, const std::optional<mls::CommitClaim>& rival,
                      const std::vector<std::string>& stale) {
  // The tick passes an unreadable roster on as an empty one. Stopping here keeps a failed read
  // from looking like every member having left, which would plan their removal.
  if (roster.empty() || !contains(roster, me)) return {A::NotInRoster, {}, {}};
  if (held) {
    // A rival wins when its claim is strictly older, or whatever its age while nobody can see this
    // node's own Commit. If the held claim is the very claim found as rival, as for a device
    // inside that room, neither is older and the room is kept.
    if (rival && (!held->seen || older_claim(*rival, held->claim))) return {A::Abandon, {}, rival};
    std::vector<std::string> gone;
    for (const std::string& member : held->tree) {
      if (!contains(roster, member)) gone.push_back(member);
    }
    if (!gone.empty()) return {A::Remove, std::move(gone), {}};
    std::vector<std::string> rejoin;
    for (const std::string& key : stale) {
      // Stale keys may include this node or a device that is not in the tree. This node never
      // plans its own removal, and a device outside the tree needs a plain Add, which the next
      // check finds.
      if (key != me && contains(held->tree, key) && contains(roster, key)) rejoin.push_back(key);
    }
    if (!rejoin.empty()) return {A::Rejoin, std::move(rejoin), {}};
    std::vector<std::string> missing;
    for (const std::string& member : roster) {
      if (!contains(held->tree, member)) missing.push_back(member);
    }
    if (missing.empty()) return {A::Idle, {}, {}};
    return {A::Add, std::move(missing), {}};
  }
  // Without a room, a device joins when somebody has a claim already; otherwise the smallest key
  // id founds the room and the rest wait with a KeyPackage. With roster {a, b, c} and no claims,
  // only a goes on to Create, so the devices do not each found a room of their own.
  if (rival || (roster.size() > 1 && roster.front() != me)) return {A::PublishKeyPackage, {}, {}};
  if (roster.size() == 1) return {A::SoleDevice, {}, {}};
  return {A::Create, {}, {}};
}

// Binds the membership claim to a fixed community and session, so that each call needs only the
// owner and this node. `state` is captured by reference and must outlive the returned function;
// `node` is kept alive by it. The clock is passed in, so a caller can control the time.
std::function<loops::session_claims::ClaimHandling(const std::string&, const std::string&)>
session_claim_membership(std::shared_ptr<const loops::session_claims::ClaimsNode> node,
                         loops::session_claims::SessionClaimsState& state, std::function<base::Instant()> now) {
  return [node = std::move(node), &state, now = std::move(now)](const std::string& owner, const std::string& me) {
    return loops::session_claims::session_claim_tick(*node, state, loops::session_claims::Me{owner, me},
                                                     std::string(kMembershipClaimCommunity),
                                                     std::string(kMembershipClaimSession), "self_room", now());
  };
}

std::function<loops::session_claims::ClaimHandling(const std::string&, const std::string&)>
session_claim_membership(std::shared_ptr<const loops::session_claims::ClaimsNode> node) {
  return session_claim_membership(std::move(node), loops::session_claims::session_claims_state(),
                                  [] { return base::Instant::now(); });
}

// Counterpart of session_claim_membership: it must use the same community and session names, or it
// would look up another exchange. It answers true only if an exchange for this very owner and node
// was tracked and has now been forgotten; one kept for another owner or node is left alone.
// `state` must outlive the returned function.
std::function<bool(const std::string&, const std::string&)> session_claim_release(
    loops::session_claims::SessionClaimsState& state) {
  return [&state](const std::string& owner, const std::string& me) {
    const loops::session_claims::ExchangeKey key{std::string(kMembershipClaimCommunity),
                                                 std::string(kMembershipClaimSession)};
    const std::optional<loops::session_claims::TrackedExchange> kept = state.tracked(key);
    if (!kept || kept->owner_key_id != owner || kept->occurrence_key_id != me) return false;
    state.forget(key);
    return true;
  };
}

std::string self_room_id(std::string_view owner_key_id) {
  return edge::files::ScopeKey::self(std::string(owner_key_id)).text();
}

// Reverse of self_room_id, with the prefix taken from that function so that the two cannot drift
// apart. An id that is only the prefix names no owner and gives none.
std::optional<std::string> self_room_owner(std::string_view room_id) {
  const std::string prefix = self_room_id("");
  if (room_id.size() <= prefix.size() || !room_id.starts_with(prefix)) return std::nullopt;
  return std::string(room_id.substr(prefix.size()));
}

// Adds or replaces one room's claim while the other rooms' entries are carried over into the
// rewritten file. It throws when the claim cannot be stored, and Create depends on that: it must
// not make a group whose claim was not recorded.
void record_room_claim(const std::string& mls_node_id, const std::string& room_id, const mls::CommitClaim& claim) {
  const std::optional<std::string> path = mls::claims_path_for_node(mls_node_id);
  if (!path) throw std::runtime_error("record the room's claim: no claims file is registered for this node");
  // An unreadable file is replaced: its claims read as none already.
  json::Object claims = read_claims(*path);
  // The encoded claim is parsed again so that it goes in as a JSON value beside the other rooms'
  // claims.
  claims.set(room_id, json::parse(mls::encode_claim(claim)));
  write_claims(*path, std::move(claims));
}

// Unlike recording, a failed rewrite is only logged: by the time the abandon step calls this, the
// room's stored state is already deleted and there is nothing to roll back.
void drop_room_claim(const std::string& mls_node_id, const std::string& room_id) {
  const std::optional<std::string> path = mls::claims_path_for_node(mls_node_id);
  if (!path) return;  // no claims file, so no claim to drop
  try {
    json::Object claims = read_claims(*path);
    // Nothing recorded for the room: the file is left as it is instead of being rewritten with the
    // same content.
    if (!claims.erase(room_id)) return;
    write_claims(*path, std::move(claims));
  } catch (const std::exception& e) {
    log::warn(kTickTarget, "self room: the room's claim could not be dropped from the claims file",
              {{"room", room_id}, {"error", e.what()}});
  }
}

void provision_self_occurrence(const SelfRoomDrive& drive, const std::string& owner_key_id) {
  // Starts out as the error, so a node without the provisioning hook takes the same warning path
  // as one whose hook fails.
  std::variant<node::ProvisionedOccurrence, std::string> provisioned = std::string(node::kNoReadBackend);
  try {
    if (drive.provision_occurrence) provisioned = drive.provision_occurrence(owner_key_id);
  } catch (const std::exception& e) {
    provisioned = std::string(e.what());
  }
  if (const auto* error = std::get_if<std::string>(&provisioned)) {
    log::warn(kTickTarget,
              "self room: could not provision this node as a content-KEM occurrence of its owner \u2014 self "
              "writes will refuse as readable-by-nobody until it exists",
              {{"owner", owner_key_id}, {"error", *error}});
    return;
  }
  const node::ProvisionedOccurrence& done = std::get<node::ProvisionedOccurrence>(provisioned);
  namespace outcome = records::content_occurrence_outcome;
  // This runs on every tick that finds an owner, so the settled case has to stay silent.
  if (std::holds_alternative<outcome::AlreadyCurrent>(done.outcome)) return;
  log::info(kTickTarget,
            "self room: this node is now a content-KEM occurrence of its owner \u2014 self bytes can be wrapped to it",
            {{"owner", owner_key_id},
             {"occurrence", done.occurrence},
             {"how", records::debug_text(done.outcome)}});
}

// Offers the group every Commit that the other roster members have in the room, member by member.
// Nothing remembers how far an earlier tick got; the group itself tells which Commits it already
// has. Must run before the member list is read, or decide would work on the tree of an older
// epoch.
void follow_remote_commits(const SelfRoomDrive& drive, const federation::FederationDirectory& directory,
                           const std::vector<std::string>& roster, const SelfRoomRef& ref, std::string_view room_key,
                           mls::CohortGroup& group) {
  const std::string& me = ref.me;
  const std::string& room = ref.room;
  for (const std::string& member : roster) {
    if (member == me) continue;
    std::vector<edge::chat::CarriedCommit> commits;
    try {
      commits = edge::chat::list_commit_claims(directory, member, room_key);
    } catch (const std::exception&) {
      continue;  // its Commits wait for a later tick
    }
    for (const edge::chat::CarriedCommit& carried : commits) {
      // The try block surrounds a single Commit, so one that will not apply does not hold back
      // those after it or those of other members.
      try {
        const mls::RemoteCommitOutcome outcome = group.apply_remote_commit(carried.commit, carried.claim);
        // Commits from earlier ticks are listed again each time and end here; without this the log
        // below would repeat them on every tick. Deferred, Discarded and Superseded pass on, and
        // the outcome field tells them apart.
        if (outcome.kind == mls::RemoteCommitOutcome::Kind::AlreadyApplied) continue;
        log::info(kTickTarget, "self room: applied a remote Commit \u2014 this device follows the room's epoch",
                  {{"room", room}, {"from", member}, {"outcome", outcome_text(outcome)}});
        // A lost contest moved this device on by Commits of its own that no other device holds:
        // placed now, or the room forks at the contested epoch.
        if (outcome.kind == mls::RemoteCommitOutcome::Kind::Superseded && !outcome.reproposed.empty()) {
          if (auto refusal = place_reproposed_commits(drive, ref, outcome.reproposed)) {
            log::warn(kTickTarget,
                      "self room: a re-proposed Commit could not be placed \u2014 the other devices do not "
                      "follow this device's epoch until it is",
                      {{"room", room}, {"error", *refusal}});
          }
        }
      } catch (const std::exception& e) {
        log::warn(kTickTarget,
                  "self room: a remote Commit would not apply \u2014 this device may be stuck on an older epoch than "
                  "the rest of the room",
                  {{"room", room}, {"from", member}, {"error", e.what()}});
      }
    }
  }
}

// Finds the members that need to be removed and added again, by two signs: a KeyPackage published
// well after the member joined, or no Welcome for it. The first pass looks at the group's recorded
// joins, the second at `tree`. When rows cannot be read, neither pass marks a member on that
// account, since a wrong mark would throw a working device out.
std::vector<std::string> stale_members(const federation::FederationDirectory& directory,
                                       const std::vector<std::string>& roster, const mls::CohortGroup& group,
                                       const mls::CommitClaim& claim, const std::vector<std::string>& tree,
                                       const std::string& me, const std::string& room, std::string_view room_key) {
  const std::map<std::string, base::Instant> joins = group.member_times();
  std::vector<std::string> stale;
  try {
    for (const auto& [member, joined] : joins) {
      std::optional<std::int64_t> newest;
      for (const records::Attestation& row : edge::chat::list_live_chat_rows(directory, {member}, room_key)) {
        if (federation::membership::envelope_string(row, "dimension") !=
            std::optional<std::string>(edge::chat::kKeyPackageDimension)) {
          continue;
        }
        const std::int64_t at = millis_of(row.asserted_at);
        if (!newest || at > *newest) newest = at;
      }
      // The republication has to lie more than the margin after the join. For a member that joined
      // at 5,000 ms, a newest KeyPackage at exactly 5,000 + kRepublishMarginMs does not count; one
      // millisecond later it does. A member without a KeyPackage row is never marked here.
      if (newest && millis_of(joined) + kRepublishMarginMs < *newest) stale.push_back(member);
    }
    std::sort(stale.begin(), stale.end());
  } catch (const std::exception& e) {
    // One unreadable member discards the whole first pass, including members already marked. The
    // Welcome check below still runs.
    stale.clear();
    log::debug(kTickTarget, "self room: republished members unreadable this tick", {{"error", e.what()}});
  }
  // The group records a member's join as this node saw it: the add's own moment only where this
  // node made the add, the moment it applied the Commit or joined the room otherwise. So only
  // this node's own Welcomes are bounded by the join time; another device's Welcome for the
  // member counts whenever it was placed.
  std::vector<std::string> others;
  for (const std::string& author : roster) {
    if (author != me) others.push_back(author);
  }
  for (const std::string& member : tree) {
    // This node needs no check, and the claim's committer founded the room, so it never had a
    // Welcome to find. A member that is already stale would only be listed twice.
    if (member == me || member == claim.committer_key_id || contains(stale, member)) continue;
    const auto joined = joins.find(member);
    // A member in the tree without a recorded join gets no bound, so any Welcome this node placed
    // for it counts.
    const std::optional<base::Instant> bound =
        joined == joins.end() ? std::nullopt : std::optional<base::Instant>(joined->second);
    bool placed = true;
    try {
      placed = edge::chat::welcome_placed_for(directory, {me}, room_key, member, bound) ||
               (!others.empty() && edge::chat::welcome_placed_for(directory, others, room_key, member, std::nullopt));
    } catch (const std::exception&) {
      placed = true;  // unknown: the member is left alone
    }
    if (placed) continue;
    log::warn(kTickTarget,
              "self room: a device in the tree has no Welcome (an add interrupted before its Welcome was placed) "
              "\u2014 rejoining it",
              {{"member", member}, {"room", room}});
    stale.push_back(member);
  }
  return stale;
}

// Resolves everything anew on each tick: the key, the owner and the owner's nodes may have changed
// since the last one. A tick that ends before drive_owned_room, for want of a directory, key or
// owner, leaves the held room and the membership claim as they are.
SelfRoomDriveOutcome self_room_drive_tick(SelfRoomDrive& drive, const std::atomic<bool>& abandoned) {
  if (!drive.directory) return failed("resolve this node's owner: this node has no directory");
  const federation::FederationDirectory& directory = *drive.directory;
  std::string me;
  try {
    me = drive.node_key_id();
  } catch (const std::exception& e) {
    return failed(std::string("resolve this node's key: ") + e.what());
  }
  std::optional<std::string> owner;
  try {
    owner = routes::setup::owner_of(directory, me);
  } catch (const std::exception& e) {
    return failed(std::string("resolve this node's owner: ") + e.what());
  }
  if (!owner) return {K::NoOwner, 0, std::nullopt};
  // Comes before the roster is read and does not affect the outcome: the node is provisioned even
  // in a tick that then finds it outside the roster.
  provision_self_occurrence(drive, *owner);

  std::vector<std::string> roster;
  try {
    roster = federation::admission::nodes_owned_by(directory, *owner);
  } catch (const std::exception&) {
    roster.clear();  // an unreadable roster reads as empty: NotInRoster
  }
  return drive_owned_room(drive, me, *owner, std::move(roster), abandoned);
}

namespace {

// The tick's step once the node, its owner and the owner's nodes are resolved.
SelfRoomDriveOutcome drive_room_step(SelfRoomDrive& drive, const std::string& me, const std::string& owner_key_id,
                                     std::vector<std::string> roster, const std::atomic<bool>& abandoned) {
  // Checked again because drive_owned_room can also be called directly, without
  // self_room_drive_tick before it.
  if (!drive.directory) return failed("read the self room's rows: this node has no directory");
  const federation::FederationDirectory& directory = *drive.directory;
  const std::optional<std::string> owner = owner_key_id;
  // decide takes the front of the roster as the founder and its size as the number of devices, so
  // order and duplicates matter: {b, a, b} becomes {a, b}, and {a, a} becomes {a}, a sole device
  // rather than a room to create. The sort must come first, since unique drops only neighbours.
  std::sort(roster.begin(), roster.end());
  roster.erase(std::unique(roster.begin(), roster.end()), roster.end());
  const std::string room = self_room_id(*owner);
  // Two forms of the same scope: `room` names it in the store, the claims file and the logs, while
  // `room_key` is the one the directory's rows are searched by.
  const std::string room_key = edge::files::ScopeKey::self(*owner).room_key();
  if (abandoned) return failed("abandoned");

  // Reload the room from the durable store when this node holds none yet.
  bool holding = false;
  {
    std::lock_guard lock(drive.held_mutex);
    holding = drive.held.has_value();
  }
  if (!holding) {
    try {
      const mls::MlsStore store = mls::mls_state_store_for_node(drive.mls_node_id);
      // A null group means the store has nothing for this room; the tick then goes on as a device
      // that holds none.
      if (std::shared_ptr<mls::CohortGroup> group = mls::CohortGroup::restore(store, room, kSelfRoomRetainedEpochs)) {
        std::optional<mls::CommitClaim> claim = mls::claim_for_room(drive.mls_node_id, room);
        // An inferred claim lives only in `drive.held`; it is not written to the claims file here,
        // so a later reload infers it again.
        if (!claim) claim = inferred_claim(directory, *group, room_key, me);
        // Counted before the group pointer is moved into `drive.held` below.
        const std::uint64_t members = group->cohort_group_members().size();
        {
          std::lock_guard lock(drive.held_mutex);
          drive.held = SelfRoomDrive::HeldRoom{*claim, std::move(group)};
        }
        log::info(kTickTarget, "self room RELOADED from the durable MLS store", {{"room", room}, {"members", members}});
      }
    } catch (const std::exception& e) {
      log::warn(kTickTarget, "self room: the persisted group could not be reloaded \u2014 this tick does nothing",
                {{"room", room}, {"error", e.what()}});
      // Must end the tick: going on without the room would look like never having had one, and
      // decide could found a second room over the stored one or ask to join anew.
      return failed(e.what());
    }
  }
  std::optional<SelfRoomDrive::HeldRoom> held;
  {
    std::lock_guard lock(drive.held_mutex);
    // Copies the claim and shares the group, so the long steps that follow run without the lock.
    held = drive.held;
  }
  std::optional<HeldView> view;
  if (held) {
    follow_remote_commits(drive, directory, roster, SelfRoomRef{*owner, room, me}, room_key, *held->group);
    try {
      view = HeldView{held->claim, held->group->cohort_group_members()};
    } catch (const std::exception& e) {
      return failed(std::string("read the self room's members: ") + e.what());
    }
    // Only a room this node founded is judged by this node's own rows; in a joined room the claim
    // belongs to another device and stays as held.
    if (held->claim.committer_key_id == me) founded_view(directory, me, room_key, *view);
  }
  // The oldest claim among the other devices. This node's own rows are left out, or it could find
  // itself as its rival.
  std::optional<mls::CommitClaim> rival;
  for (const std::string& member : roster) {
    if (member == me) continue;
    if (auto claim = oldest_commit_claim(directory, member, room_key)) {
      if (!rival || older_claim(*claim, *rival)) rival = claim;
    }
  }
  std::vector<std::string> stale;
  // `view` is set whenever `held` is: the branch above either fills it or returns.
  if (held) stale = stale_members(directory, roster, *held->group, held->claim, view->tree, me, room, room_key);
  // The last look at the flag: it is not handed to the steps below, so an action that has been
  // chosen runs to its end.
  if (abandoned) return failed("abandoned");
  const SelfRoomDrivePlan action = decide(me, roster, view, rival, stale);
  log::debug(kTickTarget, "self room: decided",
             {{"action", debug_text(action)},
              {"roster", static_cast<std::uint64_t>(roster.size())},
              {"held", held.has_value()},
              {"rival", rival.has_value()}});

  // Membership commits run on one device of the owner only: the holder of the session claim.
  if (action.kind == A::Add || action.kind == A::Remove || action.kind == A::Rejoin) {
    const loops::session_claims::ClaimHandling handling =
        drive.membership_claim ? drive.membership_claim(*owner, me) : loops::session_claims::ClaimHandling{};
    // Elsewhere carries the handler's key along; Unclaimed reports none. Both leave the room
    // unchanged. Founding, joining and abandoning pass by this gate, as a device without a usable
    // room could not wait for the claim's holder.
    if (handling.kind == loops::session_claims::ClaimHandling::Kind::Elsewhere) {
      return {K::NotHandledHere, 0, handling.handler};
    }
    if (handling.kind == loops::session_claims::ClaimHandling::Kind::Unclaimed) {
      return {K::NotHandledHere, 0, std::nullopt};
    }
  }
  switch (action.kind) {
    case A::NotInRoster: return {K::NotInRoster, 0, std::nullopt};
    case A::SoleDevice: return {K::SoleDevice, 0, std::nullopt};
    case A::Idle:
      // Repeated on quiet ticks on purpose: it makes up for an earlier attempt that failed, and
      // follows an epoch that a remote Commit brought in this very tick.
      self_room_addresses(drive, *owner, room);
      if (drive.scope_lifecycle) (void)drive.scope_lifecycle->seal_scope_address(std::chrono::steady_clock::now());
      return {K::Idle, 0, std::nullopt};
    case A::Create: {
      const mls::CommitClaim claim{me, mls::now_millis()};
      try {
        // The claim is recorded before the group exists. If creation then fails, a claim without a
        // room is left, which the next Create overwrites; the other way round a stored room could
        // be left whose claim a reload would have to infer.
        record_room_claim(drive.mls_node_id, room, claim);
      } catch (const std::exception& e) {
        return failed(e.what());
      }
      std::shared_ptr<mls::CohortGroup> group;
      std::uint64_t members = 0;
      try {
        group = mls::CohortGroup::create(mls::mls_state_store_for_node(drive.mls_node_id), room, me,
                                         kSelfRoomRetainedEpochs);
        // Taken now because the group pointer is moved into `drive.held` below.
        members = group->cohort_group_members().size();
      } catch (const std::exception& e) {
        return failed(std::string("create the self room: ") + e.what());
      }
      {
        std::lock_guard lock(drive.held_mutex);
        drive.held = SelfRoomDrive::HeldRoom{claim, std::move(group)};
      }
      // Only after `drive.held` is set, since self_room_addresses takes the group from there.
      self_room_addresses(drive, *owner, room);
      log::info(kTickTarget,
                "self room CREATED \u2014 this node is its committer; other devices join from the Welcome their "
                "KeyPackage earns",
                {{"owner", *owner}, {"room", room}});
      return {K::Created, members, std::nullopt};
    }
    case A::PublishKeyPackage:
      try {
        // The only action that reports whatever its helper returns, so the kind is chosen by
        // join_self_room; the catch turns an exception into a Failed outcome.
        return join_self_room(drive, {*owner, room, me}, roster, rival);
      } catch (const std::exception& e) {  // a store that cannot be opened
        return failed(std::string("join the self room: ") + e.what());
      }
    case A::Add:
    case A::Remove:
    case A::Rejoin: {
      const SelfRoomRef ref{*owner, room, me};
      if (action.kind == A::Add) {
        auto added = add_self_room_devices(drive, ref, action.key_ids);
        if (auto* text = std::get_if<std::string>(&added)) return failed(std::move(*text));
        return {K::Added, std::get<std::uint64_t>(added), std::nullopt};
      }
      // Serves Remove and the first half of Rejoin, which then adds the same keys again and
      // reports Added. If that add fails, the devices are out of the tree but still in the roster,
      // so a later tick plans a plain Add for them.
      auto removed = remove_self_room_devices(drive, ref, action.key_ids);
      if (auto* text = std::get_if<std::string>(&removed)) return failed(std::move(*text));
      if (action.kind == A::Remove) return {K::Removed, std::get<std::uint64_t>(removed), std::nullopt};
      auto added = add_self_room_devices(drive, ref, action.key_ids);
      if (auto* text = std::get_if<std::string>(&added)) return failed(std::move(*text));
      return {K::Added, std::get<std::uint64_t>(added), std::nullopt};
    }
    case A::Abandon: {
      try {
        // The stored state goes first. If the deletion fails, the room is still held and the next
        // tick can decide again; were the held room dropped first, the next tick would reload it
        // from the store.
        mls::delete_room_state(mls::mls_state_store_for_node(drive.mls_node_id), room);
      } catch (const std::exception& e) {
        return failed(e.what());
      }
      if (drive.scope_lifecycle) {
        const edge::LeaveOutcome left = drive.scope_lifecycle->leave_scope(records::CohortScope::self_only(), *owner);
        // Addresses that could not be retired do not stop the abandon: the stored group is already
        // gone, so the room is given up either way.
        if (left.failed != 0) {
          log::warn(kTickTarget,
                    "self room: abandoned the room but could not retire every address \u2014 this node still "
                    "answers for a group it has left",
                    {{"room", room},
                     {"retired", static_cast<std::uint64_t>(left.retired)},
                     {"unretired", static_cast<std::uint64_t>(left.failed)}});
        } else {
          log::info(kTickTarget, "self room: retired the abandoned room's addresses",
                    {{"room", room}, {"retired", static_cast<std::uint64_t>(left.retired)}});
        }
      }
      // After the stored state, since the reload asks for a claim only once it has restored a
      // group: a claim left over by a failure here is not read by it.
      drop_room_claim(drive.mls_node_id, room);
      {
        std::lock_guard lock(drive.held_mutex);
        // From here on the node holds nothing, so the next tick, if it still sees the rival's
        // claim, publishes a KeyPackage to join that room.
        drive.held.reset();
      }
      log::info(kTickTarget,
                "self room: abandoning our claim \u2014 another of this identity's nodes holds the older claim, and "
                "two rooms would derive two secrets and address nobody",
                {{"owner", *owner}, {"winner", claim_text(*action.in_favour_of)}});
      return {K::Abandoned, 0, std::nullopt};
    }
  }
  return failed("unknown action");
}

}  // namespace

// Wraps the step so that each of its return paths, failures included, passes the claim check
// below. The check never changes the outcome that is returned.
SelfRoomDriveOutcome drive_owned_room(SelfRoomDrive& drive, const std::string& me, const std::string& owner_key_id,
                              std::vector<std::string> roster, const std::atomic<bool>& abandoned) {
  const SelfRoomDriveOutcome outcome = drive_room_step(drive, me, owner_key_id, std::move(roster), abandoned);
  // Only a device of the room can commit in it: one that ends the tick holding none (it never
  // had one, gave its own up for an older one, or dropped it) lets its membership claim lapse,
  // or the room's devices defer to it and nobody adds it.
  bool holding = false;
  {
    std::lock_guard lock(drive.held_mutex);
    holding = drive.held.has_value();
  }
  // A step that failed to reload its room also ends up here holding none. The hook is optional,
  // and the log line appears only when it really had a claim to let go.
  if (!holding && drive.release_membership_claim && drive.release_membership_claim(owner_key_id, me)) {
    log::info(kTickTarget,
              "self room: this node holds no room and lets its membership claim lapse \u2014 a device of the "
              "room commits the membership changes, this node's add among them",
              {{"owner", owner_key_id}, {"room", self_room_id(owner_key_id)}});
  }
  return outcome;
}

}  // namespace fenra::server::loops::self_room
