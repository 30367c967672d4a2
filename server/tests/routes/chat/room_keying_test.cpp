// Keying a pair room between two owners' nodes in one process: their rows meet in one directory
// (the store both read, as replication makes it), each node keeps its own MLS state store and
// its own chat MLS state. The handshake converges on the calls alone, survives a restart of
// either side through the durable store and the stash, and repairs an interrupted creator. Then
// placing a chat row: the local door's refusal and the kick of a new placement.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "routes/chat/messages.hpp"
#include "routes/chat/pair_chat.hpp"
#include "routes/chat/pair_intents.hpp"
#include "routes/chat/room_key.hpp"
#include "routes/chat/transcript.hpp"
#include "node/rooms/room_rows.hpp"
#include "fenra/testing/eventually.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/chat/chat_rows.hpp"
#include "fenra/edge/mls/cohort_group.hpp"
#include "fenra/edge/mls/state_store.hpp"
#include "fenra/edge/rooms/membership_proposals.hpp"
#include "fenra/edge/rooms/scope_lifecycle.hpp"
#include "fenra/engine/self_registration.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/key_id.hpp"
#include "fenra/records/local_signer.hpp"
#include "fenra/store/memory/backend.hpp"
#include "fenra/store/memory/directory/memory_directory.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "server/tests/silent_registry.hpp"
#include "test_signers.hpp"

namespace fenra::server::routes::chat {
namespace {

namespace mls = edge::mls;
using Directory = std::shared_ptr<const fenra::federation::FederationDirectory>;

Directory open_directory(bool sqlite) {
  if (!sqlite) return store::memory::MemoryDirectory::create(std::make_shared<store::memory::MemoryBackend>());
  base::log::Capture quiet;  // the migration runner logs every script it applies
  return store::sqlite::SqliteDirectory::create(store::sqlite::open("sqlite::memory:", true));
}

// A person (or node) whose key record is registered in the shared directory.
// `minting` holds the keys under the alias their key id derives from, as a node's services and
// a session's owner signer do (rows name the key id explicitly); `keys` holds them under the
// key id itself, for records that take the signer's label as their authority.
struct Person {
  engine::test::Identity minting;
  engine::test::Identity keys;
  std::string key_id;
};

Person register_person(const Directory& directory, std::uint8_t seed, const std::string& type) {
  const engine::test::Identity minting = engine::test::make_identity("chat-" + type + std::to_string(seed), seed);
  engine::EngineServices services;
  services.directory = directory;
  services.local_signer = minting.local;
  services.classical_signer = minting.classical;
  const std::string key_id = engine::register_self_federation_key(
      services, [](const std::string&) {},
      {.identity_type = type,
       .identity_ref = "ref:" + records::federation_key_id_of(minting.classical),
       .valid_until = std::nullopt,
       .registration_envelope = std::nullopt,
       .roles = {}});
  return {minting, engine::test::make_identity(key_id, seed), key_id};
}

// One owner's node: its own key, its MLS store (kept across "restarts") and chat MLS state.
struct Side {
  Person owner;
  Person node;
  mls::MlsStore store = mls::new_in_memory_mls_store();
  RoomKeying keying;
  std::vector<std::string> kicks;

  void restart() { keying.mls = std::make_shared<ChatMlsState>(); }

  std::variant<ChatRoomState, std::string> key(const Side& peer, bool with_signer = true) {
    return key_pair_room(keying, owner.key_id, peer.owner.key_id,
                         with_signer ? owner.minting.local : nullptr, owner.key_id);
  }
};

void wire(Side& side, const Directory& directory) {
  side.keying.mls = std::make_shared<ChatMlsState>();
  const mls::MlsStore store = side.store;
  side.keying.store = [store] { return store; };
  const std::string node = side.node.key_id;
  side.keying.node_key_id = [node] { return std::optional<std::string>(node); };
  side.keying.actor.node.directory = directory;
  side.keying.actor.node.local_signer = side.node.minting.local;
  side.keying.actor.node.classical_signer = side.node.minting.classical;
  side.keying.actor.kick = [&side](std::string_view reason) {
    side.kicks.emplace_back(reason);
    return true;
  };
}

struct Pair {
  Directory directory;
  Side creator;
  Side joiner;
  std::string room;

  explicit Pair(bool sqlite, bool found_room = true) : directory(open_directory(sqlite)) {
    Person first = register_person(directory, 41, "user");
    Person second = register_person(directory, 52, "user");
    if (!pair_creator(first.key_id, second.key_id)) std::swap(first, second);
    creator.owner = first;
    joiner.owner = second;
    creator.node = register_person(directory, 63, "node");
    joiner.node = register_person(directory, 74, "node");
    wire(creator, directory);
    wire(joiner, directory);
    room = edge::chat::pair_room_id(creator.owner.key_id, joiner.owner.key_id);
    if (!found_room) return;
    // The room both people are seated in, as the opener's node founds and widens it.
    records::Community community;
    community.community_key_id = room;
    community.community_name = creator.owner.key_id + " <-> " + joiner.owner.key_id;
    community.founded_at = base::Instant::now();
    community.members = {{creator.owner.key_id, community.founded_at, std::string("founder")},
                         {joiner.owner.key_id, community.founded_at, std::string("founder")}};
    community.consensus_protocol = "unanimous";
    directory->put_community(edge::chat::sign_room_community(*creator.owner.keys.local, community));
  }

