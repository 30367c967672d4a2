/*
 * Tests the loop that keeps a shared-instance lease alive, through each way it can end: the stop
 * signal, a takeover by a sibling, and a run of backend errors. The first two run against real
 * stores, where the test acquires a lease, hands a copy to the loop on a second thread, and reads
 * the directory to see what the loop did to it. The last uses a directory double that throws on
 * each refresh and runs on the test's own thread. Log lines captured from the start of each test
 * serve as evidence, so a thread is joined before its messages are counted.
 */
#include "fenra/edge/assembly/shared_instance_heartbeat.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "fenra/testing/eventually.hpp"
#include "edge/tests/edge_test_support.hpp"
#include "fenra/base/log.hpp"
#include "fenra/federation/generated/not_carried_directory.hpp"

namespace fenra::edge::assembly {
namespace {

using namespace std::chrono_literals;
namespace et = fenra::edge::testing;
using et::Backend;

constexpr std::string_view kName = "fenra-shared";

// Matches the whole message, so a changed word or dash in the logged text makes the count 0. The
// events are kept in one local so that begin and end belong to the same sequence.
int count_of(const base::log::Capture& capture, std::string_view message) {
  const auto events = capture.events();
  return static_cast<int>(std::count_if(events.begin(), events.end(), [&](const auto& e) {
    return e.message == message;
  }));
}

class Heartbeat : public ::testing::TestWithParam<Backend> {
 protected:
  // GoogleTest builds a new fixture for each test, so each one opens its own store and finds no
  // lease under kName from an earlier test.
  std::unique_ptr<et::Store> store_ = et::open_store(GetParam());
  const federation::FederationDirectory& dir() const { return *store_->directory; }
};

TEST_P(Heartbeat, KeepsTheLeaseFreshSoNoSiblingTakesItOverAndStopsOnTheSignal) {
  base::log::Capture capture;
  const auto held = dir().try_acquire_shared_instance(kName, 4101, "host-a", std::nullopt);
  ASSERT_TRUE(held);
  ShutdownSender stop;
  std::thread beat(
      [&] { run_shared_instance_heartbeat(store_->directory, *held, stop.subscribe(), 20ms); });
  // Refreshed for 300 ms (some fifteen beats)...
  const auto refreshed_since = [&](std::int64_t ms) {
    // A lookup that finds no lease counts as not yet refreshed, so polling goes on rather than
    // dereferencing an empty optional.
    const auto lease = dir().lookup_shared_instance_lease(kName);
    return lease && lease->last_heartbeat_at.unix_nanos() >=
                        held->last_heartbeat_at.unix_nanos() + ms * 1'000'000;
  };
  EXPECT_TRUE(fenra::test_support::eventually([&] { return refreshed_since(300); }));
  // ...the lease is fresh to a sibling whose staleness window, 150 ms short of the lease's age,
  // would free a lease never refreshed since it was taken.
  const std::int64_t age_ns = static_cast<std::int64_t>(base::Instant::now().unix_nanos() -
                                                        held->last_heartbeat_at.unix_nanos());
  // With a lease taken 320 ms ago the window is 170 ms: a heartbeat still at the acquire time
  // would be 320 ms old and stale, while one refreshed some 20 ms ago is well inside it.
  const std::int64_t window_ns = age_ns - 150'000'000;
  // The lease has been seen refreshed 300 ms after it was taken, so its age is at least that and
  // the window at least 150 ms. This also keeps a negative value out of the unsigned casts below.
  ASSERT_GE(window_ns, 150'000'000);
  EXPECT_EQ(dir().try_acquire_shared_instance(
                kName, 4102, "host-b",
                records::Duration{static_cast<std::uint64_t>(window_ns / 1'000'000'000),
                                  static_cast<std::uint32_t>(window_ns % 1'000'000'000)}),
            std::nullopt);
  const auto now = dir().lookup_shared_instance_lease(kName);
  ASSERT_TRUE(now);
  EXPECT_GT(now->last_heartbeat_at, held->last_heartbeat_at);
  EXPECT_EQ(now->owner_pid, 4101);
  // Refreshing moves the heartbeat time but leaves the version where the acquisition put it.
  EXPECT_EQ(now->lease_version, 1);
  stop.send();
  // The exit message is logged on the other thread, so counting before the join could miss it.
  beat.join();
  EXPECT_EQ(count_of(capture, "shared-instance heartbeat: shutdown signal received; exiting loop"),
            1);
  EXPECT_EQ(count_of(capture, "shared-instance heartbeat backend error"), 0);
}

TEST_P(Heartbeat, ALeaseTakenOverByASiblingEndsTheHeartbeat) {
  base::log::Capture capture;
  const auto held = dir().try_acquire_shared_instance(kName, 4101, "host-a", std::nullopt);
  ASSERT_TRUE(held);
  // A sibling to whom every lease not refreshed this instant is stale takes it over (once the
  // clock, read to the microsecond, has moved on from the lease's heartbeat); the heartbeat's
  // first refresh of the lease it holds comes after.
  ASSERT_TRUE(fenra::test_support::eventually([&] {
    return base::Instant::now().unix_nanos() > held->last_heartbeat_at.unix_nanos() + 1000;
  }));
  const auto taken =
      dir().try_acquire_shared_instance(kName, 4102, "host-b", records::Duration{0, 0});
  ASSERT_TRUE(taken);
  ShutdownSender stop;
  // The loop gets the lease as host-a first held it, although the directory now records host-b. No
  // stop is sent, so the join returns only if the loop notices the loss by itself.
  std::thread beat(
      [&] { run_shared_instance_heartbeat(store_->directory, *held, stop.subscribe(), 20ms); });
  beat.join();  // ends by itself
  EXPECT_EQ(count_of(capture,
                     "Reticulum shared-instance lease was stolen (sibling promoted; this process is "
                     "demoted to a stale server). Restart this worker to re-elect."),
            1);
  // Compares the whole lease, so even a refreshed heartbeat time on the sibling's lease would fail
  // here.
  EXPECT_EQ(dir().lookup_shared_instance_lease(kName), taken);  // the heartbeat left it alone
}

// Runs each Heartbeat test once per backend, with the backend's name as the suffix of the test
// name.
INSTANTIATE_TEST_SUITE_P(Backends, Heartbeat, ::testing::Values(Backend::Memory, Backend::Sqlite),
                         [](const auto& info) { return et::backend_name(info.param); });

// A directory whose every refresh fails.
class Unreachable final : public federation::NotCarriedDirectory {
 public:
  const FederationDirectory& as_directory() const override { return *this; }
  std::shared_ptr<const records::AttestationRoots> attestation_roots() const override {
    return nullptr;
  }
  std::optional<std::string> node_key_id() const override { return std::nullopt; }
  std::uint32_t withdraws_walk_depth() const override { return 0; }
  records::StandingCache* standing_cache() const override { return nullptr; }
  std::optional<records::PeerQuotaObservation> peer_quota_observation() const override {
    return std::nullopt;
  }
  std::optional<records::SharedInstanceLease> heartbeat_shared_instance(
      const records::SharedInstanceLease&) const override {
    // Counted before the throw, so failed attempts are included. The field is mutable because the
    // overridden method is const.
    ++calls;
    throw base::Error("directory unreachable");
  }
  mutable int calls = 0;
};

TEST(HeartbeatFailures, SixBackendErrorsInARowAbandonTheHeartbeat) {
  base::log::Capture capture;
  auto directory = std::make_shared<Unreachable>();
  records::SharedInstanceLease lease;
  lease.instance_name = std::string(kName);
  ShutdownSender stop;
  // Called without a thread, so the plain int counter needs no synchronisation. Each of the six
  // failed refreshes logs one error, and the sixth also logs the abandonment, with no stop signal
  // sent.
  run_shared_instance_heartbeat(directory, lease, stop.subscribe(), 1ms);  // returns by itself
  EXPECT_EQ(directory->calls, 6);
  EXPECT_EQ(count_of(capture, "shared-instance heartbeat backend error"), 6);
  EXPECT_EQ(count_of(capture,
                     "shared-instance heartbeat: 6 consecutive backend errors \u2014 abandoning "
                     "heartbeat task. Lease will expire after the staleness window."),
            1);
}

}  // namespace
}  // namespace fenra::edge::assembly
