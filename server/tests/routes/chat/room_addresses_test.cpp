// A chat room's scoped addresses over a real MLS group: installed on the first pass, left alone
// at the same epoch, advanced when the epoch moves (never back to a superseded one), refreshed
// when a member resolves to a node late, and only a debug line on a node that is not armed.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "routes/chat/room_addresses.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/mls/cohort_group.hpp"
#include "fenra/edge/mls/group.hpp"
#include "fenra/edge/mls/state_store.hpp"
#include "fenra/edge/rooms/contacts.hpp"
#include "fenra/edge/rooms/scope_lifecycle.hpp"

namespace fenra::server::routes::chat {
namespace {

using namespace std::chrono_literals;
namespace mls = edge::mls;
using records::CohortScope;

// People resolve to the nodes listed for them; anyone else is not discovered yet.
class RoomContacts final : public edge::rooms::ContactDirectory {
 public:
  // Keyed by the member id used in the group, such as "own" or "bob". Tests edit it between passes
  // to make a member resolve late or to another node.
  std::map<std::string, std::vector<std::string>> nodes;
  std::optional<std::string> identity_type(std::string_view key) const override {
    return nodes.contains(std::string(key)) ? std::optional<std::string>("user") : std::nullopt;
  }
  std::optional<std::string> owner_of(std::string_view) const override { return std::nullopt; }
  // at() throws for a person not in the map, so asking for the nodes of someone identity_type does
  // not know raises an exception instead of passing as a person with no nodes.
  std::vector<std::string> nodes_owned_by(std::string_view user) const override {
    return nodes.at(std::string(user));
  }
  bool request_key_body(std::string_view) const override { return false; }
  bool readable() const override { return true; }
};

// Accepts every registration and retirement. The counter goes up on each register call, even for
// an address already in the set, and retiring never lowers it, so tests can tell whether a pass
// registered anything.
class CountingRegistry final : public edge::ScopedDestinationRegistry {
 public:
  std::set<edge::DestinationHash> listening;
  std::size_t registrations = 0;
  std::optional<std::string> register_scoped_destination(const edge::DestinationHash& address,
                                                         const CohortScope&) override {
    ++registrations;
    listening.insert(address);
    return std::nullopt;
  }
  std::optional<std::string> retire_scoped_destination(const edge::DestinationHash& address,
                                                       const CohortScope&) override {
    listening.erase(address);
    return std::nullopt;
  }
};

// Mints a KeyPackage whose signature key is fixed by the id: 32 bytes of 9, then the first byte
// becomes the id's length and the second its last character. "bob" gives 3 and 'b', "carol" 5 and
// 'l', so their keys differ; two ids of equal length and last letter would share one. The id must
// not be empty, because back() needs a character.
std::vector<std::uint8_t> key_package_of(const std::string& id) {
  mls::MemberIdentity who;
  who.identity.assign(id.begin(), id.end());
  who.signature_private_key.assign(32, 9);
  who.signature_private_key[0] = static_cast<std::uint8_t>(id.size());
  who.signature_private_key[1] = static_cast<std::uint8_t>(id.back());
  who.capabilities.cipher_suites = {mls::kCohortCiphersuite};
  return mls::make_key_package(mls::kCohortCiphersuite, who).message;
}

class ChatRoomAddresses : public ::testing::Test {
 protected:
  // The not-armed case expects a debug event, so the level is lowered before each test; TearDown
  // sets info, not whatever level was in force before.
  void SetUp() override { base::log::set_level(base::log::Level::kDebug); }
  void TearDown() override { base::log::set_level(base::log::Level::kInfo); }

  // Members are initialised in declaration order, so the registry and the table must stay above
  // the lifecycle, whose initialiser reads both. The tests keep their own pointers to look at what
  // a pass did to them.
  std::shared_ptr<CountingRegistry> registry_ = std::make_shared<CountingRegistry>();
  std::shared_ptr<edge::ScopeAddressTable> table_ =
      std::make_shared<edge::ScopeAddressTable>(edge::scope_privacy_deriver());
  edge::ScopeLifecycle lifecycle_{"node-me", 300s, table_, registry_};
  RoomContacts contacts_;
  const CohortScope scope_ = CohortScope::cohort("room-1");