  std::size_t rows_of(const Side& side, std::string_view dimension) const {
    std::size_t n = 0;
    for (const auto& row : edge::chat::list_live_chat_rows(*directory, {side.owner.key_id}, room)) {
      const auto& envelope = row.attestation_envelope;
      if (envelope.is_object()) {
        const auto* d = envelope.as_object().find("dimension");
        if (d != nullptr && d->is_string() && d->as_string() == dimension) ++n;
      }
    }
    return n;
  }
};

std::string joined_lines(const base::log::Capture& log) {
  std::string out;
  for (const auto& line : log.lines()) out += line + "\n";
  return out;
}

ChatRoomState state_of(const std::variant<ChatRoomState, std::string>& outcome) {
  if (const auto* error = std::get_if<std::string>(&outcome)) {
    ADD_FAILURE() << "keying failed: " << *error;
    return ChatRoomState::NoAuthorSigner;
  }
  return std::get<ChatRoomState>(outcome);
}

TEST(ChatRoomState, DebugNamesInDeclarationOrder) {
  const std::vector<std::pair<ChatRoomState, std::string_view>> cases = {
      {ChatRoomState::Ready, "Ready"},
      {ChatRoomState::AwaitingPeer, "AwaitingPeer"},
      {ChatRoomState::JoinRequested, "JoinRequested"},
      {ChatRoomState::NoAuthorSigner, "NoAuthorSigner"},
  };
  for (const auto& [state, name] : cases) EXPECT_EQ(room_key_state_name(state), name);
}

TEST(ChatRoomKeying, RolesFollowTheTwoIdsAlone) {
  const struct {
    const char* self;
    const char* peer;
    bool creates;
  } cases[] = {
      {"abc", "abd", true}, {"abd", "abc", false}, {"ab", "abc", true},
      {"abc", "ab", false}, {"same", "same", false}, {"Z", "a", true},
      {"\x7f", "\x80", true},  // bytes compare unsigned
  };
  for (const auto& c : cases) EXPECT_EQ(pair_creator(c.self, c.peer), c.creates) << c.self << " / " << c.peer;
}

TEST(ChatRoomKeying, TwoOwnersKeyTheirPairRoomAndComeBackAfterARestart) {
  for (const bool sqlite : {true, false}) {
    SCOPED_TRACE(sqlite ? "sqlite" : "memory");
    Pair pair(sqlite);
    Side& a = pair.creator;
    Side& b = pair.joiner;

    EXPECT_EQ(state_of(a.key(b)), ChatRoomState::AwaitingPeer);
    EXPECT_EQ(state_of(b.key(a)), ChatRoomState::JoinRequested);
    EXPECT_EQ(pair.rows_of(b, edge::chat::kKeyPackageDimension), 1u);
    EXPECT_TRUE(mls::load_pending_join(b.store, pair.room));
    EXPECT_EQ(b.kicks, std::vector<std::string>{"row placed in a cohort room"});

    // A second call before the Welcome, also after a restart, reuses the material.
    EXPECT_EQ(state_of(b.key(a)), ChatRoomState::JoinRequested);
    b.restart();
    EXPECT_EQ(state_of(b.key(a)), ChatRoomState::JoinRequested);
    EXPECT_EQ(pair.rows_of(b, edge::chat::kKeyPackageDimension), 1u);

    EXPECT_EQ(state_of(a.key(b)), ChatRoomState::Ready);
    EXPECT_EQ(pair.rows_of(a, edge::chat::kWelcomeDimension), 1u);
    const auto welcome = edge::chat::welcome_for(*pair.directory, a.owner.key_id, b.owner.key_id, pair.room);
    ASSERT_TRUE(welcome);
    EXPECT_EQ(state_of(a.key(b)), ChatRoomState::Ready);

    EXPECT_EQ(state_of(b.key(a)), ChatRoomState::Ready);
    EXPECT_FALSE(mls::load_pending_join(b.store, pair.room));
    const auto a_group = keyed_group(a.keying, pair.room);
    const auto b_group = keyed_group(b.keying, pair.room);
    ASSERT_TRUE(a_group && b_group);
    EXPECT_EQ(a_group->derive_scope_destination(), b_group->derive_scope_destination());
    EXPECT_EQ(b_group->current_epoch(), welcome->epoch);

    // Both restart: the groups come back from their stores, even with no signer in hand, and
    // nothing more is written.
    a.restart();
    b.restart();
    EXPECT_EQ(state_of(a.key(b, false)), ChatRoomState::Ready);
    EXPECT_EQ(state_of(b.key(a, false)), ChatRoomState::Ready);
    EXPECT_EQ(keyed_group(b.keying, pair.room)->derive_scope_destination(), a_group->derive_scope_destination());
    EXPECT_EQ(pair.rows_of(a, edge::chat::kWelcomeDimension), 1u);
    EXPECT_EQ(pair.rows_of(b, edge::chat::kKeyPackageDimension), 1u);
  }
}

TEST(ChatRoomKeying, NoSignerKeysNothingAndAnInterruptedCreatorStartsOver) {
  Pair pair(true);
  Side& a = pair.creator;
  Side& b = pair.joiner;
  EXPECT_EQ(state_of(b.key(a, false)), ChatRoomState::NoAuthorSigner);
  EXPECT_EQ(state_of(a.key(b, false)), ChatRoomState::NoAuthorSigner);
  EXPECT_EQ(pair.rows_of(b, edge::chat::kKeyPackageDimension), 0u);
  EXPECT_FALSE(mls::load_pending_join(b.store, pair.room));
  EXPECT_TRUE(mls::persisted_rooms(a.store).empty());

  // The creator stored a group and stopped before its Welcome was placed.
  const auto lost = mls::CohortGroup::create(a.store, pair.room, a.owner.key_id, kChatRetainedEpochs);
  ASSERT_EQ(state_of(b.key(a)), ChatRoomState::JoinRequested);
  base::log::Capture log;
  EXPECT_EQ(state_of(a.key(b)), ChatRoomState::Ready);
  EXPECT_NE(joined_lines(log).find("the handshake was interrupted; recreating it"), std::string::npos);
  EXPECT_NE(keyed_group(a.keying, pair.room)->derive_scope_destination(), lost->derive_scope_destination());
  EXPECT_EQ(state_of(b.key(a)), ChatRoomState::Ready);
  EXPECT_EQ(keyed_group(a.keying, pair.room)->derive_scope_destination(),
            keyed_group(b.keying, pair.room)->derive_scope_destination());
}

TEST(ChatRoomKeying, AKeyPackageRowCarryingAWelcomeFailsTheCreatorAndAFailedJoinStartsOver) {
  Pair pair(false);
  Side& a = pair.creator;
  Side& b = pair.joiner;
  // The joiner's row carries a Welcome of some other group instead of a KeyPackage.
  const auto other = mls::CohortGroup::create(mls::new_in_memory_mls_store(), "elsewhere", "x", 1);
  const mls::CohortCommit add = other->add_member("y", mls::mint_cohort_key_material("y").key_package);
  ChatActor actor = b.keying.actor;
  actor.author = b.owner.minting.local;
  ASSERT_TRUE(std::holds_alternative<std::string>(place_room_row(
      edge::chat::author_key_package_row(*b.owner.minting.local, edge::files::ScopeKey::cohort(pair.room),
                                         *add.welcome, base::Instant::now(), b.owner.key_id),
      pair.room, actor)));
  const auto failed = a.key(b);
  ASSERT_TRUE(std::holds_alternative<std::string>(failed));
  EXPECT_TRUE(std::get<std::string>(failed).starts_with("KeyPackage: validate: ")) << std::get<std::string>(failed);
  EXPECT_NE(std::get<std::string>(failed).find("message is not a KeyPackage"), std::string::npos);

  // A Welcome the joiner's material cannot open: the join fails, the stash is spent, and the
  // next call publishes a fresh KeyPackage.
  ASSERT_EQ(state_of(b.key(a)), ChatRoomState::JoinRequested);
  ChatActor a_actor = a.keying.actor;
  a_actor.author = a.owner.minting.local;
  ASSERT_TRUE(std::holds_alternative<std::string>(place_room_row(
      edge::chat::author_welcome_row(*a.owner.minting.local, edge::files::ScopeKey::cohort(pair.room),
                                     *add.welcome, add.epoch, b.owner.key_id, base::Instant::now(), a.owner.key_id),
      pair.room, a_actor)));
  const auto join = b.key(a);
  ASSERT_TRUE(std::holds_alternative<std::string>(join));
  EXPECT_TRUE(std::get<std::string>(join).starts_with("CohortGroup::join: ")) << std::get<std::string>(join);
  EXPECT_FALSE(mls::load_pending_join(b.store, pair.room));
}

TEST(ChatRoomRows, PlacementRefusesAtTheDoorAndKicksOnlyForANewPlacement) {
  Pair pair(true);
  Side& a = pair.creator;
  ChatActor actor = a.keying.actor;
  actor.author = a.owner.minting.local;
  const auto row = edge::chat::author_key_package_row(*a.owner.minting.local, edge::files::ScopeKey::cohort(pair.room),
                                                     mls::mint_cohort_key_material("k").key_package,
                                                     base::Instant::now(), a.owner.key_id);
  base::log::Capture log;
  const auto first = place_room_row(row, pair.room, actor);
  ASSERT_TRUE(std::holds_alternative<std::string>(first));
  // The row stands in the room as the widening its author signed at the room's scope.
  const auto widening = pair.directory->get_attestation(std::get<std::string>(first));
  ASSERT_TRUE(widening);
  EXPECT_NE(widening->attestation_id, row.attestation_id);
  EXPECT_EQ(widening->cohort_scope, "community");
  EXPECT_EQ(widening->attesting_key_id, a.owner.key_id);
  EXPECT_EQ(a.kicks, std::vector<std::string>{"row placed in a cohort room"});

  // A signer whose key was never registered: the door refuses and nothing is handed on.
  const engine::test::Identity stranger = engine::test::make_identity("stranger-key", 99);
  const auto foreign = edge::chat::author_key_package_row(*stranger.local, edge::files::ScopeKey::cohort(pair.room),
                                                         mls::mint_cohort_key_material("k").key_package,
                                                         base::Instant::now());
  const auto refused = place_room_row(foreign, pair.room, actor);
  ASSERT_TRUE(std::holds_alternative<RowRefusal>(refused));
  EXPECT_TRUE(std::get<RowRefusal>(refused).text.starts_with("put " + foreign.attestation_id + ": "))
      << std::get<RowRefusal>(refused).text;
  EXPECT_FALSE(pair.directory->get_attestation(foreign.attestation_id));
  EXPECT_NE(joined_lines(log).find("chat: the LOCAL put refused the row, so nothing was placed."), std::string::npos);
  EXPECT_EQ(a.kicks.size(), 1u);
}

}  // namespace
}  // namespace fenra::server::routes::chat

