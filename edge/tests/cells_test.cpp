// The re-installable cells, the runtime trust overrides and the small shared tables of an edge.

#include <gtest/gtest.h>

#include <thread>

#include "fenra/testing/eventually.hpp"
#include "edge_test_support.hpp"
#include "fenra/edge/inbound.hpp"

namespace fenra::edge {
namespace {

using testing::Backend;

class Swarm final : public SwarmRuntime {
 public:
  explicit Swarm(Timings timings) : timings_(timings) {}
  Timings timings() const override { return timings_; }
  std::optional<std::string> admit_inbound_holding_claim(std::string_view,
                                                         std::string_view) override {
    return std::nullopt;
  }
  void store_holding_claim(const HoldingClaim&) override {}

 private:
  Timings timings_;
};

// The score itself is never looked at here; the tests compare pointers to tell the wired scorer
// from an installed one.
class FixedScore final : public federation::TrustScoring {
 public:
  std::variant<double, federation::TrustScoringError> score(std::string_view) const override {
    return 0.5;
  }
};

class Cells : public ::testing::Test {
 protected:
  void SetUp() override {
    // Takes the log events of the setup and ends with it, so a test's own capture begins without
    // them.
    base::log::Capture quiet;
    store_ = testing::open_store(Backend::Memory);
    node_ = testing::make_node(81, *store_->directory);
    EdgeConfig config = EdgeConfig::defaults();
    // This threshold and the disabled short circuit both differ from what the override test
    // installs, so each change and each return to the configuration is visible.
    config.trust_threshold = 0.25;
    config.trust_short_circuit_enabled = false;
    edge_.emplace(EdgeBuilder()
                      .transport(std::make_shared<testing::InProcessTransport>("inproc"))
                      .config(config)
                      .directory(store_->directory)
                      .outbound_queue(store_->queue)
                      .local_signer(node_.signer)
                      .trust_scoring(wired_)
                      .build());
  }
  // Initialized with the fixture, so it exists before SetUp hands it to the builder, and tests can
  // compare against it later.
  std::shared_ptr<const federation::TrustScoring> wired_ = std::make_shared<FixedScore>();
  std::unique_ptr<testing::Store> store_;
  testing::Node node_;
  std::optional<Edge> edge_;
};

TEST_F(Cells, ReinstallOfTheSameObjectIsIdempotentAnotherReplacesIt) {
  base::log::Capture capture;
  // Installing the same object again is logged at debug, so the level has to be lowered for that
  // event to be captured. It is set back to info before the checks, since a failing ASSERT would
  // return early and leave it changed.
  base::log::set_level(base::log::Level::kDebug);
  auto first = std::make_shared<Swarm>(SwarmRuntime::Timings{});
  auto second = std::make_shared<Swarm>(SwarmRuntime::Timings{});
  edge_->install_swarm_runtime(first);
  const std::shared_ptr<SwarmRuntime> held = edge_->swarm_runtime_cell().current();
  edge_->install_swarm_runtime(first);
  edge_->install_swarm_runtime(second);
  base::log::set_level(base::log::Level::kInfo);
  std::vector<base::log::Level> levels;
  for (const auto& event : capture.events()) {
    levels.push_back(event.level);
    ASSERT_EQ(event.fields.size(), 1u);
    EXPECT_EQ(event.fields[0].value, "swarm_runtime");
  }
  // Three installs leave two events: the first into the empty cell logs nothing, the repeat logs
  // at debug and the replacement at info.
  EXPECT_EQ(levels, (std::vector{base::log::Level::kDebug, base::log::Level::kInfo}));
  EXPECT_EQ(edge_->swarm_runtime_cell().current(), second);
  EXPECT_EQ(held, first);  // a holder of the old object keeps it
}

TEST_F(Cells, SwarmTimingsArePublishedInMilliseconds) {
  using namespace std::chrono;
  edge_->install_swarm_runtime(std::make_shared<Swarm>(SwarmRuntime::Timings{
      duration_cast<nanoseconds>(milliseconds(1600)), nanoseconds(2'500'999'999)}));
  // The cadence is published doubled, 2 * 1600 ms = 3200. The second timing is not doubled, and
  // its 2,500,999,999 ns are cut to 2500 ms.
  EXPECT_EQ(edge_->swarm_double_cadence_ms(), 3200u);
  EXPECT_EQ(edge_->swarm_second_ms(), 2500u);
  // Doubled exactly: the longest cadence there is, twice over, still fits in 64-bit
  // milliseconds (2 * (2^63 - 1) ns, whole milliseconds).
  edge_->install_swarm_runtime(
      std::make_shared<Swarm>(SwarmRuntime::Timings{nanoseconds::max(), nanoseconds::max()}));
  // The doubling must come before the division and needs more than a signed 64-bit count:
  // 18,446,744,073,709,551,614 ns give 18,446,744,073,709 ms. Dividing first would give 2 *
  // 9,223,372,036,854, which ends in 708.
  EXPECT_EQ(edge_->swarm_double_cadence_ms(), 18'446'744'073'709u);
  EXPECT_EQ(edge_->swarm_second_ms(), 9'223'372'036'854u);
  // A sub-millisecond remainder of the doubled cadence is dropped, not rounded: 2 * 0.7 ms.
  edge_->install_swarm_runtime(
      std::make_shared<Swarm>(SwarmRuntime::Timings{microseconds(700), nanoseconds(999'999)}));
  // 1,400,000 ns are cut to 1 ms; cutting 0.7 ms first and then doubling would give 0. The 999,999
  // ns below fall just short of one millisecond.
  EXPECT_EQ(edge_->swarm_double_cadence_ms(), 1u);
  EXPECT_EQ(edge_->swarm_second_ms(), 0u);
}

TEST_F(Cells, TrustOverridesReplaceTheConfiguredSettingsUntilCleared) {
  DispatchSettings settings = effective_dispatch_settings(*edge_);
  EXPECT_FALSE(settings.trust_short_circuit_enabled);
  EXPECT_EQ(settings.trust_threshold, 0.25);
  EXPECT_EQ(settings.trust_scoring, wired_);

  const auto installed = std::make_shared<FixedScore>();
  // Zero is a real override, distinct from nullopt, which clears it.
  edge_->set_trust_threshold_override(0.0);
  edge_->set_trust_scoring_override(installed);
  // The settings are a snapshot, so they are fetched anew after each change to the overrides.
  settings = effective_dispatch_settings(*edge_);
  // The configuration has the short circuit off; setting a threshold override is enough to turn it
  // on.
  EXPECT_TRUE(settings.trust_short_circuit_enabled);
  EXPECT_EQ(settings.trust_threshold, 0.0);
  EXPECT_EQ(settings.trust_scoring, installed);
  // The run loop's per-frame tasks keep the configured settings.
  EXPECT_FALSE(configured_dispatch_settings(*edge_).trust_short_circuit_enabled);

  edge_->set_trust_threshold_override(std::nullopt);
  edge_->set_trust_scoring_override(nullptr);
  settings = effective_dispatch_settings(*edge_);
  EXPECT_FALSE(settings.trust_short_circuit_enabled);
  EXPECT_EQ(settings.trust_threshold, 0.25);
  EXPECT_EQ(settings.trust_scoring, wired_);
}

TEST_F(Cells, CancellingAWaiterWakesItClosed) {
  edge_->cancel_ephemeral_waiter(std::nullopt);
  edge_->cancel_ephemeral_waiter(BodyDigest{1});  // nothing registered: nothing happens
  OneShot<std::vector<std::uint8_t>> waiter;
  edge_->register_ephemeral_waiter(BodyDigest{2}, waiter);
  // Taken on the test's own thread before the canceller starts, so that the canceller watches this
  // thread and not itself.
  const pid_t waiting = test_support::kernel_thread_id();
  std::jthread canceller([&] {
    // Once the wait below is on: this thread sleeps in it.
    test_support::eventually([&] { return test_support::sleeps_in_kernel(waiting); });
    edge_->cancel_ephemeral_waiter(BodyDigest{2});
  });
  const auto started = std::chrono::steady_clock::now();
  // A timeout would come back empty as well. The elapsed time, under 5 of the 10 seconds allowed,
  // is what shows that the cancel ended the wait.
  EXPECT_FALSE(waiter.wait_for(std::chrono::seconds(10)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_TRUE(waiter.completed());
  // Cancelling also removes the waiter from the edge's table, so nothing is left to take.
  EXPECT_FALSE(edge_->take_ephemeral_waiter(BodyDigest{2}));
}

// A value that lands after a wait has timed out is no closed channel: it is still taken, once.
TEST(OneShotCell, AValueLandingAfterATimedOutWaitIsTakenAndOnlyACloseIsEmpty) {
  // The wait gives up before anything was sent, and that must not close the cell: the later send
  // still succeeds.
  OneShot<int> answered;
  EXPECT_FALSE(answered.wait_for(std::chrono::nanoseconds(0)));
  EXPECT_FALSE(answered.closed_empty());
  EXPECT_TRUE(answered.send(7));
  EXPECT_FALSE(answered.closed_empty());
  EXPECT_FALSE(answered.close());  // a late close changes nothing
  EXPECT_EQ(answered.wait_for(std::chrono::nanoseconds(0)), 7);

  // Whichever of send and close comes first settles the cell. Here it is the close, so the send
  // reports false and its value is never seen.
  OneShot<int> closed;
  EXPECT_TRUE(closed.close());
  EXPECT_TRUE(closed.closed_empty());
  EXPECT_FALSE(closed.send(7));
  EXPECT_FALSE(closed.wait_for(std::chrono::nanoseconds(0)));
}

// A wait with no bound (the longest timeout there is, as an opaque request's overflowing
// deadline asks for) waits for the value; it does not end at once as a wrapped deadline would.
TEST(OneShotCell, AnUnboundedWaitWaitsForItsValue) {
  OneShot<int> answer;
  const pid_t waiting = test_support::kernel_thread_id();
  std::jthread sender([&] {
    // The value is sent only once the test thread is asleep in its wait. Sent earlier, it could be
    // picked up at once and the test would not show that the wait lasts.
    test_support::eventually([&] { return test_support::sleeps_in_kernel(waiting); });
    answer.send(9);
  });
  EXPECT_EQ(answer.wait_for(std::chrono::nanoseconds::max()), 9);
}

TEST_F(Cells, RemovingASubscriberEndsItsStreamOnlyWithItsLastSender) {
  // Two entries share this one stream, so it has two senders; `alone` below has a single one.
  auto shared = std::make_shared<EventStream<OpaqueEventItem>>();
  const std::uint64_t one = edge_->add_opaque_subscriber(3, shared);
  const std::uint64_t two = edge_->add_opaque_subscriber(3, shared);
  auto alone = std::make_shared<EventStream<OpaqueEventItem>>();
  const std::uint64_t three = edge_->add_opaque_subscriber(4, alone);
  EXPECT_TRUE(edge_->remove_opaque_subscriber(one));
  EXPECT_FALSE(edge_->remove_opaque_subscriber(one));
  EXPECT_FALSE(shared->ended());  // the other entry still sends into it
  // Goes to the subscribers registered under 3. Entry `two` is the only one left there, and it
  // still delivers into the shared stream.
  edge_->fan_out_opaque_event({"k", 3, {1}});
  EXPECT_TRUE(shared->next(std::chrono::seconds(1)));
  EXPECT_TRUE(edge_->remove_opaque_subscriber(three));
  EXPECT_TRUE(alone->ended());
  // The stream has ended and holds nothing, so next comes back empty.
  EXPECT_FALSE(alone->next(std::chrono::seconds(1)));
  EXPECT_TRUE(edge_->remove_opaque_subscriber(two));
  EXPECT_TRUE(shared->ended());
}

TEST_F(Cells, ServingStartsOnce) {
  EXPECT_FALSE(edge_->serving_since());
  edge_->mark_serving_started();
  const auto first = edge_->serving_since();
  // A second call must not move the start time, which is compared with the one read before it.
  edge_->mark_serving_started();
  EXPECT_EQ(edge_->serving_since(), first);
}

}  // namespace
}  // namespace fenra::edge
