// The self room drive's decision and claim rule, the claims file it records a new room's claim
// in, and the outcome reported by the loop for a tick over a node's own directory.

#include "loops/self_room/drive_tick.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "fenra/edge/mls/readdress.hpp"
#include "fenra/edge/mls/state_store.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/mls/cohort_group.hpp"
#include "fenra/store/memory/directory/memory_directory.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/blob/sqlite_blob_storage.hpp"

namespace fenra::server::loops::self_room {
namespace {

using edge::mls::CommitClaim;
using A = SelfRoomDrivePlan::Kind;

TEST(SelfRoomClaims, OlderIsStrictlyEarlierThenByteWiseSmallerWithPrefixesFirst) {
  // A claim is written as key id, then time. The time decides first, so b at 1 is older than a at
  // 2, and the key id only breaks ties. Because the order is strict, two devices comparing the
  // same pair of different claims agree on which one gives way.
  EXPECT_TRUE(older_claim({"b", 1}, {"a", 2}));
  EXPECT_FALSE(older_claim({"a", 2}, {"b", 1}));
  EXPECT_TRUE(older_claim({"a", 5}, {"b", 5}));
  EXPECT_TRUE(older_claim({"ab", 5}, {"abc", 5}));
  EXPECT_FALSE(older_claim({"a", 5}, {"a", 5}));  // equal claims never abandon each other
  EXPECT_TRUE(older_claim({"Z", 5}, {"a", 5}));   // byte order, not case-folded
}

TEST(SelfRoomDecide, TakesTheFirstMatchingStep) {
  const std::vector<std::string> ab = {"a", "b"};
  // The reference claim of the held rooms below: a rival at 99 is older and one at 101 younger,
  // while at 100 the key id decides.
  const CommitClaim mine{"a", 100};
  struct Case {
    const char* name;
    std::string me;
    std::vector<std::string> roster;
    // None when this device holds no room. The view has the room's claim, its members in tree
    // order and, as an optional third value, whether anyone else has seen the room.
    std::optional<HeldView> held;
    std::optional<CommitClaim> rival;
    // Members reported as stale. The list may name this device, outsiders or devices not in the
    // tree, and decide() has to filter those out.
    std::vector<std::string> stale;
    SelfRoomDrivePlan want;
  };
  // Being outside the roster is checked before everything else. Without a room, a rival means
  // joining, even for a sole device; only then does the smallest id found one. With a room, giving
  // way to a rival comes before changes to the members, and removal comes before rejoining. A room
  // nobody has seen has nothing to lose, so it gives way even to the rival at 101, although its
  // own claim is from 100.
  const std::vector<Case> cases = {
      {"empty roster", "a", {}, std::nullopt, std::nullopt, {}, {A::NotInRoster}},
      {"not in roster", "c", ab, std::nullopt, std::nullopt, {}, {A::NotInRoster}},
      {"not in roster wins over a held room", "c", ab, HeldView{mine, {"c"}}, std::nullopt, {}, {A::NotInRoster}},
      {"one device", "a", {"a"}, std::nullopt, std::nullopt, {}, {A::SoleDevice}},
      {"the smallest founds", "a", ab, std::nullopt, std::nullopt, {}, {A::Create}},
      {"the others wait", "b", ab, std::nullopt, std::nullopt, {}, {A::PublishKeyPackage}},
      {"a rival makes even the smallest join", "a", ab, std::nullopt, CommitClaim{"b", 1}, {}, {A::PublishKeyPackage}},
      {"a sole device with a rival joins", "a", {"a"}, std::nullopt, CommitClaim{"x", 1}, {}, {A::PublishKeyPackage}},
      {"older rival", "a", ab, HeldView{mine, {"a", "b"}}, CommitClaim{"b", 99}, {},
       {A::Abandon, {}, CommitClaim{"b", 99}}},
      {"same moment, larger key id", "b", ab, HeldView{{"b", 100}, {"b"}}, CommitClaim{"a", 100}, {},
       {A::Abandon, {}, CommitClaim{"a", 100}}},
      {"younger rival is ignored", "a", ab, HeldView{mine, {"a", "b"}}, CommitClaim{"b", 101}, {}, {A::Idle}},
      {"identical claim is ignored", "a", ab, HeldView{mine, {"a", "b"}}, mine, {}, {A::Idle}},
      {"a room nobody has seen yields even to a younger rival", "a", ab, HeldView{mine, {"a"}, false},
       CommitClaim{"b", 101}, {}, {A::Abandon, {}, CommitClaim{"b", 101}}},
      {"a room nobody has seen is kept without a rival", "a", ab, HeldView{mine, {"a"}, false}, std::nullopt, {},
       {A::Add, {"b"}}},
      {"members no longer owned, in tree order", "a", ab, HeldView{mine, {"a", "z", "b", "y"}}, std::nullopt, {},
       {A::Remove, {"z", "y"}}},
      {"remove before rejoin", "a", ab, HeldView{mine, {"a", "b", "z"}}, std::nullopt, {"b"}, {A::Remove, {"z"}}},
      {"stale members rejoin, never me nor outsiders", "a", {"a", "b", "c"}, HeldView{mine, {"a", "b", "c"}},
       std::nullopt, {"c", "a", "q", "b"}, {A::Rejoin, {"c", "b"}}},
      {"stale but not in the tree is added instead", "a", {"a", "b", "c"}, HeldView{mine, {"a", "b"}}, std::nullopt,
       {"c"}, {A::Add, {"c"}}},
      {"missing members in roster order", "a", {"a", "b", "c"}, HeldView{mine, {"a"}}, std::nullopt, {},
       {A::Add, {"b", "c"}}},
      {"all in", "b", ab, HeldView{mine, {"b", "a"}}, std::nullopt, {}, {A::Idle}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The message prints the plan by name, as a failed comparison alone would not say which step
    // was chosen.
    EXPECT_EQ(decide(c.me, c.roster, c.held, c.rival, c.stale), c.want) << debug_text(decide(c.me, c.roster, c.held, c.rival, c.stale));
  }
}

TEST(SelfRoomDrivePlan, DebugTextIsTheStandardFormWithTheClaimTimeFirst) {
  struct Case {
    SelfRoomDrivePlan plan;
    std::string text;
  };
  // The claim is built with the key id first but printed with the time first. Device ids are
  // quoted and escaped, and an empty list still prints its brackets.
  const std::vector<Case> cases = {
      {{A::Create}, "Create"},
      {{A::PublishKeyPackage}, "PublishKeyPackage"},
      {{A::Add, {}}, "Add([])"},
      {{A::Add, {"b", "c"}}, "Add([\"b\", \"c\"])"},
      {{A::Remove, {"d"}}, "Remove([\"d\"])"},
      {{A::Rejoin, {"e\"f"}}, "Rejoin([\"e\\\"f\"])"},
      {{A::Abandon, {}, CommitClaim{"b", 7}},
       "Abandon { in_favour_of: CommitClaim { at_ms: 7, committer_key_id: \"b\" } }"},
      {{A::Idle}, "Idle"},
      {{A::NotInRoster}, "NotInRoster"},
      {{A::SoleDevice}, "SoleDevice"},
  };
  for (const Case& c : cases) EXPECT_EQ(debug_text(c.plan), c.text);
  // The multi-line form indents each nested level by four more spaces and ends each item with a
  // comma. The negative time shows that the value is signed.
  EXPECT_EQ(debug_text(SelfRoomDrivePlan{A::Abandon, {}, CommitClaim{"b", -7}}, true),
            "Abandon {\n"
            "    in_favour_of: CommitClaim {\n"
            "        at_ms: -7,\n"
            "        committer_key_id: \"b\",\n"
            "    },\n"
            "}");
  EXPECT_EQ(debug_text(SelfRoomDrivePlan{A::Add, {"b", "c"}}, true), "Add(\n    [\n        \"b\",\n        \"c\",\n    ],\n)");
}

TEST(SelfRoomClaims, RecordingKeepsTheOtherRoomsClaimsAndReadsBack) {
  // The process id in the path keeps runs at the same time apart, and the removal below clears
  // what an earlier run with the same id may have left.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("self_room_claims_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string node = "node-claims-" + std::to_string(::getpid());
  // Without a registered store there is no claims file to write.
  EXPECT_THROW(record_room_claim(node, "self:o", {"a", 1}), std::runtime_error);

  {
    // Puts another room's claim in the file before the store is opened, so the later checks can
    // tell an update from an overwrite of the whole file.
    std::ofstream(dir / "mls-claims.json") << R"({"chat:room":{"committer_key_id":"x","at_ms":5}})";
  }
  auto backend = store::sqlite::open((dir / "blobs.db").string(), false);
  const store::sqlite::SqliteBlobStorage blobs(backend);
  // Opening the store registers it under the node id, and the claims file is then found in the
  // same directory as the state file. Before this, recording threw for lack of a registered store.
  ASSERT_EQ(edge::mls::open_mls_state_store(blobs, node, node, (dir / "mls-state.sqlite").string()).kind,
            edge::mls::MlsStatePosture::Kind::Durable);
  record_room_claim(node, self_room_id("owner-1"), {"node-a", 1234});
  EXPECT_EQ(self_room_id("owner-1"), "self:owner-1");
  EXPECT_EQ(edge::mls::claim_for_room(node, "self:owner-1"), (CommitClaim{"node-a", 1234}));
  EXPECT_EQ(edge::mls::claim_for_room(node, "chat:room"), (CommitClaim{"x", 5}));  // kept
  // The second claim wins because it was written last, not because 99 is earlier than 1234:
  // recording compares nothing.
  record_room_claim(node, "self:owner-1", {"node-a", 99});  // replaced, whole
  EXPECT_EQ(edge::mls::claim_for_room(node, "self:owner-1"), (CommitClaim{"node-a", 99}));
  // No temporary file may remain next to the claims file after a write.
  EXPECT_FALSE(std::filesystem::exists(dir / "mls-claims.json.tmp"));
  // Dropping a room's claim keeps the others; dropping one never recorded changes nothing.
  drop_room_claim(node, "self:owner-1");
  // This room has no entry, so the call must leave the file's other claims alone and must not
  // throw.
  drop_room_claim(node, "self:never");
  EXPECT_FALSE(edge::mls::claim_for_room(node, "self:owner-1"));
  EXPECT_EQ(edge::mls::claim_for_room(node, "chat:room"), (CommitClaim{"x", 5}));

  // An unreadable file reads as no claims and is replaced by one that holds the new claim.
  { std::ofstream(dir / "mls-claims.json") << "{torn"; }
  record_room_claim(node, "self:owner-1", {"node-a", 7});
  EXPECT_EQ(edge::mls::claim_for_room(node, "self:owner-1"), (CommitClaim{"node-a", 7}));

  // The store is let go before its directory is deleted.
  edge::mls::release_mls_state({node});
  std::filesystem::remove_all(dir);
}

TEST(SelfRoomDriveOutcome, FailsWithTheStepThatCouldNotResolve) {
  SelfRoomDrive drive;
  std::atomic<bool> abandoned{false};
  // The drive is built with defaults and so has no directory. The tick reports this as a Failed
  // outcome rather than throwing, and the text names the step first and then the cause.
  const SelfRoomDriveOutcome no_directory = self_room_drive_tick(drive, abandoned);
  EXPECT_EQ(no_directory.kind, SelfRoomDriveOutcome::Kind::Failed);
  EXPECT_EQ(no_directory.text, "resolve this node's owner: this node has no directory");
}

TEST(SelfRoomDriveOutcome, TheOccurrenceStepLogsWhatItDidAndNeverStopsTheTick) {
  using Answer = std::variant<node::ProvisionedOccurrence, std::string>;
  namespace occurrence = records::content_occurrence_outcome;
  // The two messages are used as beginnings only: the comparison cuts each logged message to this
  // length.
  const std::string made = "self room: this node is now a content-KEM occurrence of its owner";
  const std::string refused = "self room: could not provision this node as a content-KEM occurrence of its owner";
  const struct {
    const char* name;
    std::optional<Answer> answer;  // none: the node has no read-capable backend
    std::string message;
    std::vector<std::string> fields;
  } cases[] = {
      {"created", Answer(node::ProvisionedOccurrence{"node-1", occurrence::Created{}}), made,
       {"owner=owner-1", "occurrence=node-1", "how=Created"}},
      {"re-classed", Answer(node::ProvisionedOccurrence{"node-1", occurrence::Reclassed{"server", "laptop"}}), made,
       {"owner=owner-1", "occurrence=node-1", R"(how=Reclassed { from: "server", to: "laptop" })"}},
      {"current", Answer(node::ProvisionedOccurrence{"node-1", occurrence::AlreadyCurrent{}}), "", {}},
      {"failed", Answer(std::string("list occurrences for owner-1: down")), refused,
       {"owner=owner-1", "error=list occurrences for owner-1: down"}},
      {"no read-capable backend", std::nullopt, refused, {"owner=owner-1", "error=" + std::string(node::kNoReadBackend)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SelfRoomDrive drive;
    // The answer is copied into the function, so it does not depend on the table. Leaving the
    // function unset stands for the node without a read-capable backend.
    if (c.answer) drive.provision_occurrence = [answer = *c.answer](const std::string&) { return answer; };
    base::log::Capture capture;
    // Returns nothing, so a refusal shows up in the log alone and the caller carries on.
    provision_self_occurrence(drive, "owner-1");
    std::vector<std::string> messages;
    for (const auto& event : capture.events()) {
      // For the case that expects silence the length is 0, so any event would still add an empty
      // string and fail the comparison with an empty list.
      messages.push_back(event.message.substr(0, c.message.size()));
      std::vector<std::string> fields;
      for (const auto& field : event.fields) fields.push_back(field.name + "=" + field.value.value_or(""));
      // The fields are compared in full and in order, so an extra field fails too.
      EXPECT_EQ(fields, c.fields);
    }
    EXPECT_EQ(messages, c.message.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.message});
  }
}

// A node with a durable MLS store (and so a claims file) and an empty directory: what one tick
// does once the node, its owner and the owner's nodes are known.
class OwnedRoom : public ::testing::Test {
 protected:
  // The directory carries the process id and the test's name, and the node id is taken from it.
  // Stores are registered by node id, so this keeps the tests from meeting each other's state.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("self_room_tick_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    node_ = "node-" + dir_.filename().string();
    backend_ = store::sqlite::open((dir_ / "blobs.db").string(), false);
    blobs_ = std::make_unique<store::sqlite::SqliteBlobStorage>(backend_);
    // Also does the first opening: releasing a node that has no store yet is harmless here.
    reopen();
    directory_ = store::memory::MemoryDirectory::create(std::make_shared<store::memory::MemoryBackend>());
  }
  void TearDown() override {
    // Released first, so the registered store is gone before its files are.
    edge::mls::release_mls_state({node_});
    std::filesystem::remove_all(dir_);
  }
  // A restart: the store registered anew from its file.
  void reopen() {
    // Without the release, the registered store could answer from memory and the restart would
    // prove nothing about the file.
    edge::mls::release_mls_state({node_});
    ASSERT_EQ(edge::mls::open_mls_state_store(*blobs_, node_, node_, (dir_ / "mls-state.sqlite").string()).kind,
              edge::mls::MlsStatePosture::Kind::Durable);
  }
  // A new drive holds no room, so its first tick has to found one or load it from the store. The
  // gate function points back to the fixture, so the drive must not outlive the test.
  std::unique_ptr<SelfRoomDrive> drive() {
    auto d = std::make_unique<SelfRoomDrive>();
    d->directory = directory_;
    d->mls_node_id = node_;
    d->membership_claim = [this](const std::string& owner, const std::string& me) {
      // Each question is noted before it is answered. The answer is read at the time of the call,
      // so a test can change claim_ between two ticks of the same drive.
      claims_asked_.push_back(owner + "/" + me);
      return claim_;
    };
    return d;
  }
  // Enters below the lookup of the node, its owner and the roster, which the test passes in
  // instead. The owner is fixed, so the room is self:owner throughout.
  SelfRoomDriveOutcome tick(SelfRoomDrive& d, const std::string& me, std::vector<std::string> roster) {
    return drive_owned_room(d, me, "owner", std::move(roster), abandoned_);
  }

  std::filesystem::path dir_;
  std::string node_;
  // Declared before blobs_, which is built on it, so that it is destroyed after it.
  std::shared_ptr<store::sqlite::SqliteBackend> backend_;
  std::unique_ptr<store::sqlite::SqliteBlobStorage> blobs_;
  std::shared_ptr<const federation::FederationDirectory> directory_;
  // Stays false in these tests, so no tick is cut short.
  std::atomic<bool> abandoned_{false};
  // The membership gate's scripted answer, and who asked it.
  loops::session_claims::ClaimHandling claim_{loops::session_claims::ClaimHandling::Kind::Here, {}};
  std::vector<std::string> claims_asked_;
};

TEST_F(OwnedRoom, TheSmallestOfSeveralDevicesFoundsTheRoomAndASoleDeviceNever) {
  auto d = drive();
  EXPECT_EQ(tick(*d, "a", {"a"}).kind, SelfRoomDriveOutcome::Kind::SoleDevice);
  EXPECT_EQ(tick(*d, "c", {"a", "b"}).kind, SelfRoomDriveOutcome::Kind::NotInRoster);
  // Neither a sole device nor one outside the roster may leave a room in the store.
  EXPECT_TRUE(edge::mls::room_index(edge::mls::mls_state_store_for_node(node_)).empty());

  base::log::Capture capture;
  // The roster is unsorted and names b twice, and a is still recognised as the smallest. The room
  // starts with its founder alone, hence 1 member; the others are left to later ticks.
  const SelfRoomDriveOutcome created = tick(*d, "a", {"b", "a", "b"});
  EXPECT_EQ(created, (SelfRoomDriveOutcome{SelfRoomDriveOutcome::Kind::Created, 1, std::nullopt}));
  const std::optional<CommitClaim> claim = edge::mls::claim_for_room(node_, "self:owner");
  ASSERT_TRUE(claim);
  EXPECT_EQ(claim->committer_key_id, "a");
  // The room is already in the durable store when the tick returns, which is what a restart relies
  // on.
  EXPECT_EQ(edge::mls::room_index(edge::mls::mls_state_store_for_node(node_)),
            std::vector<std::string>{"self:owner"});
  ASSERT_TRUE(d->held);
  // The claim in memory and the one in the file must be equal, or the device would judge rivals
  // differently after a restart.
  EXPECT_EQ(d->held->claim, *claim);
  bool logged = false;
  for (const auto& event : capture.events()) logged = logged || event.message.starts_with("self room CREATED");
  EXPECT_TRUE(logged);

  // Held with b missing: the next step adds b, which only the device the person's session
  // claim names may commit; a drive with no gate has nobody acting.
  d->membership_claim = nullptr;
  // The result has no handler name, because without a gate nobody is known to hold the claim.
  EXPECT_EQ(tick(*d, "a", {"a", "b"}), (SelfRoomDriveOutcome{SelfRoomDriveOutcome::Kind::NotHandledHere, 0, std::nullopt}));
  // The owner's only node again: the room holds the whole roster.
  EXPECT_EQ(tick(*d, "a", {"a"}).kind, SelfRoomDriveOutcome::Kind::Idle);
}

TEST_F(OwnedRoom, MembershipChangesWaitForTheSessionClaim) {
  auto d = drive();
  // Founding leaves b missing from the room, which is the pending change the rest of the test
  // works with.
  ASSERT_EQ(tick(*d, "a", {"a", "b"}).kind, SelfRoomDriveOutcome::Kind::Created);
  EXPECT_TRUE(claims_asked_.empty());  // founding the room is no membership commit
  using CK = loops::session_claims::ClaimHandling::Kind;
  // If another device holds the claim, the outcome names it; if nobody does, the kind is the same
  // but the name is absent.
  const struct {
    loops::session_claims::ClaimHandling claim;
    SelfRoomDriveOutcome::Kind kind;
    std::optional<std::string> text;
  } cases[] = {
      {{CK::Elsewhere, "b"}, SelfRoomDriveOutcome::Kind::NotHandledHere, "b"},
      {{CK::Unclaimed, {}}, SelfRoomDriveOutcome::Kind::NotHandledHere, std::nullopt},
  };
  for (const auto& c : cases) {
    claim_ = c.claim;
    // Cleared on each round, so the check below also proves that the gate was asked exactly once.
    claims_asked_.clear();
    // A change that is not committed leaves the room as it was, so the second round decides the
    // same Add again.
    const SelfRoomDriveOutcome add = tick(*d, "a", {"a", "b"});  // decides Add([b])
    EXPECT_EQ(add.kind, c.kind);
    EXPECT_EQ(add.text, c.text);
    EXPECT_EQ(claims_asked_, std::vector<std::string>{"owner/a"});
  }
  // The owner's only node again: Idle asks no claim.
  claims_asked_.clear();
  // With a alone in the roster and in the room there is nothing to commit, so the gate is not
  // consulted.
  EXPECT_EQ(tick(*d, "a", {"a"}).kind, SelfRoomDriveOutcome::Kind::Idle);
  EXPECT_TRUE(claims_asked_.empty());
  // A drive without a gate commits nothing: nobody holds the claim.
  d->membership_claim = nullptr;
  EXPECT_EQ(tick(*d, "a", {"a", "b"}), (SelfRoomDriveOutcome{SelfRoomDriveOutcome::Kind::NotHandledHere, 0, std::nullopt}));
}

TEST_F(OwnedRoom, ARestartReloadsTheRoomWithItsRecordedOrInferredClaim) {
  {
    // The inner scope destroys the drive, and with it the room held in memory, before the restart.
    auto d = drive();
    ASSERT_EQ(tick(*d, "a", {"a", "b"}).kind, SelfRoomDriveOutcome::Kind::Created);
  }
  // Read before the restart, so it can serve as the reference for both reloads below.
  const std::optional<CommitClaim> recorded = edge::mls::claim_for_room(node_, "self:owner");
  ASSERT_TRUE(recorded);
  reopen();
  {
    base::log::Capture capture;
    auto d = drive();
    // Idle proves the reload: with this roster a drive that found no room would have answered
    // SoleDevice.
    EXPECT_EQ(tick(*d, "a", {"a"}).kind, SelfRoomDriveOutcome::Kind::Idle);
    ASSERT_TRUE(d->held);
    EXPECT_EQ(d->held->claim, *recorded);
    // The member list comes from the reloaded group itself, not from the claims file.
    EXPECT_EQ(d->held->group->cohort_group_members(), std::vector<std::string>{"a"});
    std::vector<std::string> reloaded;
    for (const auto& event : capture.events()) {
      if (event.message == "self room RELOADED from the durable MLS store") {
        for (const auto& field : event.fields) reloaded.push_back(field.name + "=" + field.value.value_or(""));
      }
    }
    // Fields from all matching events are gathered, so a second reload message would add two more
    // entries and fail here.
    EXPECT_EQ(reloaded, (std::vector<std::string>{"room=self:owner", "members=1"}));
  }
  // Without the claims file the claim is the earliest-joined member at its join time.
  std::filesystem::remove(dir_ / "mls-claims.json");
  reopen();
  // A further new drive, since the one above still held the recorded claim in memory.
  auto d = drive();
  EXPECT_EQ(tick(*d, "a", {"a"}).kind, SelfRoomDriveOutcome::Kind::Idle);
  ASSERT_TRUE(d->held);
  EXPECT_EQ(d->held->claim.committer_key_id, "a");
  // The join time and the recorded claim time need not be the same instant, so the inferred claim
  // may differ from it by up to five seconds.
  EXPECT_LE(std::abs(d->held->claim.at_ms - recorded->at_ms), 5'000);
}

}  // namespace
}  // namespace fenra::server::loops::self_room