namespace fenra::server::routes::chat {
namespace {

// Two owners' nodes over one directory go the whole pair road in process: the opener founds the
// room and invites, the other accepts through the intent its owner recorded, the opener seats
// it, both key the room, and each one's transcript shows both people's messages in order.
TEST(ChatPairRoad, OpenAcceptSeatKeyAndReadBothSides) {
  Pair pair(false, /*found_room=*/false);
  Side& a = pair.creator;
  Side& b = pair.joiner;
  std::filesystem::path a_dir = std::filesystem::path(::testing::TempDir()) / ("chat-road-a-" + a.owner.key_id);
  std::filesystem::path b_dir = std::filesystem::path(::testing::TempDir()) / ("chat-road-b-" + b.owner.key_id);
  std::filesystem::create_directories(a_dir);
  std::filesystem::create_directories(b_dir);
  const auto context_of = [&](Side& side, const std::filesystem::path& dir) {
    ChatContext context;
    context.node.directory = pair.directory;
    context.node.keys_dir = dir;
    context.keying = side.keying;
    return context;
  };
  const ChatContext on_a = context_of(a, a_dir);
  const ChatContext on_b = context_of(b, b_dir);
  const routes::families::AuthorSigner a_owner{a.owner.minting.local, a.owner.key_id};
  const routes::families::AuthorSigner b_owner{b.owner.minting.local, b.owner.key_id};
  base::Instant expires = base::Instant::now();
  expires.seconds += kPairProposalLifeSeconds;

  auto opened = open_pair_room(on_a, a_owner, b.owner.key_id, base::Instant::now(), expires);
  ASSERT_TRUE(std::holds_alternative<PairOpenOutcome>(opened)) << std::get<std::string>(opened);
  const PairOpenOutcome first = std::get<PairOpenOutcome>(opened);
  ASSERT_TRUE(first.founded && first.proposal);
  const auto again = std::get<PairOpenOutcome>(open_pair_room(on_a, a_owner, b.owner.key_id, base::Instant::now(), expires));
  EXPECT_FALSE(again.founded);
  EXPECT_EQ(again.proposal->attestation_id, first.proposal->attestation_id);
  const auto invitation = pair_proposal_for(on_b, b.owner.key_id, pair.room);
  ASSERT_TRUE(invitation);
  EXPECT_EQ(invitation->attestation_id, first.proposal->attestation_id);

  // B's owner asked for the chat; the intent pass accepts the invitation once.
  ASSERT_FALSE(record_pair_intent(b_dir, PairIntent{pair.room, a.owner.key_id, base::Instant::now()}));
  EXPECT_EQ(accept_pair_intents(on_b, b_owner), 1u);
  EXPECT_EQ(accept_pair_intents(on_b, b_owner), 0u);
  EXPECT_FALSE(pair_proposal_for(on_b, b.owner.key_id, pair.room));

  // The opener's read seats whoever accepted, once; the one who joined seats nobody.
  EXPECT_EQ(seat_accepted_pair_invitees(on_b, b_owner, pair.room), 0u);
  EXPECT_EQ(seat_accepted_pair_invitees(on_a, a_owner, pair.room), 1u);
  EXPECT_EQ(seat_accepted_pair_invitees(on_a, a_owner, pair.room), 0u);
  std::vector<std::string> roster;
  for (const auto& m : pair.directory->active_community_members(pair.room)) roster.push_back(m.key_id);
  std::sort(roster.begin(), roster.end());
  EXPECT_EQ(roster, (std::vector<std::string>{a.owner.key_id, b.owner.key_id}));
  // Seated: the intent is fulfilled and goes.
  accept_pair_intents(on_b, b_owner);
  EXPECT_TRUE(load_pair_intents(b_dir).empty());

  EXPECT_EQ(state_of(b.key(a)), ChatRoomState::JoinRequested);
  EXPECT_EQ(state_of(a.key(b)), ChatRoomState::Ready);
  EXPECT_EQ(state_of(b.key(a)), ChatRoomState::Ready);

  // Each writes a message into the room; both transcripts hold both, oldest first.
  const auto say = [&](Side& side, std::int64_t second) {
    ChatActor actor = side.keying.actor;
    actor.author = side.owner.minting.local;
    edge::files::BlobPointer pointer;
    pointer.community_key_id = pair.room;
    pointer.tier = "community_dek";
    pointer.content_sha256 = std::string(64, 'b');
    const auto row = edge::chat::author_chat_row(
        *side.owner.minting.local, "chat:message:v1", base::json::Object{}, pair.room,
        {{"content", edge::files::blob_pointer_json(pointer)}, {"content_type", base::json::Value("text/plain")}},
        base::Instant::from_unix_nanos((base::Instant::now().seconds - 10 + second) * 1'000'000'000LL),
        side.owner.key_id);
    auto placed = place_room_row(row, pair.room, actor);
    if (auto* refusal = std::get_if<RowRefusal>(&placed)) ADD_FAILURE() << refusal->text;
    return std::get<std::string>(placed);
  };
  const std::string from_a = say(a, 1);
  const std::string from_b = say(b, 2);
  for (const auto& [side, reader] : {std::pair{&a, a.owner.key_id}, std::pair{&b, b.owner.key_id}}) {
    TranscriptSources sources;
    sources.directory = pair.directory;
    sources.node_key_id = side->node.key_id;
    auto assembled = assemble_transcript(sources, pair.room, reader, std::nullopt);
    ASSERT_TRUE(std::holds_alternative<std::vector<TranscriptMessage>>(assembled)) << std::get<std::string>(assembled);
    const auto& messages = std::get<std::vector<TranscriptMessage>>(assembled);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].as_object().find("attestation_id")->as_string(), from_a);
    EXPECT_EQ(messages[1].as_object().find("attestation_id")->as_string(), from_b);
    EXPECT_EQ(messages[0].as_object().find("mine")->as_bool(), reader == a.owner.key_id);
  }
  std::filesystem::remove_all(a_dir);
  std::filesystem::remove_all(b_dir);
}

// A declined invitation ends the intent that waited on it and no longer counts for the opener,
// whose next call invites again; the new invitation is the one found and accepted.
TEST(ChatPairRoad, ADeclineEndsTheIntentAndTheOpenerInvitesAgain) {
  Pair pair(false, /*found_room=*/false);
  Side& a = pair.creator;
  Side& b = pair.joiner;
  const std::filesystem::path b_dir =
      std::filesystem::path(::testing::TempDir()) / ("chat-decline-b-" + b.owner.key_id);
  std::filesystem::create_directories(b_dir);
  ChatContext on_a;
  on_a.node.directory = pair.directory;
  on_a.keying = a.keying;
  ChatContext on_b;
  on_b.node.directory = pair.directory;
  on_b.node.keys_dir = b_dir;
  on_b.keying = b.keying;
  const routes::families::AuthorSigner a_owner{a.owner.minting.local, a.owner.key_id};
  const routes::families::AuthorSigner b_owner{b.owner.minting.local, b.owner.key_id};
  base::Instant expires = base::Instant::now();
  expires.seconds += kPairProposalLifeSeconds;
  const auto open = [&] {
    auto opened = open_pair_room(on_a, a_owner, b.owner.key_id, base::Instant::now(), expires);
    if (auto* error = std::get_if<std::string>(&opened)) ADD_FAILURE() << *error;
    return std::get<PairOpenOutcome>(opened);
  };

  const PairOpenOutcome first = open();
  ASSERT_TRUE(first.proposal);
  const records::Attestation& proposal = *first.proposal;
  const auto* envelope = &proposal.attestation_envelope.as_object();
  EXPECT_EQ(proposal.subject_key_ids, std::vector<std::string>{b.owner.key_id});
  EXPECT_EQ(proposal.cohort_scope, "community");
  EXPECT_EQ(envelope->find("community_key_id")->as_string(), pair.room);
  EXPECT_EQ(envelope->find("role")->as_string(), "founder");
  ASSERT_TRUE(proposal.expires_at);
  EXPECT_EQ(proposal.expires_at->seconds, expires.seconds);

  edge::rooms::put_membership_reply(b.keying.actor.node, *b_owner.signer, proposal.attestation_id, false);
  ASSERT_FALSE(record_pair_intent(b_dir, PairIntent{pair.room, a.owner.key_id, base::Instant::now()}));
  {
    base::log::Capture log;
    EXPECT_EQ(accept_pair_intents(on_b, b_owner), 0u);
    EXPECT_NE(joined_lines(log).find("the invitation was declined, expired or withdrawn"), std::string::npos);
  }
  EXPECT_TRUE(load_pair_intents(b_dir).empty());
  EXPECT_FALSE(pair_proposal_for(on_b, b.owner.key_id, pair.room));

  const PairOpenOutcome second = open();
  EXPECT_FALSE(second.founded);
  ASSERT_TRUE(second.proposal);
  EXPECT_NE(second.proposal->attestation_id, proposal.attestation_id);
  const auto found = pair_proposal_for(on_b, b.owner.key_id, pair.room);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->attestation_id, second.proposal->attestation_id);
  ASSERT_FALSE(record_pair_intent(b_dir, PairIntent{pair.room, a.owner.key_id, base::Instant::now()}));
  EXPECT_EQ(accept_pair_intents(on_b, b_owner), 1u);
  EXPECT_EQ(b.kicks, std::vector<std::string>{"pair room invitation accepted"});
  EXPECT_EQ(seat_accepted_pair_invitees(on_a, a_owner, pair.room), 1u);
  std::filesystem::remove_all(b_dir);
}

}  // namespace
}  // namespace fenra::server::routes::chat