  // Every call opens a store of its own, so a second group for the same room shares no state with
  // the first and starts again at epoch 0 with "own" as its only member.
  std::shared_ptr<mls::CohortGroup> new_group() {
    return mls::CohortGroup::create(mls::new_in_memory_mls_store(), "room-1", "own", 4);
  }
  // The one event of the pass with this message, or none.
  static std::optional<base::log::Event> event_of(const base::log::Capture& capture,
                                                  std::string_view message) {
    std::optional<base::log::Event> found;
    // Matches by prefix and does not stop at the first hit: if several events fit, the last one is
    // returned.
    for (const auto& event : capture.events())
      if (event.message.starts_with(message)) found = event;
    return found;
  }
  // A field logged without a value reads as "", a field that was not logged as "<absent>", so a
  // failed comparison shows which of the two happened.
  static std::string field(const base::log::Event& event, std::string_view name) {
    for (const auto& f : event.fields)
      if (f.name == name) return f.value.value_or("");
    return "<absent>";
  }
  // The first row is enough because each test addresses a single room. Tests dereference the
  // result unchecked, so call it that way only after a pass that installed the room.
  std::optional<edge::ScopeGroupStatus> status() const {
    const auto rows = table_->snapshot();
    if (rows.empty()) return std::nullopt;
    return rows.front();
  }
};

// Shared by install and advance; the event's "verb" field tells them apart.
constexpr std::string_view kAddressed = "chat: room addresses in the scope-address table";
constexpr std::string_view kCurrent = "chat: room addresses current";

TEST_F(ChatRoomAddresses, NotArmedLogsOnlyTheDebugLineEveryTime) {
  contacts_.nodes = {{"own", {"node-me"}}};
  const auto group = new_group();
  for (int pass = 0; pass < 2; ++pass) {
    base::log::Capture capture;
    // A null lifecycle is how a node that is not armed calls the pass. Each round has its own
    // capture, so the line must come once per pass, not once per process.
    sync_room_addresses(nullptr, contacts_, "room-1", group);
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, base::log::Level::kDebug);
    EXPECT_TRUE(events[0].message.starts_with("chat: scope-native addressing not armed"));
  }
}

TEST_F(ChatRoomAddresses, InstallThenCurrentThenAdvanceButNeverBackToASupersededEpoch) {
  contacts_.nodes = {{"own", {"node-me", "node-laptop"}}, {"bob", {"node-bob"}}};
  const auto group = new_group();
  {
    base::log::Capture capture;
    sync_room_addresses(&lifecycle_, contacts_, "room-1", group);
    const auto done = event_of(capture, kAddressed);
    ASSERT_TRUE(done);
    EXPECT_EQ(field(*done, "verb"), "install");
    EXPECT_EQ(field(*done, "epoch"), "0");
    // Counts nodes, not people: the group holds only "own" so far, but "own" resolves to two
    // nodes.
    EXPECT_EQ(field(*done, "members"), "2");
  }
  EXPECT_EQ(status()->current_epoch, 0u);
  EXPECT_TRUE(table_->member_destination(scope_, "cohort:room-1", "node-laptop"));

  // Same epoch, every member addressed: nothing moves.
  {
    base::log::Capture capture;
    sync_room_addresses(&lifecycle_, contacts_, "room-1", group);
    EXPECT_TRUE(event_of(capture, kCurrent));
    EXPECT_FALSE(event_of(capture, kAddressed));
  }
  // Two nodes were addressed with one registration, and the second pass added none.
  EXPECT_EQ(registry_->registrations, 1u);

  (void)group->add_member("bob", key_package_of("bob"));
  {
    base::log::Capture capture;
    sync_room_addresses(&lifecycle_, contacts_, "room-1", group);
    const auto done = event_of(capture, kAddressed);
    ASSERT_TRUE(done);
    EXPECT_EQ(field(*done, "verb"), "advance");
    EXPECT_EQ(field(*done, "epoch"), "1");
  }
  EXPECT_EQ(status()->current_epoch, 1u);
  // The row still names epoch 0 after the advance, so the stale copy below presents an epoch the
  // table holds.
  EXPECT_EQ(status()->previous_epoch, std::optional<std::uint64_t>(0));
  EXPECT_TRUE(table_->member_destination(scope_, "cohort:room-1", "node-bob"));

  // A snapshot at the superseded epoch (another copy of the room at epoch 0) is the same
  // epoch: no advance back.
  const auto stale = new_group();
  {
    base::log::Capture capture;
    sync_room_addresses(&lifecycle_, contacts_, "room-1", stale);
    EXPECT_TRUE(event_of(capture, kCurrent));
    EXPECT_FALSE(event_of(capture, kAddressed));
  }
  EXPECT_EQ(status()->current_epoch, 1u);
  // One for the install at epoch 0 and one for the advance to epoch 1; the stale pass registered
  // nothing.
  EXPECT_EQ(registry_->registrations, 2u);
}

// Bob is in the group from the start but missing from the contacts, so the roster grows from one
// node to two while the epoch stands still.
TEST_F(ChatRoomAddresses, LateResolvingMembersAreRefreshedInPlace) {
  contacts_.nodes = {{"own", {"node-me"}}};
  const auto group = new_group();
  (void)group->add_member("bob", key_package_of("bob"));
  {
    base::log::Capture capture;
    sync_room_addresses(&lifecycle_, contacts_, "room-1", group);
    const auto unresolved =
        event_of(capture, "chat: a room member does not resolve to a node here yet");
    ASSERT_TRUE(unresolved);
    EXPECT_EQ(field(*unresolved, "unresolved"), "[bob]");
    EXPECT_TRUE(event_of(capture, kAddressed));
  }
  // Kept to compare after the refresh, which must admit bob's node without changing the address
  // this node already has.
  const auto own = table_->member_destination(scope_, "cohort:room-1", "node-me");
  ASSERT_TRUE(own);
  EXPECT_FALSE(table_->member_destination(scope_, "cohort:room-1", "node-bob"));

  contacts_.nodes["bob"] = {"node-bob"};
  {
    base::log::Capture capture;
    sync_room_addresses(&lifecycle_, contacts_, "room-1", group);
    const auto refreshed = event_of(capture, "chat: room membership REFRESHED at the same epoch");
    ASSERT_TRUE(refreshed);
    EXPECT_EQ(field(*refreshed, "admitted"), "1");
    EXPECT_EQ(field(*refreshed, "members"), "2");
  }
  EXPECT_TRUE(table_->member_destination(scope_, "cohort:room-1", "node-bob"));
  EXPECT_EQ(table_->member_destination(scope_, "cohort:room-1", "node-me"), own);
  EXPECT_EQ(registry_->registrations, 1u);

  // A member resolving late while this node's person no longer resolves to this node: the
  // refresh is refused as a leave and nothing moves.
  (void)group->add_member("carol", key_package_of("carol"));
  contacts_.nodes["carol"] = {"node-carol"};
  // Needed so that the pass after it meets an unchanged epoch; otherwise that pass would be an
  // advance and not a refresh.
  sync_room_addresses(&lifecycle_, contacts_, "room-1", group);  // the advance to carol's epoch
  contacts_.nodes["own"] = {"node-elsewhere"};
  {
    base::log::Capture capture;
    sync_room_addresses(&lifecycle_, contacts_, "room-1", group);
    const auto refused = event_of(capture, "chat: these room members resolve to a node NOW");
    ASSERT_TRUE(refused);
    // Carol was addressed by the pass above, so only the new node of "own" is missing. The roster
    // now lacks node-me, the node this lifecycle was built for, and that causes the refusal.
    EXPECT_EQ(field(*refused, "missing"), "[node-elsewhere]");
    EXPECT_NE(field(*refused, "error").find("is not in the roster"), std::string::npos);
  }
  EXPECT_FALSE(table_->member_destination(scope_, "cohort:room-1", "node-elsewhere"));
}

TEST_F(ChatRoomAddresses, ASnapshotThatCannotBeTakenIsWarnedOf) {
  base::log::Capture capture;
  // A null group makes the snapshot fail; the routes' pass turns that into a warning and returns
  // normally.
  sync_room_addresses(&lifecycle_, contacts_, "room-1", nullptr);
  const auto warned = event_of(capture, "chat: room snapshot for the scope-address table failed");
  ASSERT_TRUE(warned);
  EXPECT_EQ(warned->level, base::log::Level::kWarn);
  EXPECT_TRUE(table_->snapshot().empty());
}

// The boot's re-addressing needs the outcome: the same pass, its refusals thrown on after
// their log line, and a room the table holds already is no refusal.
TEST_F(ChatRoomAddresses, TheBootPassThrowsWhatTheRoutesPassOnlyLogs) {
  contacts_.nodes = {{"own", {"node-elsewhere"}}};
  const auto group = new_group();
  // Each case pairs the prefix of the line logged with a part of the exception's text. The second
  // is refused because "own" resolves to node-elsewhere while the lifecycle belongs to node-me.
  const struct {
    const char* name;
    std::shared_ptr<mls::CohortGroup> group;
    std::string_view logged;
    std::string_view thrown;
  } refusals[] = {
      {"no group", nullptr, "chat: room snapshot for the scope-address table failed",
       "no group in hand"},
      {"this node is not in the roster", group, "chat: the scope-address table refused the room",
       "is not in the roster"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    base::log::Capture capture;
    try {
      readdress_room(lifecycle_, contacts_, "room-1", c.group);
      ADD_FAILURE() << "not refused";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.thrown), std::string::npos) << e.what();
    }
    // Checked after the catch on the same capture, so the refusal has to be both logged and
    // thrown.
    EXPECT_TRUE(event_of(capture, c.logged));
    EXPECT_TRUE(table_->snapshot().empty()) << "a refused install leaves no group behind";
  }

  // With "own" resolving to this node, the very group refused above installs, so a refusal does
  // not block a later pass.
  contacts_.nodes["own"] = {"node-me"};
  readdress_room(lifecycle_, contacts_, "room-1", group);
  EXPECT_EQ(status()->current_epoch, 0u);
  // Installed again by another pass in the meantime: the same epoch, nothing to refuse.
  EXPECT_NO_THROW(readdress_room(lifecycle_, contacts_, "room-1", group));
  // Of the four passes, two refused, one installing and one repeated, only the install registered
  // an address.
  EXPECT_EQ(registry_->registrations, 1u);
}

}  // namespace
}  // namespace fenra::server::routes::chat
