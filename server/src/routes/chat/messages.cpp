/*
 * Sends and reads the messages of a chat room and keeps the room's MLS group in step with its
 * members. Both handlers pass the owner gate, the delegation and the membership checks, then
 * advance the handshake: key_pair_room for two people, key_cohort_room for larger rooms. A message
 * body is sealed into the content store and a signed row pointing to it is placed in the room;
 * reading assembles the transcript from such rows. ChatMlsState holds the groups, pending joins
 * and Commits not yet placed. A pair room must be keyed before a send; a larger room need not be.
 */
#include "routes/chat/messages.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <set>

#include "node/replies/loopback.hpp"
#include "node/sign_in/refusal.hpp"
#include "node/replication/replication_kick.hpp"
#include "routes/chat/room_addresses.hpp"
#include "routes/chat/transcript.hpp"
#include "node/signer.hpp"
#include "node/context.hpp"
#include "node/content_sides.hpp"
#include "fenra/server/config.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/base/text.hpp"
#include "fenra/edge/chat/chat_rows.hpp"
#include "fenra/edge/files/content_store.hpp"
#include "fenra/edge/files/file_row.hpp"
#include "fenra/edge/mls/cohort_group.hpp"
#include "fenra/edge/mls/group.hpp"
#include "fenra/edge/mls/state_store.hpp"
#include "node/content_occurrence.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/identity_occurrence.hpp"
#include "fenra/store/common/read_query/caller_admission.hpp"
#include "routes/families/sign.hpp"