namespace fenra::server::routes::chat {
namespace {

// Three owners' nodes of one N-member room whose largest member founded it: no smaller key id
// outranks a founder, so the founder is the room's creator. Every side shares one directory.
struct CohortRoom {
  Directory directory = open_directory(false);
  std::vector<Side> sides = std::vector<Side>(3);
  const std::string room = "chat:room:v1:three";

  CohortRoom() {
    std::vector<Person> people;
    for (std::uint8_t i = 0; i < 3; ++i) people.push_back(register_person(directory, 110 + i, "user"));
    std::sort(people.begin(), people.end(), [](const Person& x, const Person& y) { return x.key_id < y.key_id; });
    for (std::size_t i = 0; i < sides.size(); ++i) {
      sides[i].owner = people[i];
      sides[i].node = register_person(directory, static_cast<std::uint8_t>(120 + i), "node");
      wire(sides[i], directory);  // the sides stay where they are from here on
    }
    records::Community community;
    community.community_key_id = room;
    community.community_name = "three";
    community.founded_at = base::Instant::now();
    for (const Side& s : sides) {
      community.members.push_back({s.owner.key_id, community.founded_at,
                                   &s == &founder() ? std::optional<std::string>("founder") : std::nullopt});
    }
    community.consensus_protocol = "founder_only";
    directory->put_community(edge::chat::sign_room_community(*founder().owner.keys.local, community));
  }

