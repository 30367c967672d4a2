// The binding memo in front of the directory's signed-route check (how long an answer holds,
// that a refusal is held alike, what a miss purges), the directory's check and its read of the
// held route over a route the node published, the bounded wait for a link's establishment, and the two small texts.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "fenra/testing/eventually.hpp"
#include "bravindle/core/identity.hpp"
#include "bravindle/core/node_driver.hpp"
#include "edge/tests/edge_test_support.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/transport/bootstrap_door.hpp"
#include "fenra/edge/transport/link_waits.hpp"
#include "fenra/edge/transport/self_route.hpp"
#include "fenra/keyring/mldsa65_software_signer.hpp"

namespace fenra::edge::transport {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

MeshDestination dest_of(std::uint8_t n) {
  MeshDestination d{};
  d.fill(n);
  return d;
}

// Answers the signed-route check from a table and counts the questions.
class CountingDirectory final : public RootingDirectory {
 public:
  std::map<std::pair<std::string, MeshDestination>, bool> answers;
  mutable std::map<std::pair<std::string, MeshDestination>, int> asked;

  RootingAnswer root_binding(std::string_view, std::string_view) const override {
    return RootingRejectionKind::UnknownKeyId;
  }
  void persist_transport_binding(std::string_view, const MeshDestination&,
                                 const std::array<std::uint8_t, 64>&, bool,
                                 std::uint64_t) const override {}
  void record_announced_peer(std::string_view, std::string_view, std::optional<std::string_view>,
                             std::optional<std::string_view>, const base::Instant&) const override {
  }
  bool has_verified_transport_binding(std::string_view key_id,
                                      const MeshDestination& dest) const override {
    const auto pair = std::make_pair(std::string(key_id), dest);
    ++asked[pair];
    const auto it = answers.find(pair);
    return it != answers.end() && it->second;
  }
  std::optional<std::string> stored_federation_key(std::string_view) const override {
    return std::nullopt;
  }
  std::optional<StoredTransportBinding> stored_transport_binding(std::string_view) const override {
    return std::nullopt;
  }
  StoredSignedRoute stored_signed_route(std::string_view) const override { return {}; }
  int questions(std::string_view key_id, const MeshDestination& dest) const {
    const auto it = asked.find({std::string(key_id), dest});
    return it == asked.end() ? 0 : it->second;
  }
};

struct MemoRig {
  CountingDirectory directory;
  TransportBindingMemo memo;
  Clock::time_point start = Clock::now();
  Clock::time_point now = start;
  bool check(std::string_view key, const MeshDestination& dest) {
    return check_transport_binding_memoized(memo, directory, key, dest, [this] { return now; });
  }
};

TEST(BindingMemo, AnAnswerHoldsUnderThreeSecondsThenIsAskedAgain) {
  MemoRig rig;
  rig.directory.answers[{"peer-a", dest_of(1)}] = true;
  EXPECT_TRUE(rig.check("peer-a", dest_of(1)));
  rig.now = rig.start + 1s;
  EXPECT_TRUE(rig.check("peer-a", dest_of(1)));
  rig.now = rig.start + 2999ms;  // two whole seconds: still held
  EXPECT_TRUE(rig.check("peer-a", dest_of(1)));
  EXPECT_EQ(rig.directory.questions("peer-a", dest_of(1)), 1);
  rig.now = rig.start + 3s;
  rig.directory.answers[{"peer-a", dest_of(1)}] = false;  // the route was retired meanwhile
  EXPECT_FALSE(rig.check("peer-a", dest_of(1)));
  EXPECT_EQ(rig.directory.questions("peer-a", dest_of(1)), 2);
  // An answer stamped after now (a clock read out of order) counts as fresh.
  rig.now = rig.start + 1s;
  EXPECT_FALSE(rig.check("peer-a", dest_of(1)));
  EXPECT_EQ(rig.directory.questions("peer-a", dest_of(1)), 2);
}

TEST(BindingMemo, ARefusalIsHeldLikeAnAcceptanceAndPairsAreApart) {
  MemoRig rig;
  rig.directory.answers[{"peer-a", dest_of(2)}] = true;
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(rig.check("peer-a", dest_of(1)));
  EXPECT_EQ(rig.directory.questions("peer-a", dest_of(1)), 1);
  EXPECT_TRUE(rig.check("peer-a", dest_of(2))) << "another destination is its own question";
  EXPECT_FALSE(rig.check("peer-b", dest_of(2))) << "so is another key id";
  EXPECT_EQ(rig.directory.questions("peer-a", dest_of(2)), 1);
  EXPECT_EQ(rig.directory.questions("peer-b", dest_of(2)), 1);
}

TEST(BindingMemo, AMissPurgesEveryEntryThreeSecondsOldOrOlder) {
  MemoRig rig;
  (void)rig.check("old", dest_of(1));  // at 0 s
  rig.now = rig.start + 1500ms;
  (void)rig.check("recent", dest_of(1));  // at 1.5 s
  rig.now = rig.start + 3500ms;
  (void)rig.check("new", dest_of(1));  // a miss at 3.5 s: "old" is 3 s old, "recent" 2 s
  ASSERT_EQ(rig.memo.entries.size(), 2u);
  EXPECT_FALSE(rig.memo.entries.contains({"old", dest_of(1)}));
  EXPECT_TRUE(rig.memo.entries.contains({"recent", dest_of(1)}));
  EXPECT_TRUE(rig.memo.entries.contains({"new", dest_of(1)}));
}

// The directory's own check, over a route the node published through its real admission.
class SignedRouteCheck : public ::testing::TestWithParam<testing::Backend> {};

TEST_P(SignedRouteCheck, OnlyAHybridSignedRouteOfThePairCounts) {
  auto store = testing::open_store(GetParam());
  const testing::Node node = testing::make_node(7, *store->directory);
  FederationSigner signer;
  signer.key_id = node.key_id;
  signer.classical = node.classical;
  std::array<std::uint8_t, 32> pqc_seed{};
  pqc_seed.fill(8);  // make_node's ML-DSA-65 seed is the next byte
  signer.pqc = std::make_shared<keyring::MlDsa65SoftwareSigner>(
      keyring::MlDsa65SoftwareSigner::from_bytes(pqc_seed, node.key_id));
  const auto view = directory_view(store->directory);
  std::array<std::uint8_t, 64> transport_key{};
  transport_key.fill(0x02);
  OwnRouteFlags flags;
  base::log::Capture quiet;
  const auto published = publish_own_route({signer, dest_of(5), transport_key, 1, *view}, flags);
  ASSERT_EQ(published.kind, OwnRouteOutcome::Kind::Emitted) << published.reason;

  const auto rooting = rooting_directory_over(store->directory);
  EXPECT_TRUE(rooting->has_verified_transport_binding(node.key_id, dest_of(5)));
  EXPECT_FALSE(rooting->has_verified_transport_binding(node.key_id, dest_of(6)))
      << "the route names another destination";
  EXPECT_FALSE(rooting->has_verified_transport_binding("unknown-key", dest_of(5)));

  // The held route is read as stored, whichever destination a check asked about.
  const StoredSignedRoute held = rooting->stored_signed_route(node.key_id);
  ASSERT_TRUE(held.row) << held.error.value_or("no row");
  EXPECT_EQ(held_signed_route_text(held),
            "dest=" + base::hex_encode(dest_of(5)) + " hybrid=true epoch=1 provenance=rooted");
  const StoredSignedRoute none = rooting->stored_signed_route("unknown-key");
  EXPECT_FALSE(none.row);
  EXPECT_FALSE(none.error);
  EXPECT_EQ(held_signed_route_text(none), "none");
}

INSTANTIATE_TEST_SUITE_P(Backends, SignedRouteCheck,
                         ::testing::Values(testing::Backend::Memory, testing::Backend::Sqlite),
                         [](const auto& info) { return testing::backend_name(info.param); });

// Scoped links to one member address, some closed, some leased, some not scoped at all.
struct ScopedRig {
  ScopedLinksByDestination lists;
  LinkPlanes planes;
  std::shared_ptr<ScopedLinkLeaseSet> leases = std::make_shared<ScopedLinkLeaseSet>();
  std::set<std::array<std::uint8_t, 16>> active;
  std::optional<ScopedLinkLease> reserve(const MeshDestination& member) {
    return reserve_idle_scoped_link([this](const auto& link) { return active.contains(link); },
                                    lists, planes, leases, member);
  }
  void open(const MeshDestination& member, std::uint8_t n, std::optional<bool> scoped = true) {
    lists.lists[member].push_back(dest_of(n));
    if (scoped) planes.planes[dest_of(n)] = *scoped;
    active.insert(dest_of(n));
  }
};

TEST(ScopedLinkLeases, TheFirstLiveScopedUnleasedLinkIsLeasedUntilTheLeaseDrops) {
  ScopedRig rig;
  const MeshDestination member = dest_of(0xA0);
  EXPECT_FALSE(rig.reserve(member)) << "nothing opened to the member";
  rig.open(member, 1);
  rig.open(member, 2, false);         // identity plane
  rig.open(member, 3, std::nullopt);  // no plane recorded
  rig.open(member, 4);
  rig.open(member, 5);
  rig.active.erase(dest_of(1));  // closed since

  std::optional<ScopedLinkLease> first = rig.reserve(member);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->link(), dest_of(4)) << "closed, identity-plane and unplaned links are passed";
  EXPECT_EQ(rig.lists.lists[member].size(), 4u) << "the closed link is pruned, the order kept";
  EXPECT_EQ(rig.lists.lists[member].front(), dest_of(2));
  std::optional<ScopedLinkLease> second = rig.reserve(member);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->link(), dest_of(5)) << "a leased link is skipped";
  EXPECT_FALSE(rig.reserve(member)) << "every scoped link is leased";

  first.reset();
  EXPECT_FALSE(rig.leases->held.contains(dest_of(4))) << "dropping the lease gives the link back";
  const auto again = rig.reserve(member);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->link(), dest_of(4));

  // A second lease of a held link, dropped, frees the link for both holders.
  {
    const ScopedLinkLease extra = lease_scoped_link(rig.leases, dest_of(5));
    EXPECT_TRUE(rig.leases->held.contains(dest_of(5)));
  }
  EXPECT_FALSE(rig.leases->held.contains(dest_of(5)));
}

