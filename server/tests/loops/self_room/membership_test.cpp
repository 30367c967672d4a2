// The self room's membership steps over one person's devices in one process: their rows meet in
// one directory (the store every device reads, as replication makes it) while each device keeps
// its own durable MLS store and claims file. A founder adds the devices that published a
// KeyPackage, each joins from its Welcome, a device no longer owned is removed; and the
// refusals: a row the local door will not take rolls an add back or drops the room, a device
// that cannot wield the person's identity publishes nothing, a Welcome that cannot be joined
// from earns a fresh KeyPackage.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <unistd.h>

#include "fenra/base/log.hpp"
#include "fenra/edge/chat/chat_rows.hpp"
#include "fenra/edge/files/file_row.hpp"
#include "fenra/edge/mls/cohort_group.hpp"
#include "fenra/edge/mls/readdress.hpp"
#include "fenra/edge/mls/state_store.hpp"
#include "fenra/edge/rooms/scope_lifecycle.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/engine/self_registration.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/key_id.hpp"
#include "fenra/records/local_signer.hpp"
#include "fenra/store/memory/backend.hpp"
#include "fenra/store/memory/directory/memory_directory.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/blob/sqlite_blob_storage.hpp"
#include "loops/self_room/join.hpp"
#include "loops/self_room/membership.hpp"
#include "loops/session_claims/claims_pass.hpp"
#include "server/tests/loops/session_claims/claims_doubles.hpp"
#include "server/tests/registered_key.hpp"
#include "test_signers.hpp"

namespace fenra::server::loops::self_room {
namespace {

namespace mls = edge::mls;
using K = SelfRoomDriveOutcome::Kind;
using Directory = std::shared_ptr<const federation::FederationDirectory>;

constexpr std::string_view kKeyed =
    "the self room is keyed to the person who owns these devices, and this node cannot wield that identity: ";

using test::register_key;

// One device of the person: its identity, its own durable MLS store (so its claims file) and
// its drive, which a restart replaces while the store stays.
struct Device {
  engine::test::Identity id;
  std::string key_id;
  std::filesystem::path dir;
  std::unique_ptr<SelfRoomDrive> drive;
};

class SelfRoomDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = std::filesystem::temp_directory_path() /
            ("self_room_devices_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(base_);
    directory_ = store::memory::MemoryDirectory::create(std::make_shared<store::memory::MemoryBackend>());
    person_ = engine::test::make_identity("self-room-person", 91);
    owner_ = register_key(directory_, person_, "user");
    // Three devices, ordered by key id: devices_[0] founds the room.
    for (std::uint8_t seed : {101, 112, 123}) {
      Device device;
      device.id = engine::test::make_identity("self-room-device" + std::to_string(seed), seed);
      device.key_id = engine::derive_key_id(*device.id.local);
      devices_.push_back(std::move(device));
    }
    std::sort(devices_.begin(), devices_.end(), [](const Device& a, const Device& b) { return a.key_id < b.key_id; });
    for (Device& device : devices_) {
      device.dir = base_ / ("device" + std::to_string(blobs_.size()));
      std::filesystem::create_directories(device.dir);
      blobs_.push_back(std::make_unique<store::sqlite::SqliteBlobStorage>(
          store::sqlite::open((device.dir / "blobs.db").string(), false)));
      restart(device);
    }
  }
  void TearDown() override {
    std::vector<std::string> ids;
    for (const Device& device : devices_) ids.push_back(device.key_id);
    mls::release_mls_state(ids);
    std::filesystem::remove_all(base_);
  }

  Device& a() { return devices_[0]; }
  Device& b() { return devices_[1]; }
  Device& c() { return devices_[2]; }
  std::vector<std::string> roster(std::initializer_list<int> which) {
    std::vector<std::string> out;
    for (int i : which) out.push_back(devices_[static_cast<std::size_t>(i)].key_id);
    return out;
  }

  // A device's key record in the directory, without which the local door refuses its rows.
  void enrol(const Device& device) { ASSERT_EQ(register_key(directory_, device.id, "node"), device.key_id); }

  // A fresh drive over the device's store as it stands on disk: a restart of the node.
  void restart(Device& device) {
    const std::size_t index = static_cast<std::size_t>(&device - devices_.data());
    mls::release_mls_state({device.key_id});
    ASSERT_EQ(mls::open_mls_state_store(*blobs_[index], device.key_id, device.key_id,
                                        (device.dir / "mls-state.sqlite").string())
                  .kind,
              mls::MlsStatePosture::Kind::Durable);
    device.drive = std::make_unique<SelfRoomDrive>();
    SelfRoomDrive& d = *device.drive;
    d.directory = directory_;
    d.mls_node_id = device.key_id;
    d.actor.node.directory = directory_;
    d.actor.node.local_signer = device.id.local;
    d.actor.node.classical_signer = device.id.classical;
    const std::shared_ptr<const records::LocalSigner> person = person_.local;
    d.owner_signer = [person](const std::string&) { return person; };
    d.membership_claim = [](const std::string&, const std::string&) {
      return loops::session_claims::ClaimHandling{loops::session_claims::ClaimHandling::Kind::Here, {}};
    };
  }

  SelfRoomDriveOutcome tick(Device& device, std::vector<std::string> roster) {
    return drive_owned_room(*device.drive, device.key_id, owner_, std::move(roster), abandoned_);
  }

  std::string room_key() const { return owner_; }
  std::string room() const { return self_room_id(owner_); }

  // The device's live rows of `dimension` in the self room, oldest first.
  std::vector<records::Attestation> rows_of(const Device& device, std::string_view dimension) const {
    std::vector<records::Attestation> out;
    for (auto& row : edge::chat::list_live_chat_rows(*directory_, {device.key_id}, room_key())) {
      const auto* d = row.attestation_envelope.as_object().find("dimension");
      if (d != nullptr && d->as_string() == dimension) out.push_back(row);
    }
    return out;
  }
  static std::uint64_t epoch_of(const records::Attestation& row) {
    return std::stoull(row.attestation_envelope.as_object().find("mls_epoch")->as_number().text);
  }
  std::vector<std::string> tree(const Device& device) const {
    std::vector<std::string> members = device.drive->held->group->cohort_group_members();
    std::sort(members.begin(), members.end());
    return members;
  }