  Side& founder() { return sides[2]; }
  const Side& founder() const { return sides[2]; }

  ChatRoomState key(Side& s, bool with_signer = true) {
    ChatContext context;
    context.node.directory = directory;
    context.keying = s.keying;
    return state_of(key_cohort_room(context, room, s.owner.key_id, with_signer ? s.owner.minting.local : nullptr,
                                    with_signer ? s.owner.key_id : ""));
  }

  // The side's live rows of `dimension` in the room.
  std::size_t rows_of(const Side& side, std::string_view dimension) const {
    std::size_t n = 0;
    for (const auto& row : edge::chat::list_live_chat_rows(*directory, {side.owner.key_id}, room)) {
      const auto* d = row.attestation_envelope.is_object() ? row.attestation_envelope.as_object().find("dimension")
                                                           : nullptr;
      if (d != nullptr && d->is_string() && d->as_string() == dimension) ++n;
    }
    return n;
  }
};

// An N-member room: the smallest founder creates the group and adds every member whose
// KeyPackage row it holds; the others join from the Welcome addressed to them and follow the
// creator's Commits, so all three end on one epoch with one secret.
TEST(ChatCohortKeying, TheCreatorAddsWhoPublishedAndTheOthersFollow) {
  CohortRoom three;
  std::vector<Side>& sides = three.sides;
  Side& founder = three.founder();
  const Directory& directory = three.directory;
  const std::string& room = three.room;
  const auto key = [&](Side& s) { return three.key(s); };
  EXPECT_EQ(key(sides[0]), ChatRoomState::JoinRequested);
  EXPECT_EQ(key(founder), ChatRoomState::Ready);  // adds the one KeyPackage it holds
  EXPECT_EQ(key(sides[1]), ChatRoomState::JoinRequested);
  EXPECT_EQ(key(founder), ChatRoomState::Ready);  // and now the second
  EXPECT_EQ(key(sides[0]), ChatRoomState::Ready);  // joins, then follows the second add
  EXPECT_EQ(key(sides[1]), ChatRoomState::Ready);
  const auto secret = keyed_group(founder.keying, room)->derive_scope_destination();
  for (Side& s : sides) {
    const auto group = keyed_group(s.keying, room);
    ASSERT_TRUE(group);
    EXPECT_EQ(group->current_epoch(), 2u);
    EXPECT_EQ(group->derive_scope_destination(), secret);
  }
  // A member in the tree without a Welcome (an add cut short) is taken out by the next pass, and
  // the others follow the removal.
  const auto founder_group = keyed_group(founder.keying, room);
  const mls::CohortCommit cut_short =
      founder_group->add_member("ghost", mls::mint_cohort_key_material("ghost").key_package);
  ChatActor founder_actor = founder.keying.actor;
  founder_actor.author = founder.owner.minting.local;
  ASSERT_TRUE(std::holds_alternative<std::string>(place_room_row(
      edge::chat::author_commit_row(*founder.owner.minting.local, edge::files::ScopeKey::cohort(room),
                                    founder.owner.key_id, cut_short.commit, cut_short.epoch, cut_short.claim),
      room, founder_actor)));
  EXPECT_EQ(key(founder), ChatRoomState::Ready);
  const auto in_tree = founder_group->cohort_group_members();
  EXPECT_EQ(std::find(in_tree.begin(), in_tree.end(), "ghost"), in_tree.end());
  EXPECT_EQ(key(sides[0]), ChatRoomState::Ready);
  EXPECT_EQ(keyed_group(sides[0].keying, room)->current_epoch(), 4u);
  EXPECT_EQ(keyed_group(sides[0].keying, room)->derive_scope_destination(), founder_group->derive_scope_destination());

  // Without a signer, a keyed room is still Ready and an unkeyed one is not.
  ChatContext bare;
  bare.node.directory = directory;
  bare.keying = sides[0].keying;
  EXPECT_EQ(state_of(key_cohort_room(bare, room, sides[0].owner.key_id, nullptr, "")), ChatRoomState::Ready);
  sides[0].restart();
  bare.keying = sides[0].keying;
  EXPECT_EQ(state_of(key_cohort_room(bare, room, sides[0].owner.key_id, nullptr, "")), ChatRoomState::Ready);
  EXPECT_EQ(keyed_group(sides[0].keying, room)->derive_scope_destination(), founder_group->derive_scope_destination());

  // On an armed node the creator's keyed room is addressed also on a read without a signer,
  // where no membership pass can run.
  ChatContext armed;
  armed.node.directory = directory;
  armed.keying = founder.keying;
  armed.scope_lifecycle = std::make_shared<edge::ScopeLifecycle>(
      founder.node.key_id, std::chrono::seconds(300),
      std::make_shared<edge::ScopeAddressTable>(edge::scope_privacy_deriver()), std::make_shared<test_scope::SilentRegistry>());
  base::log::Capture log;
  EXPECT_EQ(state_of(key_cohort_room(armed, room, founder.owner.key_id, nullptr, "")), ChatRoomState::Ready);
  bool addressed = false;
  for (const auto& event : log.events()) {
    for (const auto& f : event.fields) addressed |= f.name == "verb" && f.value == std::optional<std::string>("install");
  }
  EXPECT_TRUE(addressed) << "the room went to the scope address table (installed or refused by it)";
}

}  // namespace
}  // namespace fenra::server::routes::chat