namespace fenra::server::routes::chat {

namespace json = base::json;
namespace mls = edge::mls;

namespace {

constexpr std::string_view kLogTarget = "fenra_server::contacts_chat";

http::Response refused(int status, std::string_view reason_id, std::string_view message) {
  return node::sign_in::auth_refused_response(status, reason_id, message);
}

http::Response json_ok(json::Value value) {
  http::Response response;
  response.status = 200;
  response.headers.emplace_back("content-type", "application/json");
  response.body = json::write_compact(value);
  return response;
}

// Members in byte order of their names, as the read answers are written.
json::Value sorted_object(std::vector<std::pair<std::string, json::Value>> members) {
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  json::Object out;
  for (auto& [name, value] : members) out.push_back(name, std::move(value));
  return json::Value(std::move(out));
}

// Gathers what the transcript reader needs and does not fail over a missing part: an unreadable
// node key id becomes empty, and without a content store the rows are still listed with their
// bodies closed.
TranscriptSources sources_of(const ChatContext& context) {
  TranscriptSources sources;
  sources.directory = context.node.directory;
  try {
    sources.node_key_id = context.node.node_key_id ? context.node.node_key_id() : "";
  } catch (const std::exception&) {
  }
  try {
    if (context.content) sources.content = context.content();
  } catch (const std::exception& e) {
    base::log::warn(kLogTarget, "chat: the room content store is not available; bodies stay unopened",
                    {{"error", e.what()}});
  }
  return sources;
}

// Gives the key that signs as the owner, or the reason this session cannot use it. Callers differ
// in how they treat the failure: a send refuses, while a read of a larger room goes on without a
// signer.
std::variant<routes::families::AuthorSigner, routes::families::OwnerSignerFailure> owner_signer(const ChatContext& context,
                                                                                  const OwnerContext& owner) {
  // The owner gate of this request resolved the node's owner a moment ago, and resolving it
  // again walks the steward bindings once more: the signer check reuses that answer for the
  // node's own key (any other key is still resolved). The session itself is looked at again.
  routes::families::HouseholdContext node = context.node;
  node.node_owner = [resolve = context.node.node_owner, self = owner.self_key_id,
                     resolved = owner.owner_key_id](std::string_view key) -> std::optional<std::string> {
    if (key == self) return resolved;
    return resolve ? resolve(key) : std::nullopt;
  };
  return routes::families::session_owner_signer(node, owner.bearer, owner.owner_key_id, owner.self_key_id);
}

}  // namespace

// Wires the routes to the node. The callbacks keep the raw engine pointer, so the engine must
// outlive the context and its copies. A null engine is accepted: content then throws when called.
// Without an engine or a home path the durable MLS store is not opened.
ChatContext ChatContext::of(const node::NodeRouterParts& parts) {
  ChatContext context;
  context.node = routes::families::HouseholdContext::of(parts);
  const engine::EngineHandle* engine = parts.node.engine;
  std::shared_ptr<const keyring::HardwareSigner> node_classical =
      parts.node.signer != nullptr ? parts.node.signer->ed25519 : nullptr;
  const auto node_key_id = context.node.node_key_id;
  const std::filesystem::path home = parts.node.config != nullptr ? parts.node.config->home : std::filesystem::path{};

  context.config = node::conformance::plane_reader(parts);
  context.scope_lifecycle = parts.scope_lifecycle;
  // Taken from parts when given, so that other holders of it see the same groups and pending
  // joins; otherwise this context starts an empty state that its copies share.
  context.keying.mls = parts.chat_mls ? parts.chat_mls : std::make_shared<ChatMlsState>();
  if (engine != nullptr) {
    // Order matters: the engine's services are copied whole, then the node's own signer and
    // directory replace the copied ones.
    context.keying.actor.node = engine->parts().services;
    if (node_classical) context.keying.actor.node.classical_signer = node_classical;
  }
  context.keying.actor.node.directory = context.node.directory;
  context.keying.actor.kick = [](std::string_view reason) { return node::replication::kick_replication(reason); };
  // A key id that cannot be read becomes nullopt here, whereas the store callback below lets the
  // same failure reach its caller.
  context.keying.node_key_id = [node_key_id]() -> std::optional<std::string> {
    try {
      if (node_key_id) return node_key_id();
    } catch (const std::exception&) {
    }
    return std::nullopt;
  };
  // The durable store is opened once, on the first keying call, under the node's key id; a
  // store that cannot be opened leaves the node on an in-memory one (logged by the opener).
  auto opened = std::make_shared<std::once_flag>();
  // The flag sits behind a shared pointer because a std::function must be copyable and a once_flag
  // is not; it also makes copies of this callback open the store once between them. The key id is
  // read on each call, before the flag.
  context.keying.store = [engine, home, node_key_id, opened]() {
    const std::string node = node_key_id ? node_key_id() : std::string("this-node");
    std::call_once(*opened, [&] {
      // Returning here, like the failure caught below, still uses up the flag: the open is not
      // tried again through this context, and later calls go straight to the lookup at the end.
      if (engine == nullptr || home.empty()) return;
      // A durable store the boot opened already is kept: a second open would be a second
      // connection under groups that hold the first.
      const auto registered = mls::registered_posture(node);
      if (registered && registered->kind == mls::MlsStatePosture::Kind::Durable) return;
      try {
        mls::open_mls_state_store(*node::engine_blob_storage(*engine), node, node, (home / "data" / "mls-state.sqlite").string());
      } catch (const std::exception& e) {
        base::log::warn(kLogTarget, "chat: the durable MLS state store could not be opened; rooms are kept in memory",
                        {{"error", e.what()}});
      }
    });
    return mls::mls_state_store_for_node(node);
  };
  // Throws without an engine, so each caller here wraps it: sources_of and
  // ensure_content_occurrence carry on with a warning, and a send is refused.
  context.content = [engine, node_classical, node_key_id]() {
    if (engine == nullptr) throw std::runtime_error("this server has no Engine");
    engine::EngineServices services = engine->parts().services;
    if (node_classical) services.classical_signer = node_classical;
    return node::engine_content_store(*engine, node::engine_blob_storage(*engine), services, node_key_id);
  };
  return context;
}

namespace {

// The refusal of a room this node does not hold (404), or of a store that cannot say (503).
std::optional<http::Response> unknown_room_refusal(const fenra::federation::FederationDirectory& directory,
                                                   std::string_view room_id) {
  // nullopt means that the room is held. A lookup that throws becomes a 503, so a store fault is
  // not reported as a missing room.
  try {
    if (!directory.lookup_community(room_id)) {
      return refused(404, "chat.unknown_community", "no community " + std::string(room_id) + " on this node");
    }
  } catch (const std::exception& e) {
    return refused(503, "chat.store_unavailable", std::string("lookup_community: ") + e.what());
  }
  return std::nullopt;
}

}  // namespace

// Decided by the prefix of the id alone; nothing is looked up, so the id of a room that does not
// exist can count as a pair room too.
bool is_pair_room(std::string_view room_id) { return room_id.starts_with(kPairRoomPrefix); }

// Lets a request pass with nullopt, and otherwise gives the refusal to return. The room is looked
// up first, so an unknown room answers 404 and only a known one can answer 403. Membership comes
// from the owner's resolved scope, so owning the node gives no access to a room.
std::optional<http::Response> require_community_member(const ChatContext& context, const OwnerContext& owner,
                                                       std::string_view room_id) {
  const fenra::federation::FederationDirectory& directory = *context.node.directory;
  if (auto refusal = unknown_room_refusal(directory, room_id)) return std::move(*refusal);
  store::read_query::CallerScope scope;
  try {
    scope = store::read_query::resolve_caller_scope(directory, owner.owner_key_id);
  } catch (const std::exception& e) {
    return refused(503, "chat.store_unavailable",
                   std::string("build_caller_admission: admission resolution failed: ") + e.what());
  }
  // An unauthenticated scope is refused like a missing membership, and must be tested before its
  // community list is read.
  if (!scope.authenticated || !scope.authenticated->community_key_ids.contains(std::string(room_id))) {
    return refused(403, "chat.not_a_member",
                   owner.owner_key_id + " is not an active member of community " + std::string(room_id) +
                       " \u2014 community-scoped content is cohort-filtered, not owner-readable");
  }
  return std::nullopt;
}

// Finds the other person of the room: the first roster member who is not the owner, else, for a
// pair room, the person invited last. A room with neither answers 409. In a room of more than two
// it returns just the first other member, so it suits pair rooms only.
std::variant<std::string, http::Response> pair_peer_of(const ChatContext& context, std::string_view room_id,
                                                       const OwnerContext& owner) {
  const fenra::federation::FederationDirectory& directory = *context.node.directory;
  if (auto refusal = unknown_room_refusal(directory, room_id)) return std::move(*refusal);
  auto roster = effective_roster(directory, room_id);
  if (auto* error = std::get_if<std::string>(&roster)) {
    return refused(503, "chat.store_unavailable", "active roster: " + *error);
  }
  for (const auto& member : std::get<std::vector<records::RosterMember>>(roster)) {
    if (member.key_id != owner.owner_key_id) return member.key_id;
  }
  if (is_pair_room(room_id)) {
    // The invitee of the latest proposal into the room, while they are not seated yet.
    try {
      std::vector<records::Attestation> proposals;
      // A proposal may have been made under the node's key or the owner's, so the rows of both are
      // searched.
      for (const std::string& proposer : {owner.self_key_id, owner.owner_key_id}) {
        for (auto& row : directory.list_attestations_by(proposer)) {
          const json::Value& e = row.attestation_envelope;
          const json::Value* d = e.is_object() ? e.as_object().find("dimension") : nullptr;
          const json::Value* g = e.is_object() ? e.as_object().find("community_key_id") : nullptr;
          if (d != nullptr && d->is_string() && d->as_string() == "membership:proposal:v1" && g != nullptr &&
              g->is_string() && g->as_string() == room_id) {
            proposals.push_back(std::move(row));
          }
        }
      }
      // Oldest first, then walked from the end. The sort is stable, so of two proposals at the
      // same instant the one read later wins: node rows at 10 and 20 and an owner row at 20 give
      // the owner's.
      std::stable_sort(proposals.begin(), proposals.end(), [](const auto& a, const auto& b) {
        return a.asserted_at.unix_nanos() < b.asserted_at.unix_nanos();
      });
      for (auto it = proposals.rbegin(); it != proposals.rend(); ++it) {
        // A proposal with no subject, or with the owner as its first, names no peer; the search
        // goes on to the next older one.
        if (!it->subject_key_ids.empty() && it->subject_key_ids.front() != owner.owner_key_id) {
          return it->subject_key_ids.front();
        }
      }
    } catch (const std::exception&) {
    }
  }
  // Also reached when the proposals could not be read, since that error is dropped above.
  return refused(409, "chat.not_a_pair_room",
                 "this room has no second member \u2014 a pair chat addresses exactly one other person");
}

// Makes sure that the identity has an occurrence on this node to which message keys can be
// wrapped. A failure is logged and not returned, so the caller goes on; a send finds out when the
// seal comes back without grants.
void ensure_content_occurrence(const ChatContext& context, std::string_view identity) {
  // Starts as the error case, so a context without a content callback ends in the warning below.
  std::variant<node::ProvisionedOccurrence, std::string> provisioned = std::string("this server has no Engine");
  try {
    if (context.content) {
      const auto store = context.content();
      node::ContentOccurrenceSides sides;
      sides.directory = store->parts().directory;
      sides.storage = store->parts().storage;
      sides.node_key_id = store->parts().node_key_id;
      const engine::EngineServices services = context.keying.actor.node;
      sides.engine_key = [services] { return engine::federation_key_id_of(services); };
      // A node publishes only its own occurrence: the signer must name the node key.
      const auto& signer = store->parts().signer;
      // With a signer for another key, node_signer stays unset and provisioning goes on without
      // it.
      if (signer && engine::derive_key_id(*signer) == sides.node_key_id()) sides.node_signer = signer;
      sides.device_class = std::string(node::kOwnOccurrenceClass);
      sides.clock = services.clock;
      sides.kick = [kick = context.keying.actor.kick](std::string_view reason) {
        if (kick) kick(reason);
      };
      provisioned = node::provision_content_occurrence(sides, std::string(identity));
    }
  } catch (const std::exception& e) {
    provisioned = std::string(e.what());
  }
  if (const auto* done = std::get_if<node::ProvisionedOccurrence>(&provisioned)) {
    base::log::debug(kLogTarget, "content-KEM occurrence ensured \u2014 chat bodies can be sealed to this reader",
                     {{"identity", identity},
                      {"occurrence", done->occurrence},
                      {"how", records::debug_text(done->outcome)}});
    return;
  }
  base::log::warn(kLogTarget, "content occurrence NOT provisioned \u2014 chat sends will refuse until it is",
                  {{"error", std::get<std::string>(provisioned)}, {"identity", identity}});
}

// Brings the group's member tree in line with the roster, run by the room's creator. In order:
// place Commits kept from earlier passes, remove members who never got a Welcome, add roster
// members who have published a KeyPackage, and remove those no longer on the roster. Returns an
// error text at the first step that fails; steps already done stay done, and the next pass carries
// on from there.
std::optional<std::string> reconcile_room_members(const ChatContext& context, std::string_view room_id,
                                                  const std::vector<records::CommunityMember>& roster,
                                                  const std::shared_ptr<const records::LocalSigner>& author,
                                                  std::string_view author_key_id,
                                                  const std::shared_ptr<mls::CohortGroup>& group) {
  const fenra::federation::FederationDirectory& directory = *context.keying.actor.node.directory;
  // unplaced_mutex guards unplaced_commits and is held here just while that map is touched, not
  // while a row is placed. key_cohort_room may already hold the state's other mutex when it calls,
  // so this function must not take that one.
  ChatMlsState& state = *context.keying.mls;
  const std::string room(room_id);
  const edge::files::ScopeKey scope = edge::files::ScopeKey::cohort(room);
  ChatActor actor = context.keying.actor;
  actor.author = author;
  const auto put = [&](const records::Attestation& row) -> std::optional<std::string> {
    auto placed = put_chat_row(row, scope, actor);
    if (auto* refusal = std::get_if<RowRefusal>(&placed)) return refusal->text;
    return std::nullopt;
  };
  // A Commit that cannot be placed is kept and placed first by the next pass: the group has
  // already moved, and the other members cannot follow without it.
  const auto place_commit_or_keep = [&](const records::Attestation& row) -> std::optional<std::string> {
    if (auto error = put(row)) {
      std::lock_guard lock(state.unplaced_mutex);
      state.unplaced_commits[room].push_back(row);
      return *error + " (the Commit is kept and placed again first)";
    }
    return std::nullopt;
  };
  const auto commit_row = [&](const mls::CohortCommit& c) {
    return edge::chat::author_commit_row(*author, scope, author_key_id, c.commit, c.epoch, c.claim);
  };

  try {
    std::vector<records::Attestation> kept;
    {
      std::lock_guard lock(state.unplaced_mutex);
      // Takes the kept Commits out of the map so that they can be placed without holding the lock.
      // Old ones go first because each Commit moves the group on by an epoch, and members can only
      // follow in that order.
      if (auto it = state.unplaced_commits.find(room); it != state.unplaced_commits.end()) {
        kept = std::move(it->second);
        state.unplaced_commits.erase(it);
      }
    }
    for (std::size_t i = 0; i < kept.size(); ++i) {
      if (auto error = put(kept[i])) {
        std::lock_guard lock(state.unplaced_mutex);
        auto& now_kept = state.unplaced_commits[room];
        // Puts back the one that failed and those after it, ahead of Commits kept meanwhile. With
        // A, B and C kept and B refused, the list becomes B, C and then any newer ones; A is
        // already placed.
        std::vector<records::Attestation> back(kept.begin() + static_cast<std::ptrdiff_t>(i), kept.end());
        back.insert(back.end(), now_kept.begin(), now_kept.end());
        now_kept = std::move(back);
        return "an earlier Commit in " + room + " is still unplaced: " + *error;
      }
      base::log::info(kLogTarget, "chat: a Commit an earlier pass could not place is placed now", {{"room", room}});
    }

    // Re-welcome: a member in the tree whose Welcome never reached the room is removed, then
    // added again below with a fresh one.
    const auto joins = group->member_times();
    for (const std::string& member : group->cohort_group_members()) {
      if (member == author_key_id) continue;
      const auto joined = joins.find(member);
      if (edge::chat::welcome_placed_for(directory, {std::string(author_key_id)}, room, member,
                                         joined == joins.end() ? std::nullopt
                                                               : std::optional<base::Instant>(joined->second))) {
        continue;
      }
      mls::CohortCommit removal;
      try {
        // The removal has to come first: the member is still in the tree, and the add loop below
        // skips those who are in it.
        removal = group->remove_member(member);
      } catch (const std::exception& e) {
        return "remove_member(" + member + ") to re-welcome: " + e.what();
      }
      // An error ends the pass with the removal already made in the group; its Commit is then in
      // the kept list and goes out first next time, and a later pass adds the member back.
      if (auto error = place_commit_or_keep(commit_row(removal))) return *error;
      base::log::warn(kLogTarget,
                      "chat: N-member room \u2014 a member in the tree had no Welcome (an add interrupted before its "
                      "Welcome was placed); removed so it is re-added with a fresh one",
                      {{"room", room}, {"member", member}});
    }

    // Read after the removals above, so a member just removed is absent and gets added again.
    const std::vector<std::string> before = group->cohort_group_members();
    const std::set<std::string> in_group(before.begin(), before.end());
    for (const auto& m : roster) {
      if (m.key_id == author_key_id || in_group.contains(m.key_id)) continue;
      // No KeyPackage yet is no error: the member is skipped and tried again on the next pass.
      const auto package = edge::chat::newest_key_package(directory, m.key_id, room);
      if (!package) continue;
      try {
        // The check takes whole seconds: 1700000000123 milliseconds become 1700000000. It runs
        // before add_member, so a package that fails ends the pass while the group is still
        // unchanged by it.
        mls::validate_key_package(*package, static_cast<std::uint64_t>(mls::now_millis() / 1000));
      } catch (const std::exception& e) {
        return "KeyPackage: validate: " + std::string(e.what());
      }
      mls::CohortCommit add;
      try {
        add = group->add_member(m.key_id, *package);
      } catch (const std::exception& e) {
        return "add_member(" + m.key_id + "): " + e.what();
      }
      if (!add.welcome) return std::string("add_member produced no Welcome");
      const records::Attestation welcome = edge::chat::author_welcome_row(
          *author, scope, *add.welcome, add.epoch, m.key_id, base::Instant::now(), author_key_id);
      const records::Attestation commit = commit_row(add);
      // The Welcome is placed before the Commit. If it is refused, the group has moved all the
      // same, so the Commit is kept; the next pass places it, finds the member in the tree without
      // a Welcome, and removes and adds them again.
      if (auto error = put(welcome)) {
        std::lock_guard lock(state.unplaced_mutex);
        state.unplaced_commits[room].push_back(commit);
        return *error;
      }
      if (auto error = place_commit_or_keep(commit)) return *error;
      base::log::info(kLogTarget, "chat: N-member room \u2014 member added to the MLS group; Welcome + Commit placed",
                      {{"room", room}, {"member", m.key_id}, {"epoch", add.epoch}});
    }

    std::set<std::string> on_roster;
    for (const auto& m : roster) on_roster.insert(m.key_id);
    std::vector<std::string> sorted(before.begin(), before.end());
    std::sort(sorted.begin(), sorted.end());
    // Walks the list taken before the adds. Those added since come from the roster, so none of
    // them can be due for removal. Sorting gives the removals a fixed order.
    for (const std::string& member : sorted) {
      // The creator is never removed by its own pass, even when the roster does not name it.
      if (member == author_key_id || on_roster.contains(member)) continue;
      mls::CohortCommit removal;
      try {
        removal = group->remove_member(member);
      } catch (const std::exception& e) {
        return "remove_member(" + member + "): " + e.what();
      }
      if (auto error = place_commit_or_keep(commit_row(removal))) return *error;
      base::log::info(kLogTarget,
                      "chat: N-member room \u2014 a member the fold no longer names was removed from the MLS group; "
                      "Commit placed",
                      {{"room", room}, {"member", member}});
    }
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

// The counterpart of reconcile_room_members for a node that is not the creator: applies the
// creator's Commits to the local group and, when one of them beats a change made here, places that
// change again as new rows. Errors are logged and not returned, so the caller treats the room as
// keyed even when the group lags.
void apply_creator_commits(const ChatContext& context, std::string_view room_id, std::string_view creator,
                           const std::shared_ptr<const records::LocalSigner>& author, std::string_view author_key_id,
                           const std::shared_ptr<mls::CohortGroup>& group) {
  const fenra::federation::FederationDirectory& directory = *context.keying.actor.node.directory;
  const std::string room(room_id);
  const auto lagging = [&](std::string_view error) {
    base::log::warn(kLogTarget,
                    "chat: N-member room \u2014 a creator commit did not apply; the group's addressing lags until the "
                    "next commit resolves it",
                    {{"room", room}, {"creator", creator}, {"error", error}});
  };
  std::vector<edge::chat::CarriedCommit> commits;
  try {
    // Reads the whole list each time and keeps no position: a Commit taken earlier comes back as
    // AlreadyApplied and is just counted.
    commits = edge::chat::list_commit_claims(directory, creator, room);
  } catch (const std::exception& e) {
    return lagging(e.what());
  }
  std::uint64_t applied = 0, discarded = 0, other = 0;
  std::vector<mls::CohortCommit> reproposed;
  for (const auto& carried : commits) {
    try {
      mls::RemoteCommitOutcome outcome = group->apply_remote_commit(carried.commit, carried.claim);
      using Kind = mls::RemoteCommitOutcome::Kind;
      if (outcome.kind == Kind::Applied) ++applied;
      // Superseded counts as applied too: the creator's Commit won, and the changes this node had
      // made are handed back on the winner's line, to be placed below.
      if (outcome.kind == Kind::Superseded) {
        ++applied;
        for (auto& c : outcome.reproposed) reproposed.push_back(std::move(c));
      }
      if (outcome.kind == Kind::Discarded) ++discarded;
      if (outcome.kind == Kind::Deferred || outcome.kind == Kind::AlreadyApplied) ++other;
    } catch (const std::exception& e) {
      // Stops at the first one that throws, since later Commits build on the one that failed.
      return lagging("apply commit from " + std::string(creator) + " in " + room + ": " + e.what());
    }
  }
  std::uint64_t placed = 0, no_author = 0, welcome_not_carried = 0;
  std::vector<std::string> failed;
  if (!reproposed.empty()) {
    if (!author) {
      // Without a signer no row can be written; the count makes the warning below fire.
      no_author = reproposed.size();
    } else {
      ChatActor actor = context.keying.actor;
      actor.author = author;
      const edge::files::ScopeKey scope = edge::files::ScopeKey::cohort(room);
      for (const auto& c : reproposed) {
        // The Commit is carried, but a Welcome that came with it is not placed here; counting it
        // triggers the warning.
        if (c.welcome) ++welcome_not_carried;
        try {
          auto put = put_chat_row(
              edge::chat::author_commit_row(*author, scope, author_key_id, c.commit, c.epoch, c.claim), scope, actor);
          // A refused or failed row does not stop the others; each is listed with its epoch in the
          // warning.
          if (auto* refusal = std::get_if<RowRefusal>(&put)) {
            failed.push_back("epoch " + std::to_string(c.epoch) + ": " + refusal->text);
          } else {
            ++placed;
          }
        } catch (const std::exception& e) {
          failed.push_back("epoch " + std::to_string(c.epoch) + ": " + e.what());
        }
      }
    }
  }
  base::log::debug(kLogTarget, "chat: N-member room \u2014 creator commits applied",
                   {{"room", room}, {"applied", applied}, {"discarded", discarded}, {"other", other},
                    {"reproposed", static_cast<std::uint64_t>(reproposed.size())}, {"carried", placed}});
  if (!failed.empty() || no_author != 0 || welcome_not_carried != 0) {
    std::string list;
    for (const auto& f : failed) list += (list.empty() ? "" : "; ") + f;
    base::log::warn(kLogTarget,
                    "chat: N-member room \u2014 a re-proposal after a lost commit contest was NOT fully carried; this "
                    "node's epoch runs ahead of its peers on a line only it holds until a later commit resolves it "
                    "(FenraServer#602)",
                    {{"room", room}, {"placed", placed}, {"failed", list}, {"no_author", no_author},
                     {"welcome_not_carried", welcome_not_carried}});
  } else if (placed != 0) {
    base::log::info(kLogTarget,
                    "chat: N-member room \u2014 this node lost a commit contest; its re-proposals were carried as rows "
                    "against the winner's line (FenraEdge#604)",
                    {{"room", room}, {"placed", placed}});
  }
}

// Brings one room's MLS group as far as it can get in one call and tells the state reached, or an
// error text. The creator creates the group and adds the others; everyone else publishes a
// KeyPackage, waits for the creator's Welcome and joins. A null author still lets a keyed room be
// followed, but a room without a group then stops at NoAuthorSigner.
std::variant<ChatRoomState, std::string> key_cohort_room(const ChatContext& context, std::string_view room_id,
                                                        std::string_view self_key_id,
                                                        std::shared_ptr<const records::LocalSigner> author,
                                                        std::string_view author_key_id) {
  const RoomKeying& keying = context.keying;
  const fenra::federation::FederationDirectory& directory = *keying.actor.node.directory;
  const std::string room(room_id);
  std::vector<records::CommunityMember> members;
  try {
    members = directory.active_community_members(room_id);
  } catch (const std::exception& e) {
    return "active_community_members(" + room + "): " + e.what();
  }
  if (members.empty()) return "room " + room + " has no active member";
  // Nodes with the same member list have to arrive at the same creator without asking each other.
  // It is the founder with the smallest key id, and only without founders the smallest key id of
  // all members: with founders m and p and a plain member c, it is m.
  const records::CommunityMember* creator = nullptr;
  for (const bool founders_only : {true, false}) {
    for (const auto& m : members) {
      if (founders_only && m.role != std::optional<std::string>("founder")) continue;
      if (creator == nullptr || m.key_id < creator->key_id) creator = &m;
    }
    if (creator != nullptr) break;
  }
  const bool creates = creator->key_id == self_key_id;
  ChatActor actor = keying.actor;
  actor.author = author;
  const edge::files::ScopeKey scope = edge::files::ScopeKey::cohort(room);

  // The creator's pass (only with an author signer to place its rows), and the room's addresses
  // after a pass that succeeded: a keyed room is addressed whoever reads it.
  const auto sync = [&](const std::shared_ptr<mls::CohortGroup>& group) -> std::optional<std::string> {
    if (author) {
      if (auto error = reconcile_room_members(context, room, members, author, author_key_id, group)) return error;
    }
    sync_room_addresses(context, room, group);
    return std::nullopt;
  };
  const auto follow = [&](const std::shared_ptr<mls::CohortGroup>& group) {
    apply_creator_commits(context, room, creator->key_id, author, author_key_id, group);
    sync_room_addresses(context, room, group);
  };

  // Held through creating and joining, so two requests in this process cannot both create the
  // group or mint two KeyPackages for one room.
  std::unique_lock lock(keying.mls->mutex);
  ChatMlsState::Slot& slot = keying.mls->rooms[room];
  try {
    const mls::MlsStore store = keying.store();
    if (!slot.keyed) {
      // After a restart the slot is empty while the store may still have the group. Restoring must
      // come before the create and join paths, which would otherwise start a second group or ask
      // to join again.
      if (auto reloaded = mls::CohortGroup::restore(store, room, kChatRetainedEpochs)) {
        base::log::info(kLogTarget, "chat: room group RELOADED from the durable MLS store", {{"room", room}});
        slot.keyed = std::move(reloaded);
      }
    }
    if (slot.keyed) {
      // A keyed room's sync and commits take the group's own lock, not the node's state lock.
      const std::shared_ptr<mls::CohortGroup> group = slot.keyed;
      // The copied shared pointer keeps the group alive from here on; slot belongs to the state
      // lock and must not be touched after this.
      lock.unlock();
      if (creates) {
        if (auto error = sync(group)) return *error;
      } else {
        follow(group);
      }
      return ChatRoomState::Ready;
    }
    // From here on rows have to be signed: the KeyPackage of a joiner, the Welcomes and Commits of
    // the creator.
    if (!author) return ChatRoomState::NoAuthorSigner;
    if (creates) {
      std::shared_ptr<mls::CohortGroup> group;
      try {
        group = mls::CohortGroup::create(store, room, std::string(self_key_id), kChatRetainedEpochs);
      } catch (const std::exception& e) {
        return "CohortGroup::create: " + std::string(e.what());
      }
      // slot.keyed is set only after a pass without error. After a failure the next call finds the
      // slot without a group and tries the store first.
      if (auto error = sync(group)) return *error;
      slot.keyed = std::move(group);
      return ChatRoomState::Ready;
    }
    // Material from an earlier call is reused, first from the slot and then from the store. A
    // Welcome is made for the KeyPackage already published, so fresh material would not open it.
    std::optional<mls::PendingJoin> material = std::move(slot.pending);
    slot.pending.reset();
    if (!material) {
      try {
        material = mls::load_pending_join(store, room);
      } catch (const mls::KvError& e) {
        // Undecodable material counts as none and is replaced below. Other store errors go on to
        // the outer catch, since minting over material that may still be good would lose the
        // pending join.
        if (e.kind() != mls::KvError::Kind::Codec) throw;
        base::log::warn(kLogTarget, "stashed pending-join material is undecodable \u2014 minting a fresh KeyPackage",
                        {{"room", room}, {"error", e.what()}});
      }
    }
    if (!material) {
      mls::CohortKeyMaterial minted;
      try {
        minted = mls::mint_cohort_key_material(std::string(self_key_id));
      } catch (const std::exception& e) {
        return "mint_cohort_key_material: " + std::string(e.what());
      }
      const records::Attestation row =
          edge::chat::author_key_package_row(*author, scope, minted.key_package, base::Instant::now(), author_key_id);
      // Stashed before the row goes out: once the KeyPackage is published a Welcome may answer it,
      // and the private part must survive a restart. If the row is refused the stash is cleared,
      // or the next call would take the package for published and wait for a Welcome that cannot
      // come.
      mls::stash_pending_join(store, room, minted.material);
      auto placed = put_chat_row(row, scope, actor);
      if (auto* refusal = std::get_if<RowRefusal>(&placed)) {
        mls::clear_pending_join(store, room);
        return refusal->text;
      }
      material = std::move(minted.material);
    }
    const auto welcome = edge::chat::welcome_for(directory, creator->key_id, self_key_id, room);
    if (!welcome) {
      base::log::info(kLogTarget,
                      "chat: N-member room not keyed \u2014 our KeyPackage is published and the creator's Welcome "
                      "addressed to us has not arrived. The creator adds every active member whose KeyPackage it "
                      "holds on its next touch of the room, so this converges on its own once our KeyPackage "
                      "reaches it",
                      {{"room", room}, {"joiner", self_key_id}, {"creator", creator->key_id}});
      // Kept in memory for the next call; the stash in the store covers a restart.
      slot.pending = std::move(material);
      return ChatRoomState::JoinRequested;
    }
    std::optional<std::string> failure;
    try {
      slot.keyed = mls::CohortGroup::join(store, room, *material, welcome->welcome, kChatRetainedEpochs);
    } catch (const std::exception& e) {
      failure = "CohortGroup::join: " + std::string(e.what());
    }
    // Cleared after a failed join too, so the next call starts over with a fresh KeyPackage.
    mls::clear_pending_join(store, room);
    if (failure) return *failure;
    // The Welcome may be older than the creator's latest Commits, so those are applied at once.
    follow(slot.keyed);
    return ChatRoomState::Ready;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

// Sends one text message to the room. The body is sealed and its row placed only after the request
// checks have passed. The answer is 200 even when some members could not be given access: they are
// listed in excluded_key_ids.
http::Response send_chat_message(const ChatContext& context, const http::Request& request,
                                 std::string_view room_id) {
  auto gate = contacts_owner_gate(context.node, request);
  if (auto* refusal = std::get_if<http::Response>(&gate)) return std::move(*refusal);
  const OwnerContext& owner = std::get<OwnerContext>(gate);
  if (owner.caller.delegation) {
    if (auto denial = routes::auth::delegation_permits(owner.caller.delegation, "chat_author")) {
      return refused(403, "chat.delegate_may_not_author", *denial);
    }
  }
  if (context.config) {
    auto declared = node::conformance::require_conformance(context.config, node::conformance::DelegatedAction::ChatAuthor);
    if (auto* refusal = std::get_if<http::Response>(&declared)) return std::move(*refusal);
  }
  if (auto refusal = require_community_member(context, owner, room_id)) return std::move(*refusal);

  std::string body;
  std::string content_type = "text/plain";
  try {
    const json::Value parsed = json::parse(request.body);
    if (!parsed.is_object()) throw std::runtime_error("invalid type: expected a JSON object");
    const json::Value* text = parsed.as_object().find("body");
    if (text == nullptr) throw std::runtime_error("missing field `body`");
    if (!text->is_string()) throw std::runtime_error("invalid type: `body` must be a string");
    body = text->as_string();
    // Absent and null both leave the text/plain default; other text is only trimmed here and
    // judged further down.
    const json::Value* type = parsed.as_object().find("content_type");
    if (type != nullptr && !type->is_null()) {
      if (!type->is_string()) throw std::runtime_error("invalid type: `content_type` must be a string or null");
      content_type = std::string(base::trim_unicode_white(type->as_string()));
    }
  } catch (const std::exception& e) {
    return refused(400, "chat.malformed_body", std::string("expected {\"body\": \"\u2026\"}: ") + e.what());
  }
  // The trimmed form serves the test only; the body is sealed as it was sent, with its outer
  // whitespace.
  if (base::trim_unicode_white(body).empty()) {
    return refused(400, "chat.empty_message", "a message body must carry at least one non-whitespace character");
  }
  // Counts bytes, not characters, and a body of exactly the ceiling passes. In UTF-8 an accented
  // letter such as é uses two of them.
  if (body.size() > kChatMessageCeiling) {
    return refused(413, "chat.message_too_large",
                   "message body is " + std::to_string(body.size()) + " bytes; the ceiling is " +
                       std::to_string(kChatMessageCeiling));
  }
  const bool pair = is_pair_room(room_id);
  std::string peer;
  if (pair) {
    auto found = pair_peer_of(context, room_id, owner);
    if (auto* refusal = std::get_if<http::Response>(&found)) return std::move(*refusal);
    peer = std::get<std::string>(found);
  }
  if (content_type != "text/plain") {
    return refused(415, "chat.unsupported_content_type",
                   "the sealed community tier carries text only; got " + content_type + ", want text/plain");
  }
  auto signer = owner_signer(context, owner);
  if (auto* failure = std::get_if<routes::families::OwnerSignerFailure>(&signer)) {
    return refused(403, "chat.author_signer_unavailable",
                   "a chat message is signed by the person who wrote it, and this node cannot wield that identity "
                   "right now: " + failure->text);
  }
  const routes::families::AuthorSigner& author = std::get<routes::families::AuthorSigner>(signer);

  if (pair) {
    // A pair send needs a Ready room: an error or a handshake still under way refuses here, before
    // anything is sealed, and the client has to send again.
    const auto keyed = key_pair_room(context.keying, owner.owner_key_id, peer, author.signer, author.key_id);
    if (const auto* error = std::get_if<std::string>(&keyed)) {
      return refused(500, "chat.room_key_failed", "derive the room key: " + *error);
    }
    const ChatRoomState state = std::get<ChatRoomState>(keyed);
    if (state != ChatRoomState::Ready) {
      base::log::info(kLogTarget, "chat: send refused \u2014 the room's handshake is not complete",
                      {{"room", edge::chat::pair_room_id(owner.owner_key_id, peer)},
                       {"state", room_key_state_name(state)},
                       {"converges_on_its_own", state != ChatRoomState::NoAuthorSigner}});
      return refused(503, chat_state_name(state), chat_state_body(state));
    }
    const std::string pair_room = edge::chat::pair_room_id(owner.owner_key_id, peer);
    sync_room_addresses(context, pair_room, keyed_group(context.keying, pair_room));
  } else {
    // An error or an unfinished handshake only reaches the log. The body is sealed for the members
    // by the content store, not with this group, so the message can go out.
    const auto keyed = key_cohort_room(context, room_id, owner.owner_key_id, author.signer, author.key_id);
    if (const auto* error = std::get_if<std::string>(&keyed)) {
      base::log::warn(kLogTarget,
                      "chat: the N-member room's MLS handshake did not advance \u2014 the message is still sealed to "
                      "the fold and sent; only the room's scoped addresses lag until the next touch",
                      {{"room", room_id}, {"error", *error}});
    } else {
      base::log::debug(kLogTarget, "chat: N-member room handshake advanced on send",
                       {{"room", room_id}, {"state", room_key_state_name(std::get<ChatRoomState>(keyed))}});
    }
  }
  // Must run before the seal, which grants the key per occurrence: without one of their own the
  // senders could not read what they wrote.
  ensure_content_occurrence(context, owner.owner_key_id);

  const auto emit_failed = [](std::string_view e) {
    return refused(500, "chat.emit_failed", "chat_message_attestation_in: " + std::string(e));
  };
  // One instant for both the sealed content and the row, so the two carry the same time.
  const base::Instant now = routes::families::now_to_millis();
  std::shared_ptr<const edge::files::PersistGroupContentStore> store;
  edge::files::SealOutcome sealed;
  try {
    store = context.content();
    edge::files::SealRequest seal;
    seal.cohort_scope = "community";
    seal.community_key_id = std::string(room_id);
    seal.author_key_id = author.key_id;
    seal.asserted_at = now;
    seal.content_field = edge::files::ContentField::Body;
    sealed = store->seal(seal, {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()});
  } catch (const std::exception& e) {
    return emit_failed(std::string("seal chat content: ") + e.what());
  }
  // Stops before a row exists, so no message that nobody can open reaches the room. The plaintext
  // tier needs no grants.
  if (sealed.tier != "plaintext" && sealed.granted.empty()) {
    return emit_failed(
        "chat content sealed under the room's DEK with NO grants \u2014 nobody can read it, including you. The "
        "cascade wraps per active identity OCCURRENCE, so this means no member of " +
        std::string(room_id) +
        " has one registered on this node. Provision it (fenra_edge::content_occurrence, or Engine::self_at_login "
        "for an app+agent identity) before sending (FenraEdge#599)");
  }
  records::Attestation row;
  try {
    row = edge::chat::author_chat_row(*author.signer, kMessageDimension, json::Object{}, room_id,
                                      {{"content", edge::files::blob_pointer_json(sealed.pointer)},
                                       {"content_type", json::Value("text/plain")}},
                                      now, author.key_id);
  } catch (const std::exception& e) {
    return emit_failed(e.what());
  }
  ChatActor actor = context.keying.actor;
  actor.author = author.signer;
  auto placed = place_room_row(row, room_id, actor);
  if (auto* refusal = std::get_if<RowRefusal>(&placed)) {
    return refused(500, "chat.emit_failed", "share the message with the room: " + refusal->text);
  }
  const std::string placed_id = std::get<std::string>(placed);
  // The second half already holds after the refusal above, so in effect this asks whether anyone
  // was left out. Three grants and one exclusion still send the message, with fully_readable
  // false.
  const bool fully_readable = sealed.excluded.empty() && (sealed.tier == "plaintext" || !sealed.granted.empty());
  base::log::info(kLogTarget,
                  "chat: message sent \u2014 row placed in the room and kicked; the body is a community-DEK blob this "
                  "node holds and serves, so the recipient's puller must fetch it (holds_bytes \u2192 scoped route "
                  "\u2192 BlobChunkFetch) before its transcript shows a body",
                  {{"room", room_id},
                   {"attestation_id", placed_id},
                   {"author", owner.owner_key_id},
                   {"fully_readable", fully_readable},
                   {"excluded", static_cast<std::uint64_t>(sealed.excluded.size())}});

  json::Value message;  // null unless the transcript shows it
  TranscriptSources sources = sources_of(context);
  sources.content = store;
  // Built from the placed row alone: assembling the whole room to answer one message made every
  // send cost a full read of the transcript.
  auto shown = transcript_message_of(sources, room_id, owner.owner_key_id, placed_id);
  // A read error or a row the transcript does not show leaves message null. The row is already
  // placed, so the answer stays 200.
  if (auto* found = std::get_if<std::optional<TranscriptMessage>>(&shown); found != nullptr && *found) {
    message = std::move(**found);
  }
  json::Array excluded;
  for (const auto& key : sealed.excluded) excluded.push_back(json::Value(key));
  json::Object out;
  out.push_back("attestation_id", json::Value(placed_id));
  out.push_back("community_id", json::Value(std::string(room_id)));
  out.push_back("cohort_scope", json::Value("community"));
  out.push_back("message", std::move(message));
  out.push_back("fully_readable", json::Value(fully_readable));
  out.push_back("excluded_key_ids", json::Value(std::move(excluded)));
  return json_ok(json::Value(std::move(out)));
}

// Shows the owner the room's messages and moves the handshake forward on the way. A larger room is
// answered with its transcript whatever its handshake state; a pair room that is not Ready is
// answered with one system message in its place.
http::Response read_chat_messages(const ChatContext& context, const http::Request& request,
                                  std::string_view room_id) {
  auto gate = contacts_owner_gate(context.node, request);
  if (auto* refusal = std::get_if<http::Response>(&gate)) return std::move(*refusal);
  const OwnerContext& owner = std::get<OwnerContext>(gate);
  if (owner.caller.delegation) {
    if (auto denial = routes::auth::delegation_permits(owner.caller.delegation, "chat_read")) {
      return refused(403, "chat.delegation_denied", *denial);
    }
  }
  const bool pair = is_pair_room(room_id);
  if (pair && context.pair_intake) {
    // Invitations the person asked for are accepted, and accepted invitees seated, on the read;
    // nothing in it changes the answer.
    auto got = owner_signer(context, owner);
    // Without a signer the intake is skipped and the read goes on. The membership check below
    // comes after it and so reads the directory as the intake left it.
    if (auto* author = std::get_if<routes::families::AuthorSigner>(&got)) context.pair_intake(*author, room_id);
  }
  if (auto refusal = require_community_member(context, owner, room_id)) return std::move(*refusal);
  ensure_content_occurrence(context, owner.owner_key_id);

  // handshake is set for larger rooms only. It then adds the handshake and kind members and can
  // mark the answer as converging; for a pair room that flag is false.
  const auto transcript_answer = [&](std::optional<ChatRoomState> handshake) -> http::Response {
    auto assembled = assemble_transcript(sources_of(context), room_id, owner.owner_key_id, std::nullopt);
    if (auto* error = std::get_if<std::string>(&assembled)) {
      return refused(503, "chat.store_unavailable", "read transcript: " + *error);
    }
    auto& messages = std::get<std::vector<TranscriptMessage>>(assembled);
    const auto total = static_cast<std::uint64_t>(messages.size());
    json::Array list;
    for (auto& m : messages) list.push_back(std::move(m));
    std::vector<std::pair<std::string, json::Value>> members{
        {"cohort_scope", json::Value("community")},
        {"community_id", json::Value(std::string(room_id))},
        {"converges_on_its_own", json::Value(handshake && (*handshake == ChatRoomState::AwaitingPeer ||
                                                           *handshake == ChatRoomState::JoinRequested))},
        {"messages", json::Value(std::move(list))},
        {"ready", json::Value(true)},
        {"total", json::Value(total)}};
    if (handshake) {
      members.emplace_back("handshake", json::Value(std::string(chat_state_name(*handshake))));
      members.emplace_back("kind", json::Value("room"));
    }
    return json_ok(sorted_object(std::move(members)));
  };

  if (!pair) {
    std::shared_ptr<const records::LocalSigner> signer;
    std::string signer_key;
    // A delegate's read signs nothing in the owner's name: the signer stays null, so
    // key_cohort_room places no rows. A failed signer lookup ends the same way.
    if (!owner.caller.delegation) {
      auto got = owner_signer(context, owner);
      if (auto* author = std::get_if<routes::families::AuthorSigner>(&got)) {
        signer = author->signer;
        signer_key = author->key_id;
      }
    }
    // Also the state reported when keying fails with an error, which is logged and does not stop
    // the read.
    ChatRoomState state = ChatRoomState::NoAuthorSigner;
    const auto keyed = key_cohort_room(context, room_id, owner.owner_key_id, signer, signer_key);
    if (const auto* error = std::get_if<std::string>(&keyed)) {
      base::log::warn(kLogTarget, "chat: the N-member room's MLS handshake did not advance on read",
                      {{"room", room_id}, {"error", *error}});
    } else {
      state = std::get<ChatRoomState>(keyed);
    }
    return transcript_answer(state);
  }

  auto peer_or = pair_peer_of(context, room_id, owner);
  if (auto* refusal = std::get_if<http::Response>(&peer_or)) return std::move(*refusal);
  const std::string peer = std::get<std::string>(peer_or);
  // First without a signer, which is enough when the room is already keyed; the owner's signer is
  // fetched only if the room is not Ready.
  auto keyed = key_pair_room(context.keying, owner.owner_key_id, peer, nullptr, "");
  if (const auto* error = std::get_if<std::string>(&keyed)) {
    return refused(500, "chat.room_key_failed", "derive the room key: " + *error);
  }
  ChatRoomState state = std::get<ChatRoomState>(keyed);
  if (state != ChatRoomState::Ready) {
    // Asks again whether the room still has a second person; if not, the state from the first
    // attempt stands and no signer is used.
    const bool peer_still = std::holds_alternative<std::string>(pair_peer_of(context, room_id, owner));
    if (peer_still) {
      auto got = owner_signer(context, owner);
      if (auto* failure = std::get_if<routes::families::OwnerSignerFailure>(&got)) {
        return refused(403, "chat.author_signer_unavailable",
                       "a chat room is keyed to the people in it, and this node cannot wield that identity right "
                       "now: " + failure->text);
      }
      const auto& author = std::get<routes::families::AuthorSigner>(got);
      keyed = key_pair_room(context.keying, owner.owner_key_id, peer, author.signer, author.key_id);
      if (const auto* error = std::get_if<std::string>(&keyed)) {
        return refused(500, "chat.room_key_failed", "derive the room key: " + *error);
      }
      state = std::get<ChatRoomState>(keyed);
    }
  }
  if (state == ChatRoomState::Ready) {
    const std::string pair_room = edge::chat::pair_room_id(owner.owner_key_id, peer);
    sync_room_addresses(context, pair_room, keyed_group(context.keying, pair_room));
    return transcript_answer(std::nullopt);
  }

  // Only explains the wait: hint holds the known problem or null, and the answer stays 200 with
  // ready false.
  const PairReachability reach =
      pair_reachability(*context.node.directory, owner.self_key_id, owner.owner_key_id, peer);
  note_handshake_readiness(reach, "transcript", room_id);
  const std::string hint = handshake_problem(reach);
  json::Array one;
  one.push_back(system_message(room_id, state));
  // total is 0 although messages has one entry, because the system message is not a message of the
  // room.
  return json_ok(sorted_object({{"cohort_scope", json::Value("community")},
                                {"community_id", json::Value(std::string(room_id))},
                                {"converges_on_its_own", json::Value(state == ChatRoomState::AwaitingPeer ||
                                                                     state == ChatRoomState::JoinRequested)},
                                {"hint", hint.empty() ? json::Value() : json::Value(hint)},
                                {"messages", json::Value(std::move(one))},
                                {"ready", json::Value(false)},
                                {"total", json::Value(std::uint64_t{0})}}));
}

}  // namespace fenra::server::routes::chat