TEST(ScopedLinkLeases, AMemberWhoseLinksAllClosedLosesItsEntry) {
  ScopedRig rig;
  const MeshDestination member = dest_of(0xB0);
  rig.open(member, 1);
  rig.open(member, 2);
  rig.active.clear();
  EXPECT_FALSE(rig.reserve(member));
  EXPECT_FALSE(rig.lists.lists.contains(member));
  EXPECT_TRUE(rig.leases->held.empty());
}

bravindle::LinkId link_id_of(std::uint8_t n) {
  bravindle::LinkId id;
  id.bytes.fill(n);
  return id;
}

// The node's word lands while the wait is on: once the waiting thread sleeps in it.
TEST(AwaitLinkOutcome, ReportsTheNodesWordClosedOrTimedOut) {
  const pid_t waiting = test_support::kernel_thread_id();
  const auto once_waiting = [waiting] {
    test_support::eventually([&] { return test_support::sleeps_in_kernel(waiting); });
  };
  {
    bravindle::LinkWaiterRegistry registry;
    const auto waiter = registry.register_waiter(link_id_of(1));
    std::jthread node([&] {
      once_waiting();
      registry.record_established(link_id_of(1));
    });
    const LinkOutcome outcome = await_link_outcome(waiter, 120s);
    EXPECT_EQ(outcome.kind, LinkOutcome::Kind::Established);
    EXPECT_EQ(link_outcome_text(outcome), "established");
  }
  {
    // The node drops the pending link without a word: closed, long before the limit.
    bravindle::LinkWaiterRegistry registry;
    const auto waiter = registry.register_waiter(link_id_of(2));
    std::jthread node([&] {
      once_waiting();
      registry.close();
    });
    const auto started = Clock::now();
    const LinkOutcome outcome = await_link_outcome(waiter, 120s);
    EXPECT_EQ(outcome.kind, LinkOutcome::Kind::Closed);
    EXPECT_EQ(link_outcome_text(outcome), "closed");
    EXPECT_LT(Clock::now() - started, 60s);
  }
  {
    bravindle::LinkWaiterRegistry registry;
    const auto waiter = registry.register_waiter(link_id_of(3));
    const LinkOutcome outcome = await_link_outcome(waiter, 30ms);
    EXPECT_EQ(outcome.kind, LinkOutcome::Kind::TimedOut);
    EXPECT_EQ(link_outcome_text(outcome), "timed out");
    // A later word is not looked at by the wait that gave up.
    registry.record_established(link_id_of(3));
  }
  {
    // A limit the clock cannot add still waits, and a stop ends the wait.
    bravindle::LinkWaiterRegistry registry;
    const auto waiter = registry.register_waiter(link_id_of(4));
    std::atomic<bool> stop{false};
    std::jthread stopper([&] {
      once_waiting();
      stop = true;
    });
    const LinkOutcome outcome =
        await_link_outcome(waiter, std::chrono::nanoseconds::max(), [&] { return stop.load(); });
    EXPECT_EQ(outcome.kind, LinkOutcome::Kind::TimedOut);
  }
  {
    // A waiter registered after the node closed reports closed at once.
    bravindle::LinkWaiterRegistry registry;
    registry.close();
    EXPECT_EQ(await_link_outcome(registry.register_waiter(link_id_of(5)), 120s).kind,
              LinkOutcome::Kind::Closed);
  }
}

TEST(LinkTexts, HexOrDashAndIdentityHash) {
  EXPECT_EQ(hex_or_dash(std::nullopt), "-");
  std::array<std::uint8_t, 16> value{};
  value[0] = 0xAB;
  value[15] = 0x01;
  EXPECT_EQ(hex_or_dash(value), "ab000000000000000000000000000001");

  EXPECT_EQ(identity_hash_of(std::nullopt), std::nullopt);
  std::array<std::uint8_t, 64> private_key{};
  private_key.fill(0x11);
  auto made = bravindle::Identity::from_private_key(private_key);
  ASSERT_TRUE(made.ok());
  const bravindle::Identity identity = made.value();
  EXPECT_EQ(identity_hash_of(identity), std::optional(identity.hash()));
}

}  // namespace
}  // namespace fenra::edge::transport