namespace fenra::server::routes::chat {
namespace {

std::size_t lines_with(const base::log::Capture& log, std::string_view text) {
  std::size_t n = 0;
  for (const auto& line : log.lines()) n += line.find(text) != std::string::npos ? 1 : 0;
  return n;
}

constexpr std::string_view kCarried =
    "this node lost a commit contest; its re-proposals were carried as rows against the winner's line";
constexpr std::string_view kNotCarried = "a re-proposal after a lost commit contest was NOT fully carried";

// A member and the creator both commit on the room's epoch 2, the creator's claim the earlier.
// The member's next pass applies the creator's Commit as the winner, rolls its own line back and
// carries its re-proposal as a Commit row of its own; the third member applies the creator's
// Commit; all three then hold the creator's claim for epoch 2. Without a signer, the member that
// loses a contest carries nothing and says so.
TEST(ChatCohortKeying, AMemberThatLosesACommitContestFollowsTheEarlierClaimAndCarriesItsReproposal) {
  CohortRoom three;
  Side& member = three.sides[0];
  Side& other = three.sides[1];
  Side& founder = three.founder();
  for (Side* s : {&member, &other, &founder, &member, &other}) three.key(*s);
  const auto creator_group = keyed_group(founder.keying, three.room);
  const auto member_group = keyed_group(member.keying, three.room);
  const auto other_group = keyed_group(other.keying, three.room);
  ASSERT_TRUE(creator_group && member_group && other_group);
  ASSERT_EQ(member_group->current_epoch(), 2u);

  // Both commit on epoch 2 without seeing the other's Commit; the creator's claim is earlier.
  // (A tie in the millisecond would go to the smaller key id, the member's.)
  const mls::CohortCommit creator_turn = creator_group->rotate();
  test_support::eventually([&] { return mls::now_millis() > creator_turn.claim.at_ms; });
  const mls::CohortCommit member_turn = member_group->rotate();
  ASSERT_LT(creator_turn.claim.at_ms, member_turn.claim.at_ms);
  ChatActor actor = founder.keying.actor;
  actor.author = founder.owner.minting.local;
  ASSERT_TRUE(std::holds_alternative<std::string>(place_room_row(
      edge::chat::author_commit_row(*founder.owner.minting.local, edge::files::ScopeKey::cohort(three.room),
                                    founder.owner.key_id, creator_turn.commit, creator_turn.epoch,
                                    creator_turn.claim),
      three.room, actor)));

  {
    base::log::Capture log;
    EXPECT_EQ(three.key(member), ChatRoomState::Ready);
    EXPECT_EQ(lines_with(log, kCarried), 1u) << joined_lines(log);
    EXPECT_EQ(lines_with(log, kNotCarried), 0u);
    EXPECT_EQ(lines_with(log, "a creator commit did not apply"), 0u);
  }
  EXPECT_EQ(member_group->ledger().claims.at(2), creator_turn.claim);
  EXPECT_EQ(member_group->current_epoch(), 4u);  // the winner's epoch 3, then its re-proposal
  EXPECT_EQ(three.rows_of(member, edge::chat::kCommitDimension), 1u);
  EXPECT_EQ(three.key(other), ChatRoomState::Ready);
  EXPECT_EQ(other_group->ledger().claims.at(2), creator_turn.claim);
  EXPECT_EQ(other_group->derive_scope_destination(), creator_group->derive_scope_destination());
  EXPECT_EQ(creator_group->ledger().claims.at(2), creator_turn.claim);
  // A second pass meets the winner as applied and carries nothing again.
  {
    base::log::Capture log;
    EXPECT_EQ(three.key(member), ChatRoomState::Ready);
    EXPECT_EQ(lines_with(log, kCarried) + lines_with(log, kNotCarried), 0u) << joined_lines(log);
  }
  EXPECT_EQ(three.rows_of(member, edge::chat::kCommitDimension), 1u);

  // The third member loses a contest on epoch 3 while its keying runs without a signer: its
  // group follows the winner, the re-proposal stays unplaced and the pass says so.
  const mls::CohortCommit second_creator_turn = creator_group->rotate();
  test_support::eventually([&] { return mls::now_millis() > second_creator_turn.claim.at_ms; });
  ASSERT_LT(second_creator_turn.claim.at_ms, other_group->rotate().claim.at_ms);
  ASSERT_TRUE(std::holds_alternative<std::string>(place_room_row(
      edge::chat::author_commit_row(*founder.owner.minting.local, edge::files::ScopeKey::cohort(three.room),
                                    founder.owner.key_id, second_creator_turn.commit, second_creator_turn.epoch,
                                    second_creator_turn.claim),
      three.room, actor)));
  {
    base::log::Capture log;
    EXPECT_EQ(three.key(other, false), ChatRoomState::Ready);
    EXPECT_EQ(lines_with(log, kNotCarried), 1u) << joined_lines(log);
    EXPECT_EQ(lines_with(log, "no_author=1"), 1u) << joined_lines(log);
  }
  EXPECT_EQ(other_group->ledger().claims.at(3), second_creator_turn.claim);
  EXPECT_EQ(three.rows_of(other, edge::chat::kCommitDimension), 0u);
}

}  // namespace
}  // namespace fenra::server::routes::chat

