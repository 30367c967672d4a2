/*
 * Runs the loop that keeps a shared-instance lease fresh and checks the three ways it ends: a stop
 * signal, a takeover by a sibling, and six backend errors in a row. The loop blocks its caller, so
 * the first two tests put it on a thread while the test thread plays the sibling, trying to
 * acquire the same lease with a one-second staleness window. The failure test runs it inline
 * because it has to end by itself. Each ending is recognised by its log message, so the log
 * capture is created before the loop starts.
 */
#include "fenra/edge/assembly/shared_instance_heartbeat.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "edge_test_support.hpp"
#include "fenra/base/log.hpp"
#include "fenra/federation/generated/not_carried_directory.hpp"

namespace fenra::edge::assembly {
namespace {

using namespace std::chrono_literals;
namespace et = fenra::edge::testing;
using et::Backend;

constexpr std::string_view kName = "fenra-shared";

// Compares whole messages, so an expected text must match the logged one exactly. Works on the
// list that events() returned at the time of the call.
int count_of(const base::log::Capture& capture, std::string_view message) {
  const auto events = capture.events();
  return static_cast<int>(std::count_if(events.begin(), events.end(), [&](const auto& e) {
    return e.message == message;
  }));
}

// Opens a store for each test on the backend given as parameter, so no lease carries over from one
// test to the next.
class Heartbeat : public ::testing::TestWithParam<Backend> {
 protected:
  std::unique_ptr<et::Store> store_ = et::open_store(GetParam());
  const federation::FederationDirectory& dir() const { return *store_->directory; }
};

// The timing carries the proof: the loop refreshes every 100 ms, and the sibling tries after 1500
// ms, when an unrefreshed lease would be 500 ms past its window.
TEST_P(Heartbeat, KeepsTheLeaseFreshSoNoSiblingTakesItOverAndStopsOnTheSignal) {
  base::log::Capture capture;
  const auto held = dir().try_acquire_shared_instance(kName, 4101, "host-a", std::nullopt);
  ASSERT_TRUE(held);
  ShutdownSender stop;
  std::thread beat(
      [&] { run_shared_instance_heartbeat(store_->directory, *held, stop.subscribe(), 100ms); });
  // Past a one-second staleness window the lease would be free, were it not refreshed.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(dir().try_acquire_shared_instance(kName, 4102, "host-b", records::Duration{1, 0}),
            std::nullopt);
  const auto now = dir().lookup_shared_instance_lease(kName);
  ASSERT_TRUE(now);
  // A refresh moves only the heartbeat time; owner and version stay as acquired.
  EXPECT_GT(now->last_heartbeat_at, held->last_heartbeat_at);
  EXPECT_EQ(now->owner_pid, 4101);
  EXPECT_EQ(now->lease_version, 1);
  // The signal has to go out before the join, since a healthy loop has no other reason to return.
  stop.send();
  beat.join();
  EXPECT_EQ(count_of(capture, "shared-instance heartbeat: shutdown signal received; exiting loop"),
            1);
  EXPECT_EQ(count_of(capture, "shared-instance heartbeat backend error"), 0);
}

TEST_P(Heartbeat, ALeaseTakenOverByASiblingEndsTheHeartbeat) {
  base::log::Capture capture;
  const auto held = dir().try_acquire_shared_instance(kName, 4101, "host-a", std::nullopt);
  ASSERT_TRUE(held);
  ShutdownSender stop;
  // The first refresh comes after the sibling has taken the stale lease over.
  std::thread beat(
      [&] { run_shared_instance_heartbeat(store_->directory, *held, stop.subscribe(), 2500ms); });
  std::this_thread::sleep_for(1200ms);
  // At 1200 ms the lease is older than the one-second window and the loop's first refresh at 2500
  // ms is still ahead, so the sibling wins. That refresh then finds a lease that is no longer its
  // own.
  const auto taken = dir().try_acquire_shared_instance(kName, 4102, "host-b", records::Duration{1, 0});
  ASSERT_TRUE(taken);
  beat.join();  // ends by itself
  EXPECT_EQ(count_of(capture,
                     "Reticulum shared-instance lease was stolen (sibling promoted; this process is "
                     "demoted to a stale server). Restart this worker to re-elect."),
            1);
  EXPECT_EQ(dir().lookup_shared_instance_lease(kName), taken);  // the heartbeat left it alone
}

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
    ++calls;
    // Thrown as the library's own error type, which the loop counts and survives until the limit.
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
  // Runs on the test's own thread; the 1 ms interval keeps the six attempts short.
  run_shared_instance_heartbeat(directory, lease, stop.subscribe(), 1ms);  // returns by itself
  // Six calls for six logged errors: one attempt per beat, and no further one after giving up.
  EXPECT_EQ(directory->calls, 6);
  EXPECT_EQ(count_of(capture, "shared-instance heartbeat backend error"), 6);
  EXPECT_EQ(count_of(capture,
                     "shared-instance heartbeat: 6 consecutive backend errors \u2014 abandoning "
                     "heartbeat task. Lease will expire after the staleness window."),
            1);
}

}  // namespace
}  // namespace fenra::edge::assembly