  std::filesystem::path base_;
  Directory directory_;
  engine::test::Identity person_;
  std::string owner_;
  std::vector<Device> devices_;
  std::vector<std::unique_ptr<store::sqlite::SqliteBlobStorage>> blobs_;
  std::atomic<bool> abandoned_{false};
};

bool logged(const base::log::Capture& capture, std::string_view start) {
  for (const auto& event : capture.events()) {
    if (event.message.starts_with(start)) return true;
  }
  return false;
}

TEST_F(SelfRoomDevices, TheFounderAddsEveryPublishedDeviceAndEachJoinsFromItsWelcome) {
  for (Device& device : devices_) enrol(device);
  const std::vector<std::string> all = roster({0, 1, 2});
  ASSERT_EQ(tick(a(), all), (SelfRoomDriveOutcome{K::Created, 1, std::nullopt}));
  // Nothing published yet: the founder's add finds no KeyPackage and skips both quietly.
  {
    base::log::Capture capture;
    EXPECT_EQ(tick(a(), all), (SelfRoomDriveOutcome{K::Added, 0, std::nullopt}));
    EXPECT_FALSE(logged(capture, "self room: this node HOLDS"));
  }

  for (Device* joiner : {&b(), &c()}) {
    EXPECT_EQ(tick(*joiner, all).kind, K::PublishedKeyPackage);
    // Another tick before the Welcome, also after a restart, publishes nothing new.
    EXPECT_EQ(tick(*joiner, all).kind, K::PublishedKeyPackage);
    restart(*joiner);
    EXPECT_EQ(tick(*joiner, all).kind, K::PublishedKeyPackage);
    EXPECT_EQ(rows_of(*joiner, edge::chat::kKeyPackageDimension).size(), 1u);
    EXPECT_TRUE(mls::load_pending_join(mls::mls_state_store_for_node(joiner->key_id), room()));
  }

  {
    base::log::Capture capture;
    EXPECT_EQ(tick(a(), all), (SelfRoomDriveOutcome{K::Added, 2, std::nullopt}));
    EXPECT_TRUE(logged(capture, "self room: device ADDED"));
  }
  const auto welcomes = rows_of(a(), edge::chat::kWelcomeDimension);
  const auto commits = rows_of(a(), edge::chat::kCommitDimension);
  ASSERT_EQ(welcomes.size(), 2u);
  ASSERT_EQ(commits.size(), 2u);
  EXPECT_EQ(epoch_of(welcomes[0]), 1u);
  EXPECT_EQ(epoch_of(welcomes[1]), 2u);
  EXPECT_EQ(welcomes[0].attestation_envelope.as_object().find("mls_for_key_id")->as_string(), b().key_id);
  EXPECT_EQ(tree(a()), all);
  EXPECT_EQ(tick(a(), all).kind, K::Idle);

  // C's Welcome is at the room's current epoch: it joins with all three members, under the
  // founder's oldest commit as the room's claim, and its stash is spent.
  EXPECT_EQ(tick(c(), all), (SelfRoomDriveOutcome{K::Joined, 3, std::nullopt}));
  EXPECT_EQ(tree(c()), all);
  EXPECT_EQ(c().drive->held->claim, oldest_commit_claim(*directory_, a().key_id, room_key()));
  EXPECT_EQ(mls::claim_for_room(c().key_id, room()), c().drive->held->claim);
  EXPECT_FALSE(mls::load_pending_join(mls::mls_state_store_for_node(c().key_id), room()));
  EXPECT_FALSE(c().drive->pending);
  EXPECT_EQ(c().drive->held->group->current_epoch(), a().drive->held->group->current_epoch());
  EXPECT_EQ(c().drive->held->group->export_secret_32("probe"), a().drive->held->group->export_secret_32("probe"));
  EXPECT_EQ(tick(c(), all).kind, K::Idle);
  // B joins too, at the epoch of its own Welcome.
  const SelfRoomDriveOutcome joined_b = tick(b(), all);
  EXPECT_EQ(joined_b.kind, K::Joined);
  EXPECT_GE(joined_b.count, 2u);
}

// What a device listens on, as its mesh transport would.
class ListeningRegistry final : public edge::ScopedDestinationRegistry {
 public:
  std::set<edge::DestinationHash> listening;
  std::optional<std::string> register_scoped_destination(const edge::DestinationHash& address,
                                                         const records::CohortScope&) override {
    listening.insert(address);
    return std::nullopt;
  }
  std::optional<std::string> retire_scoped_destination(const edge::DestinationHash& address,
                                                       const records::CohortScope&) override {
    listening.erase(address);
    return std::nullopt;
  }
};

// On armed nodes each device keeps the room in its scope address table as the room changes: the
// founder installs it when it creates it and advances it with its add, the joiner installs it
// when it joins, a quiet tick refreshes it; each device then finds the other's address in the
// self group, the one that device listens on.
TEST_F(SelfRoomDevices, ArmedDevicesAddressTheRoomAsItChanges) {
  enrol(a());
  enrol(c());
  const auto arm = [](Device& device) {
    auto registry = std::make_shared<ListeningRegistry>();
    device.drive->scope_lifecycle = std::make_shared<edge::ScopeLifecycle>(
        device.key_id, std::chrono::seconds(300),
        std::make_shared<edge::ScopeAddressTable>(edge::scope_privacy_deriver()), registry);
    return registry;
  };
  const auto listens_a = arm(a());
  const auto listens_c = arm(c());
  const auto verbs = [](const base::log::Capture& capture) {
    std::vector<std::string> out;
    for (const auto& event : capture.events()) {
      if (!event.message.starts_with("self room addresses in the scope-address table")) continue;
      for (const auto& field : event.fields)
        if (field.name == "verb") out.push_back(field.value.value_or(""));
    }
    return out;
  };
  const std::vector<std::string> both = roster({0, 2});
  const struct {
    Device* device;
    K kind;
    std::vector<std::string> verbs;
  } steps[] = {
      {&a(), K::Created, {"install"}},
      {&c(), K::PublishedKeyPackage, {}},
      {&a(), K::Added, {"advance"}},
      {&c(), K::Joined, {"install"}},
      {&a(), K::Idle, {"refresh"}},
      {&c(), K::Idle, {"refresh"}},
  };
  for (const auto& step : steps) {
    base::log::Capture capture;
    EXPECT_EQ(tick(*step.device, both).kind, step.kind);
    EXPECT_EQ(verbs(capture), step.verbs);
  }
  const records::CohortScope self = records::CohortScope::self_only();
  const std::uint64_t epoch = a().drive->held->group->current_epoch();
  ASSERT_EQ(c().drive->held->group->current_epoch(), epoch);
  for (auto [reader, holder, listening] : {std::tuple{&a(), &c(), listens_c}, std::tuple{&c(), &a(), listens_a}}) {
    const auto address =
        reader->drive->scope_lifecycle->table()->member_destination_at(self, owner_, epoch, holder->key_id);
    ASSERT_TRUE(address);
    EXPECT_TRUE(listening->listening.contains(*address)) << "the address the holder listens on";
  }
}

TEST_F(SelfRoomDevices, ACommitReProposedAfterALostContestIsPlacedAndTheOthersFollowIt) {
  enrol(a());
  enrol(b());
  const std::vector<std::string> both = roster({0, 1});
  ASSERT_EQ(tick(a(), both).kind, K::Created);
  ASSERT_EQ(tick(b(), both).kind, K::PublishedKeyPackage);
  ASSERT_EQ(tick(a(), both).kind, K::Added);
  ASSERT_EQ(tick(b(), both).kind, K::Joined);
  ASSERT_EQ(tick(a(), both).kind, K::Idle);
  ASSERT_EQ(tick(b(), both).kind, K::Idle);
  mls::CohortGroup& group_a = *a().drive->held->group;
  mls::CohortGroup& group_b = *b().drive->held->group;
  const std::uint64_t fork = group_a.current_epoch();
  ASSERT_EQ(group_b.current_epoch(), fork);

  // Both devices commit on the same epoch; A's claim is the earlier one and A's row is placed.
  const mls::CohortCommit b_turn = group_b.rotate();
  const mls::CohortCommit a_turn = group_a.rotate();
  mls::CommitClaim earlier = a_turn.claim;
  earlier.at_ms = b_turn.claim.at_ms - 1;
  const edge::files::ScopeKey scope = edge::files::ScopeKey::self(owner_);
  ASSERT_EQ(place_self_room_row(*a().drive,
                                edge::chat::author_commit_row(*a().id.local, scope, a().key_id, a_turn.commit,
                                                              a_turn.epoch, earlier),
                                owner_),
            std::nullopt);
  const std::size_t b_commits = rows_of(b(), edge::chat::kCommitDimension).size();

  // B loses the contest on its next tick: it rolls back, applies A's Commit and re-proposes its
  // rotation, and places that re-proposal as a Commit row of its own.
  tick(b(), both);
  EXPECT_EQ(group_b.current_epoch(), fork + 2);
  const auto placed = rows_of(b(), edge::chat::kCommitDimension);
  ASSERT_EQ(placed.size(), b_commits + 1);
  EXPECT_EQ(epoch_of(placed.back()), fork + 2);

  // A reads it and follows: both devices are at the same epoch with the same secrets.
  tick(a(), both);
  EXPECT_EQ(group_a.current_epoch(), fork + 2);
  EXPECT_EQ(group_a.export_secret_32("probe"), group_b.export_secret_32("probe"));
}

TEST_F(SelfRoomDevices, ADeviceWithoutAKeyPackageForTheRoomIsSkippedAndWarnedOfWhenItHasOthers) {
  enrol(a());
  enrol(b());
  ASSERT_EQ(tick(a(), roster({0, 1, 2})).kind, K::Created);
  // B's only KeyPackage, crossed into the mesh, names another person's room; C has none at all.
  const edge::files::ScopeKey other_room = edge::files::ScopeKey::self("someone-else");
  const records::Attestation elsewhere = edge::chat::author_key_package_row(
      *b().id.local, other_room, mls::mint_cohort_key_material(b().key_id).key_package, base::Instant::now(),
      b().key_id);
  ASSERT_TRUE(std::holds_alternative<std::string>(routes::chat::put_chat_row(elsewhere, other_room, b().drive->actor)));

  base::log::Capture capture;
  EXPECT_EQ(tick(a(), roster({0, 1, 2})), (SelfRoomDriveOutcome{K::Added, 0, std::nullopt}));
  std::vector<std::string> warned;
  for (const auto& event : capture.events()) {
    if (!event.message.starts_with("self room: this node HOLDS federation-tier KeyPackage rows")) continue;
    for (const auto& field : event.fields) {
      if (field.name == "node") warned.push_back(field.value.value_or(""));
      if (field.name == "rows") {
        EXPECT_TRUE(field.value.value_or("").starts_with(elsewhere.attestation_id + " tier=")) << *field.value;
        EXPECT_NE(field.value->find(" room=someone-else "), std::string::npos) << *field.value;
      }
    }
  }
  EXPECT_EQ(warned, std::vector<std::string>{b().key_id});
  EXPECT_EQ(tree(a()), roster({0}));
}

TEST_F(SelfRoomDevices, AWelcomeTheDoorRefusesRollsTheAddBackAndTheNextTickRetries) {
  enrol(b());  // the founder's own key is not in the directory yet: its rows are refused
  const std::vector<std::string> ab = roster({0, 1});
  ASSERT_EQ(tick(a(), ab).kind, K::Created);
  ASSERT_EQ(tick(b(), ab).kind, K::PublishedKeyPackage);
  {
    base::log::Capture capture;
    const SelfRoomDriveOutcome refused = tick(a(), ab);
    EXPECT_EQ(refused.kind, K::Failed);
    EXPECT_TRUE(refused.text && refused.text->starts_with("put chat-")) << refused.text.value_or("");
    EXPECT_TRUE(logged(capture, "self room: placing the add's rows failed"));
  }
  EXPECT_EQ(tree(a()), roster({0}));
  EXPECT_TRUE(rows_of(a(), edge::chat::kWelcomeDimension).empty());

  enrol(a());
  EXPECT_EQ(tick(a(), ab), (SelfRoomDriveOutcome{K::Added, 1, std::nullopt}));
  EXPECT_EQ(tree(a()), ab);
  EXPECT_EQ(tick(b(), ab), (SelfRoomDriveOutcome{K::Joined, 2, std::nullopt}));
}

TEST_F(SelfRoomDevices, ADeviceNoLongerOwnedIsRemovedByACommitTheOthersFollow) {
  enrol(a());
  ASSERT_EQ(tick(a(), roster({0})).kind, K::SoleDevice);
  ASSERT_EQ(tick(a(), roster({0, 1, 2})).kind, K::Created);
  // B and C sit in the tree (as an earlier add left them); the person now owns A alone.
  for (Device* other : {&b(), &c()}) {
    a().drive->held->group->add_member(other->key_id, mls::mint_cohort_key_material(other->key_id).key_package);
  }
  const std::uint64_t before = a().drive->held->group->current_epoch();
  EXPECT_EQ(tick(a(), roster({0})), (SelfRoomDriveOutcome{K::Removed, 2, std::nullopt}));
  EXPECT_EQ(tree(a()), roster({0}));
  const auto commits = rows_of(a(), edge::chat::kCommitDimension);
  ASSERT_EQ(commits.size(), 2u);
  EXPECT_EQ(epoch_of(commits[0]), before + 1);
  EXPECT_EQ(epoch_of(commits[1]), before + 2);
  EXPECT_EQ(tick(a(), roster({0})).kind, K::Idle);
}

TEST_F(SelfRoomDevices, ARemovalCommitTheDoorRefusesDropsTheWholeRoom) {
  ASSERT_EQ(tick(a(), roster({0, 1})).kind, K::Created);  // A's key unregistered: its rows are refused
  a().drive->held->group->add_member(b().key_id, mls::mint_cohort_key_material(b().key_id).key_package);
  ASSERT_TRUE(mls::claim_for_room(a().key_id, room()));

  base::log::Capture capture;
  const SelfRoomDriveOutcome dropped = tick(a(), roster({0}));
  EXPECT_EQ(dropped.kind, K::Failed);
  EXPECT_TRUE(dropped.text && dropped.text->starts_with("put chat-")) << dropped.text.value_or("");
  EXPECT_TRUE(logged(capture, "self room: the removal Commit could not be placed"));
  EXPECT_FALSE(a().drive->held);
  EXPECT_TRUE(mls::room_index(mls::mls_state_store_for_node(a().key_id)).empty());
  EXPECT_FALSE(mls::claim_for_room(a().key_id, room()));
  // The next tick starts from nothing: the sole device again.
  EXPECT_EQ(tick(a(), roster({0})).kind, K::SoleDevice);
}

TEST_F(SelfRoomDevices, ANodeThatCannotWieldThePersonsIdentityChangesNothing) {
  for (Device& device : devices_) enrol(device);
  const std::vector<std::string> ab = roster({0, 1});
  for (Device* device : {&a(), &b()}) {
    device->drive->owner_signer = [](const std::string&) -> std::shared_ptr<const records::LocalSigner> {
      throw std::runtime_error("no responsible-user identity minted yet");
    };
  }
  const std::string want = std::string(kKeyed) + "no responsible-user identity minted yet";
  for (int i = 0; i < 2; ++i) EXPECT_EQ(tick(b(), ab), (SelfRoomDriveOutcome{K::Failed, 0, want}));
  EXPECT_FALSE(b().drive->pending);
  EXPECT_FALSE(mls::load_pending_join(mls::mls_state_store_for_node(b().key_id), room()));
  EXPECT_TRUE(rows_of(b(), edge::chat::kKeyPackageDimension).empty());

  ASSERT_EQ(tick(a(), ab).kind, K::Created);
  EXPECT_EQ(tick(a(), ab), (SelfRoomDriveOutcome{K::Failed, 0, want}));
  EXPECT_EQ(tree(a()), roster({0}));
}

TEST_F(SelfRoomDevices, TheMembershipGateDecidesWhichDeviceCommits) {
  ASSERT_EQ(tick(a(), roster({0, 1})).kind, K::Created);
  struct Case {
    const char* name;
    std::function<loops::session_claims::ClaimHandling(const std::string&, const std::string&)> gate;
    SelfRoomDriveOutcome want;
  };
  const std::vector<Case> cases = {
      {"handled by another occurrence",
       [](const std::string&, const std::string&) { return loops::session_claims::ClaimHandling{loops::session_claims::ClaimHandling::Kind::Elsewhere, "occ-9"}; },
       {K::NotHandledHere, 0, "occ-9"}},
      {"unclaimed", [](const std::string&, const std::string&) { return loops::session_claims::ClaimHandling{}; },
       {K::NotHandledHere, 0, std::nullopt}},
      {"no gate wired", nullptr, {K::NotHandledHere, 0, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    a().drive->membership_claim = c.gate;
    EXPECT_EQ(tick(a(), roster({0, 1})), c.want);
  }
  EXPECT_EQ(debug_text(SelfRoomDriveOutcome{K::NotHandledHere, 0, "occ-9"}), "NotHandledHere { handler: Some(\"occ-9\") }");
}

TEST_F(SelfRoomDevices, AStashWhoseKeyPackageNeverWentOutEarnsAFreshOne) {
  for (Device& device : devices_) enrol(device);
  const std::vector<std::string> ab = roster({0, 1});
  ASSERT_EQ(tick(a(), ab).kind, K::Created);
  // B stopped between stashing its material and placing the KeyPackage row: its store holds
  // material for a KeyPackage nobody can see, so no Welcome can ever be made for it.
  mls::stash_pending_join(mls::mls_state_store_for_node(b().key_id), room(),
                          mls::mint_cohort_key_material(b().key_id).material);
  restart(b());
  base::log::Capture capture;
  EXPECT_EQ(tick(b(), ab).kind, K::PublishedKeyPackage);
  EXPECT_TRUE(logged(capture, "self room: the stashed pending-join material's KeyPackage was never published"));
  ASSERT_EQ(rows_of(b(), edge::chat::kKeyPackageDimension).size(), 1u);
  // What went out is what is stashed now, and it is waited on as any published KeyPackage.
  EXPECT_EQ(tick(b(), ab).kind, K::PublishedKeyPackage);
  EXPECT_EQ(rows_of(b(), edge::chat::kKeyPackageDimension).size(), 1u);
  restart(b());
  EXPECT_EQ(tick(b(), ab).kind, K::PublishedKeyPackage);
  EXPECT_EQ(rows_of(b(), edge::chat::kKeyPackageDimension).size(), 1u);
  EXPECT_EQ(tick(a(), ab), (SelfRoomDriveOutcome{K::Added, 1, std::nullopt}));
  EXPECT_EQ(tick(b(), ab), (SelfRoomDriveOutcome{K::Joined, 2, std::nullopt}));
}

TEST_F(SelfRoomDevices, AWelcomeThatCannotBeJoinedFromEarnsAFreshKeyPackage) {
  for (Device& device : devices_) enrol(device);
  const std::vector<std::string> ab = roster({0, 1});
  ASSERT_EQ(tick(a(), ab).kind, K::Created);
  ASSERT_EQ(tick(b(), ab).kind, K::PublishedKeyPackage);
  ASSERT_EQ(tick(a(), ab).kind, K::Added);
  // B lost the material its KeyPackage was minted with: the Welcome is not for what it holds.
  b().drive->pending = mls::mint_cohort_key_material(b().key_id).material;
  const SelfRoomDriveOutcome failed = tick(b(), ab);
  ASSERT_EQ(failed.kind, K::Failed);
  EXPECT_TRUE(failed.text->starts_with("join " + a().key_id + "'s self room: ")) << *failed.text;
  EXPECT_TRUE(failed.text->ends_with(" \u2014 republishing a fresh KeyPackage next tick")) << *failed.text;
  EXPECT_FALSE(b().drive->pending);
  EXPECT_FALSE(mls::load_pending_join(mls::mls_state_store_for_node(b().key_id), room()));
  EXPECT_FALSE(b().drive->held);

  EXPECT_EQ(tick(b(), ab).kind, K::PublishedKeyPackage);
  EXPECT_EQ(rows_of(b(), edge::chat::kKeyPackageDimension).size(), 2u);
}

TEST_F(SelfRoomDevices, AStaleWelcomeFromOneDeviceGivesWayToAnothersForTheCurrentKeyPackage) {
  for (Device& device : devices_) enrol(device);
  const auto hold_room = [&](Device& device, const mls::CommitClaim& claim) {
    record_room_claim(device.key_id, room(), claim);
    device.drive->held = SelfRoomDrive::HeldRoom{
        claim, mls::CohortGroup::create(mls::mls_state_store_for_node(device.key_id), room(),
                                        device.key_id, kSelfRoomRetainedEpochs)};
  };
  // A holds a young room and adds C from C's first KeyPackage, whose material C then loses:
  // A's Welcome is stale, and C publishes again.
  hold_room(a(), {a().key_id, mls::now_millis() + 60'000});
  ASSERT_EQ(tick(c(), roster({0, 2})).kind, K::PublishedKeyPackage);
  ASSERT_EQ(tick(a(), roster({0, 2})).kind, K::Added);
  c().drive->pending.reset();
  mls::clear_pending_join(mls::mls_state_store_for_node(c().key_id), room());
  ASSERT_EQ(tick(c(), roster({0, 2})).kind, K::PublishedKeyPackage);
  // B holds the older room and adds C from the KeyPackage whose material C holds now.
  hold_room(b(), {b().key_id, mls::now_millis() - 60'000});
  ASSERT_EQ(tick(b(), roster({1, 2})).kind, K::Added);

  // A comes first in the roster, but its Welcome cannot be staged with C's material: B's is.
  base::log::Capture capture;
  EXPECT_EQ(tick(c(), roster({0, 1, 2})), (SelfRoomDriveOutcome{K::Joined, 2, std::nullopt}));
  EXPECT_TRUE(logged(capture, "self room: a device's Welcome is not for this KeyPackage"));
  ASSERT_TRUE(c().drive->held);
  EXPECT_EQ(c().drive->held->group->current_epoch(), b().drive->held->group->current_epoch());
}

TEST_F(SelfRoomDevices, ADeviceWaitsForTheWelcomeOfTheKeyPackageItPublishedLastButNotForEver) {
  for (Device& device : devices_) enrol(device);
  const std::vector<std::string> ab = roster({0, 1});
  const mls::MlsStore b_store = mls::mls_state_store_for_node(b().key_id);
  const auto publish_seconds_ago = [&](std::int64_t seconds) {
    mls::CohortKeyMaterial minted = mls::mint_cohort_key_material(b().key_id);
    mls::stash_pending_join(b_store, room(), minted.material);
    b().drive->pending = minted.material;
    const base::Instant at = base::Instant::from_unix_nanos(static_cast<std::int64_t>(
        base::Instant::now().unix_nanos() - __int128{seconds} * 1'000'000'000));
    ASSERT_TRUE(std::holds_alternative<std::string>(routes::chat::put_chat_row(
        edge::chat::author_key_package_row(*b().id.local, edge::files::ScopeKey::self(owner_),
                                           minted.key_package, at, b().key_id),
        edge::files::ScopeKey::self(owner_), b().drive->actor)));
  };
  ASSERT_EQ(tick(a(), ab).kind, K::Created);
  publish_seconds_ago(40);
  ASSERT_EQ(tick(a(), ab).kind, K::Added);
  // B replaced its KeyPackage before A's Welcome reached it, longer ago than the wait: no
  // Welcome for the new one came, so B publishes a fresh one.
  publish_seconds_ago(35);
  EXPECT_EQ(tick(b(), ab).kind, K::Failed);
  EXPECT_FALSE(b().drive->pending);
  EXPECT_FALSE(mls::load_pending_join(b_store, room()));
  ASSERT_EQ(tick(b(), ab).kind, K::PublishedKeyPackage);
  // Just published: A's Welcome is for an older KeyPackage, and B keeps the material of its
  // newest while it waits for that one's Welcome.
  base::log::Capture capture;
  EXPECT_EQ(tick(b(), ab).kind, K::PublishedKeyPackage);
  EXPECT_TRUE(logged(capture, "self room: no Welcome yet for this device's current KeyPackage"));
  EXPECT_TRUE(b().drive->pending);
  EXPECT_TRUE(mls::load_pending_join(b_store, room()));
  EXPECT_FALSE(b().drive->held);
}

TEST_F(SelfRoomDevices, OfTwoRoomsOfOnePersonTheYoungerIsAbandonedAndItsHolderJoinsTheOlder) {
  for (Device& device : devices_) enrol(device);
  const std::vector<std::string> ab = roster({0, 1});
  // B holds a room of its own under a claim younger than anything A commits; A founds the
  // person's room, and its first commit row is the claim B's room loses to.
  const mls::CommitClaim young{b().key_id, mls::now_millis() + 60'000};
  record_room_claim(b().key_id, room(), young);
  {
    SelfRoomDrive& d = *b().drive;
    d.held = SelfRoomDrive::HeldRoom{
        young, mls::CohortGroup::create(mls::mls_state_store_for_node(b().key_id), room(), b().key_id,
                                        kSelfRoomRetainedEpochs)};
  }
  ASSERT_EQ(tick(a(), ab).kind, K::Created);
  // A has no commit row yet: B sees no rival and holds its room, wanting A in it.
  EXPECT_EQ(tick(b(), ab).kind, K::Added);  // A published no KeyPackage: nobody added
  ASSERT_EQ(tick(a(), roster({0, 2})).kind, K::Added);  // C has no KeyPackage either
  a().drive->held->group->add_member(c().key_id, mls::mint_cohort_key_material(c().key_id).key_package);
  ASSERT_EQ(tick(a(), roster({0})), (SelfRoomDriveOutcome{K::Removed, 1, std::nullopt}));  // A's first commit row

  base::log::Capture capture;
  EXPECT_EQ(tick(b(), ab), (SelfRoomDriveOutcome{K::Abandoned, 0, std::nullopt}));
  EXPECT_TRUE(logged(capture, "self room: abandoning our claim"));
  EXPECT_FALSE(b().drive->held);
  EXPECT_TRUE(mls::room_index(mls::mls_state_store_for_node(b().key_id)).empty());
  EXPECT_FALSE(mls::claim_for_room(b().key_id, room()));
  // With the older room's commit as its rival, B publishes, is added and joins it.
  EXPECT_EQ(tick(b(), ab).kind, K::PublishedKeyPackage);
  EXPECT_EQ(tick(a(), ab), (SelfRoomDriveOutcome{K::Added, 1, std::nullopt}));
  EXPECT_EQ(tick(b(), ab), (SelfRoomDriveOutcome{K::Joined, 2, std::nullopt}));
  EXPECT_EQ(b().drive->held->claim, oldest_commit_claim(*directory_, a().key_id, room_key()));
}

TEST_F(SelfRoomDevices, TwoFoundersConvergeOnTheRoomWhoseCommitTheOthersSawFirst) {
  for (Device& device : devices_) enrol(device);
  const std::vector<std::string> all = roster({0, 1, 2});
  // B and C see the person's nodes before A's ownership reaches them: B founds, C publishes.
  ASSERT_EQ(tick(b(), roster({1, 2})).kind, K::Created);
  ASSERT_EQ(tick(c(), roster({1, 2})).kind, K::PublishedKeyPackage);
  // A sees everyone and no commit row, so it founds too, and adds C first: its commit row is
  // the first sign of any room the others can see, though B's room was created earlier.
  ASSERT_EQ(tick(a(), all).kind, K::Created);
  ASSERT_EQ(tick(a(), all), (SelfRoomDriveOutcome{K::Added, 1, std::nullopt}));  // B published nothing
  ASSERT_TRUE(older_claim(b().drive->held->claim, *oldest_commit_claim(*directory_, a().key_id, room_key())));

  // B's room, never committed in, is known to nobody: it yields, and B joins A's.
  EXPECT_EQ(tick(b(), all), (SelfRoomDriveOutcome{K::Abandoned, 0, std::nullopt}));
  EXPECT_EQ(tick(b(), all).kind, K::PublishedKeyPackage);
  EXPECT_EQ(tick(a(), all), (SelfRoomDriveOutcome{K::Added, 1, std::nullopt}));
  EXPECT_EQ(tick(b(), all), (SelfRoomDriveOutcome{K::Joined, 3, std::nullopt}));
  EXPECT_EQ(tick(c(), all), (SelfRoomDriveOutcome{K::Joined, 2, std::nullopt}));
  for (Device* device : {&a(), &b(), &c()}) {
    EXPECT_EQ(tick(*device, all).kind, K::Idle) << device->key_id;
    EXPECT_EQ(tree(*device), all);
    EXPECT_EQ(device->drive->held->group->current_epoch(), a().drive->held->group->current_epoch());
    EXPECT_EQ(device->drive->held->group->derive_scope_destination(),
              a().drive->held->group->derive_scope_destination());
  }
}

TEST_F(SelfRoomDevices, OfTwoFoundersThatBothCommittedTheLaterFirstCommitYields) {
  for (Device& device : devices_) enrol(device);
  const std::vector<std::string> all = roster({0, 1, 2});
  // B's room is the older by creation but A commits in its room first: each weighs the other's
  // first commit row against its own, so both give the same answer.
  const mls::CommitClaim created{b().key_id, mls::now_millis() - 60'000};
  record_room_claim(b().key_id, room(), created);
  b().drive->held = SelfRoomDrive::HeldRoom{
      created, mls::CohortGroup::create(mls::mls_state_store_for_node(b().key_id), room(), b().key_id,
                                        kSelfRoomRetainedEpochs)};
  ASSERT_EQ(tick(c(), all).kind, K::PublishedKeyPackage);
  ASSERT_EQ(tick(a(), all).kind, K::Created);
  ASSERT_EQ(tick(a(), all), (SelfRoomDriveOutcome{K::Added, 1, std::nullopt}));
  const mls::CohortCommit late = b().drive->held->group->rotate();
  mls::CommitClaim later = late.claim;
  later.at_ms = oldest_commit_claim(*directory_, a().key_id, room_key())->at_ms + 1;
  ASSERT_EQ(place_self_room_row(*b().drive,
                                edge::chat::author_commit_row(*b().id.local, edge::files::ScopeKey::self(owner_),
                                                              b().key_id, late.commit, late.epoch, later),
                                owner_),
            std::nullopt);

  // B's first commit is younger than A's: A keeps its room (and wants B, who published nothing).
  EXPECT_EQ(tick(a(), all), (SelfRoomDriveOutcome{K::Added, 0, std::nullopt}));
  EXPECT_EQ(tick(b(), all), (SelfRoomDriveOutcome{K::Abandoned, 0, std::nullopt}));
}

// The events logged with `message`, each as its fields "name=value".
std::vector<std::vector<std::string>> events_of(const base::log::Capture& capture, std::string_view message) {
  std::vector<std::vector<std::string>> out;
  for (const auto& event : capture.events()) {
    if (!event.message.starts_with(message)) continue;
    std::vector<std::string> fields;
    for (const auto& field : event.fields) fields.push_back(field.name + "=" + field.value.value_or(""));
    out.push_back(std::move(fields));
  }
  return out;
}

constexpr std::string_view kApplied = "self room: applied a remote Commit";
constexpr std::string_view kWouldNotApply = "self room: a remote Commit would not apply";
constexpr std::string_view kNoWelcome = "self room: a device in the tree has no Welcome";

// The person's session claims as the devices share them: one directory of claim rows (what
// replication makes common), each device's own register and pen, the person at both devices
// throughout, and a wall clock the test moves, with each device's claims loop every 30 s.
TEST_F(SelfRoomDevices, AClaimHolderThatGaveUpItsRoomLetsTheClaimLapseAndTheRoomAddsIt) {
  namespace sc = loops::session_claims;
  for (Device& device : devices_) enrol(device);
  const std::vector<std::string> ab = roster({0, 1});
  base::Instant now = base::parse_rfc3339("2026-05-01T12:00:00Z");
  sc::doubles::Devices claims;
  struct Claims {
    std::shared_ptr<sc::doubles::Node> node;
    std::unique_ptr<sc::SessionClaimsState> state;
    sc::StepMap steps;
  };
  std::map<std::string, Claims> of;
  for (Device* device : {&a(), &b()}) {
    claims.device(owner_, device->key_id);
    Claims& mine = of[device->key_id];
    mine.node = std::make_shared<sc::doubles::Node>(claims);
    mine.node->pens = {device->key_id};
    mine.state = std::make_unique<sc::SessionClaimsState>();
    mine.state->mark_attended(sc::MonoClock::now() + std::chrono::hours(1));
    device->drive->membership_claim = session_claim_membership(mine.node, *mine.state, [&now] { return now; });
    device->drive->release_membership_claim = session_claim_release(*mine.state);
  }
  const auto loops_pass = [&] {
    now = base::Instant{now.seconds + 30, now.nanos};
    for (auto& [key, mine] : of) mine.steps = sc::run_session_claims_pass(*mine.node, *mine.state, now, mine.steps);
  };

  // B holds a young room of its own and makes a membership step in it: it takes the claim.
  const mls::CommitClaim young{b().key_id, mls::now_millis() + 60'000};
  record_room_claim(b().key_id, room(), young);
  b().drive->held = SelfRoomDrive::HeldRoom{
      young, mls::CohortGroup::create(mls::mls_state_store_for_node(b().key_id), room(), b().key_id,
                                      kSelfRoomRetainedEpochs)};
  ASSERT_EQ(tick(b(), ab), (SelfRoomDriveOutcome{K::Added, 0, std::nullopt}));  // A published nothing
  ASSERT_EQ(claims.rows.size(), 1u);
  // A founds the person's room and commits in it: the claim B's room loses to.
  ASSERT_EQ(tick(a(), ab).kind, K::Created);
  const mls::CohortCommit first = a().drive->held->group->rotate();
  ASSERT_EQ(place_self_room_row(*a().drive,
                                edge::chat::author_commit_row(*a().id.local, edge::files::ScopeKey::self(owner_),
                                                              a().key_id, first.commit, first.epoch, first.claim),
                                owner_),
            std::nullopt);

  // B gives its room up for A's, in which it cannot commit: it lets its claim go, once.
  base::log::Capture capture;
  ASSERT_EQ(tick(b(), ab).kind, K::Abandoned);
  ASSERT_EQ(tick(b(), ab).kind, K::PublishedKeyPackage);
  EXPECT_EQ(events_of(capture, "self room: this node holds no room and lets its membership claim lapse"),
            (std::vector<std::vector<std::string>>{{"owner=" + owner_, "room=" + room()}}));
  EXPECT_FALSE(of[b().key_id].state->tracked({std::string(kMembershipClaimCommunity),
                                              std::string(kMembershipClaimSession)}));
  // While the claim lives A leaves the add to B, and nobody renews it: B's loop no longer
  // tracks the exchange, A's never held it.
  for (int pass = 0; pass < 3; ++pass) {
    EXPECT_EQ(tick(a(), ab), (SelfRoomDriveOutcome{K::NotHandledHere, 0, b().key_id}));
    loops_pass();
    ASSERT_EQ(tick(b(), ab).kind, K::PublishedKeyPackage);
  }
  EXPECT_EQ(claims.rows.size(), 1u);
  // Past its lifetime A finds the exchange unclaimed, takes it and adds B, who joins.
  loops_pass();
  loops_pass();
  EXPECT_EQ(tick(a(), ab), (SelfRoomDriveOutcome{K::Added, 1, std::nullopt}));
  EXPECT_EQ(tick(b(), ab), (SelfRoomDriveOutcome{K::Joined, 2, std::nullopt}));
  EXPECT_EQ(tree(b()), ab);
  // The claim of a device of the room is kept: A's loop renews it.
  ASSERT_EQ(claims.rows.size(), 2u);
  loops_pass();
  loops_pass();
  ASSERT_EQ(claims.rows.size(), 3u);
  EXPECT_EQ(claims.rows.back().attesting_key_id, a().key_id);
}

TEST_F(SelfRoomDevices, AJoinedDeviceFollowsTheCommitsTheOtherDevicesMade) {
  for (Device& device : devices_) enrol(device);
  const std::vector<std::string> all = roster({0, 1, 2});
  ASSERT_EQ(tick(a(), all).kind, K::Created);
  ASSERT_EQ(tick(b(), all).kind, K::PublishedKeyPackage);
  ASSERT_EQ(tick(c(), all).kind, K::PublishedKeyPackage);
  ASSERT_EQ(tick(a(), all), (SelfRoomDriveOutcome{K::Added, 2, std::nullopt}));
  // B's Welcome is from the first add: B joins one epoch behind, before C's add.
  ASSERT_EQ(tick(b(), all), (SelfRoomDriveOutcome{K::Joined, 2, std::nullopt}));
  {
    base::log::Capture capture;
    EXPECT_EQ(tick(b(), all).kind, K::Idle);
    EXPECT_EQ(tree(b()), all);
    EXPECT_EQ(b().drive->held->group->current_epoch(), a().drive->held->group->current_epoch());
    EXPECT_EQ(b().drive->held->group->export_secret_32("probe"), a().drive->held->group->export_secret_32("probe"));
    const std::uint64_t epoch = a().drive->held->group->current_epoch();
    EXPECT_EQ(events_of(capture, kApplied),
              (std::vector<std::vector<std::string>>{{"room=" + room(), "from=" + a().key_id,
                                                      "outcome=Applied { epoch: " + std::to_string(epoch) + " }"}}));
    EXPECT_TRUE(events_of(capture, kNoWelcome).empty());
  }
  // Read again on every tick, the Commits already applied say nothing.
  base::log::Capture capture;
  EXPECT_EQ(tick(b(), all).kind, K::Idle);
  EXPECT_TRUE(events_of(capture, kApplied).empty());
  EXPECT_TRUE(events_of(capture, kWouldNotApply).empty());

  // A Commit that does not apply is warned of and the rows after it are still tried.
  const records::Attestation torn = edge::chat::author_commit_row(
      *c().id.local, edge::files::ScopeKey::self(owner_), c().key_id, std::vector<std::uint8_t>{1, 2, 3}, 9,
      mls::CommitClaim{c().key_id, mls::now_millis()});
  ASSERT_TRUE(std::holds_alternative<std::string>(
      routes::chat::put_chat_row(torn, edge::files::ScopeKey::self(owner_), c().drive->actor)));
  capture.clear();
  EXPECT_EQ(tick(a(), all).kind, K::Idle);
  const auto warned = events_of(capture, kWouldNotApply);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0][0], "room=" + room());
  EXPECT_EQ(warned[0][1], "from=" + c().key_id);
}

TEST_F(SelfRoomDevices, ADeviceAddedWithoutItsWelcomeIsRejoinedButTheFounderNever) {
  for (Device& device : devices_) enrol(device);
  const std::vector<std::string> ab = roster({0, 1});
  ASSERT_EQ(tick(a(), ab).kind, K::Created);
  ASSERT_EQ(tick(b(), ab).kind, K::PublishedKeyPackage);
  // An add interrupted between its Commit and its Welcome: B is in A's tree, nothing placed.
  const auto package = edge::chat::newest_key_package(*directory_, b().key_id, room_key());
  ASSERT_TRUE(package);
  a().drive->held->group->add_member(b().key_id, *package);
  ASSERT_TRUE(rows_of(a(), edge::chat::kWelcomeDimension).empty());

  {
    base::log::Capture capture;
    EXPECT_EQ(tick(a(), ab), (SelfRoomDriveOutcome{K::Added, 1, std::nullopt}));
    EXPECT_EQ(events_of(capture, kNoWelcome),
              (std::vector<std::vector<std::string>>{{"member=" + b().key_id, "room=" + room()}}));
  }
  EXPECT_EQ(rows_of(a(), edge::chat::kWelcomeDimension).size(), 1u);
  EXPECT_EQ(rows_of(a(), edge::chat::kCommitDimension).size(), 2u);  // the removal, then the add again
  EXPECT_EQ(tick(b(), ab), (SelfRoomDriveOutcome{K::Joined, 2, std::nullopt}));
  // Neither device finds anyone stale now: B's Welcome is placed, and A founded the room, so
  // it never has one.
  base::log::Capture capture;
  EXPECT_EQ(tick(a(), ab).kind, K::Idle);
  EXPECT_EQ(tick(b(), ab).kind, K::Idle);
  EXPECT_TRUE(events_of(capture, kNoWelcome).empty());
}

TEST_F(SelfRoomDevices, ADeviceThatPublishedAgainWellAfterItsAddIsRejoined) {
  for (Device& device : devices_) enrol(device);
  const std::vector<std::string> ab = roster({0, 1});
  ASSERT_EQ(tick(a(), ab).kind, K::Created);
  ASSERT_EQ(tick(b(), ab).kind, K::PublishedKeyPackage);
  ASSERT_EQ(tick(a(), ab), (SelfRoomDriveOutcome{K::Added, 1, std::nullopt}));
  const base::Instant joined = a().drive->held->group->member_times().at(b().key_id);
  // B's newest KeyPackage row, by its moment after B's join: within the margin B is left
  // alone, beyond it B failed to join and is removed and added again.
  const struct {
    std::int64_t after_ms;
    SelfRoomDriveOutcome want;
    std::size_t commits;
  } cases[] = {
      {3'000, {K::Idle, 0, std::nullopt}, 1},
      {5'000, {K::Idle, 0, std::nullopt}, 1},  // exactly the margin is not beyond it
      {6'000, {K::Added, 1, std::nullopt}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after_ms);
    const records::Attestation again = edge::chat::author_key_package_row(
        *b().id.local, edge::files::ScopeKey::self(owner_), mls::mint_cohort_key_material(b().key_id).key_package,
        base::Instant::from_unix_nanos(static_cast<std::int64_t>(joined.unix_nanos()) + c.after_ms * 1'000'000), b().key_id);
    ASSERT_TRUE(std::holds_alternative<std::string>(
        routes::chat::put_chat_row(again, edge::files::ScopeKey::self(owner_), b().drive->actor)));
    EXPECT_EQ(tick(a(), ab), c.want);
    EXPECT_EQ(rows_of(a(), edge::chat::kCommitDimension).size(), c.commits);
  }
}

}  // namespace
}  // namespace fenra::server::loops::self_room