namespace fenra::server::routes::chat {
namespace {

// The creator's Welcome cannot be placed after the add was merged (its node cannot sign at the
// local door): the pass keeps the add's Commit and ends. The next pass places the kept Commit
// first, finds the member in the tree without a Welcome, removes it and adds it again with a
// fresh one; the member then joins and ends on the creator's epoch and secret.
TEST(ChatCohortKeying, ACommitThatCouldNotBePlacedIsPlacedFirstAndTheMemberWelcomedAgain) {
  CohortRoom three;
  Side& member = three.sides[0];
  Side& founder = three.founder();
  EXPECT_EQ(three.key(member), ChatRoomState::JoinRequested);

  ChatContext broken;
  broken.node.directory = three.directory;
  broken.keying = founder.keying;
  broken.keying.actor.node.local_signer = nullptr;
  {
    base::log::Capture log;
    const auto outcome = key_cohort_room(broken, three.room, founder.owner.key_id, founder.owner.minting.local,
                                         founder.owner.key_id);
    ASSERT_TRUE(std::holds_alternative<std::string>(outcome)) << joined_lines(log);
    EXPECT_EQ(three.rows_of(founder, edge::chat::kWelcomeDimension), 0u);
    EXPECT_EQ(three.rows_of(founder, edge::chat::kCommitDimension), 0u);
  }
  {
    std::lock_guard lock(founder.keying.mls->unplaced_mutex);
    ASSERT_EQ(founder.keying.mls->unplaced_commits[three.room].size(), 1u);
  }
  {
    base::log::Capture log;
    EXPECT_EQ(three.key(founder), ChatRoomState::Ready);
    const std::string lines = joined_lines(log);
    EXPECT_EQ(lines_with(log, "a Commit an earlier pass could not place is placed now"), 1u) << lines;
    EXPECT_EQ(lines_with(log, "a member in the tree had no Welcome"), 1u) << lines;
    EXPECT_EQ(lines_with(log, "member added to the MLS group; Welcome + Commit placed"), 1u) << lines;
    // The kept Commit precedes the re-welcome's removal and the fresh add.
    EXPECT_LT(lines.find("placed now"), lines.find("had no Welcome")) << lines;
  }
  {
    std::lock_guard lock(founder.keying.mls->unplaced_mutex);
    EXPECT_FALSE(founder.keying.mls->unplaced_commits.contains(three.room));
  }
  EXPECT_EQ(three.rows_of(founder, edge::chat::kCommitDimension), 3u);  // the add, the removal, the add again
  EXPECT_EQ(three.key(member), ChatRoomState::Ready);
  const auto creator_group = keyed_group(founder.keying, three.room);
  const auto member_group = keyed_group(member.keying, three.room);
  ASSERT_TRUE(creator_group && member_group);
  EXPECT_EQ(member_group->current_epoch(), creator_group->current_epoch());
  EXPECT_EQ(member_group->derive_scope_destination(), creator_group->derive_scope_destination());
  // A steady room changes nothing more.
  base::log::Capture log;
  EXPECT_EQ(three.key(founder), ChatRoomState::Ready);
  EXPECT_EQ(lines_with(log, "chat: N-member room"), 0u) << joined_lines(log);
  EXPECT_EQ(three.rows_of(founder, edge::chat::kCommitDimension), 3u);
}

}  // namespace
}  // namespace fenra::server::routes::chat
