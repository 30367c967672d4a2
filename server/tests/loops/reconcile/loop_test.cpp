// The replication reconciler's loop with a real nudge signal and stop watch: the first pass runs
// at start, a nudge wakes a pass at once, nudges during a pass cost one extra pass, a failing
// pass is logged and the loop goes on, the stop ends it; and the consent peer-set diff.

#include "loops/reconcile/reconcile_loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "node/config_plane/reconcile.hpp"
#include "fenra/testing/eventually.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/consent_sweep.hpp"
#include "loops/reconcile/reconcile_tick.hpp"

namespace fenra::server::loops::reconcile {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;

// A pass that counts its calls and can be held inside the call until released.
struct Passes {
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  int finished = 0;
  bool hold = false;
  int fail_call = -1;  // this call number (1-based) throws
  PeerSet peers{"peer-a"};

  PeerSet run() {
    std::unique_lock lock(mutex);
    const int call = ++started;
    changed.notify_all();
    changed.wait(lock, [&] { return !hold; });
    ++finished;
    changed.notify_all();
    if (call == fail_call) throw std::runtime_error("store unreachable");
    return peers;
  }
  bool wait_finished(int n, std::chrono::milliseconds within = 3s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, within, [&] { return finished >= n; });
  }
  bool wait_started(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 3s, [&] { return started >= n; });
  }
  void set_hold(bool value) {
    std::lock_guard lock(mutex);
    hold = value;
    changed.notify_all();
  }
  int finished_count() {
    std::lock_guard lock(mutex);
    return finished;
  }
};

class ReconcileLoop : public ::testing::Test {
 protected:
  void start(std::uint64_t secs = 3600) {
    secs_ = secs;
    ReplicationReconcileState state{"node-1",
                                    [this] { return secs_.load(); },
                                    [this](const std::string& node) {
                                      EXPECT_EQ(node, "node-1");
                                      waits_at_pass_ = nudge_->waits();
                                      return passes_.run();
                                    },
                                    [this](std::string_view reason) {
                                      EXPECT_EQ(reason, "consent peer set gained a peer");
                                      ++kicks_;
                                    },
                                    nudge_,
                                    stop_.subscribe()};
    thread_ = std::thread(
        [state = std::move(state)]() mutable { replication_reconcile_loop(std::move(state)); });
  }
  // True once the last pass begun has finished and the loop has since begun a wait for a nudge
  // with none pending: no further pass comes until a nudge (or the hour's boundary).
  bool idle() {
    std::lock_guard lock(passes_.mutex);
    return passes_.finished == passes_.started && nudge_->waits() > waits_at_pass_.load();
  }
  void TearDown() override {
    stop_.send(true);
    if (thread_.joinable()) thread_.join();
  }

  base::log::Capture capture_;
  Passes passes_;
  std::atomic<std::uint64_t> secs_{3600};
  std::atomic<int> kicks_{0};
  std::atomic<std::uint64_t> waits_at_pass_{0};  // the nudge's waits as the last pass began
  std::shared_ptr<node::config_plane::ConfigWake> nudge_ = std::make_shared<node::config_plane::ConfigWake>();
  WatchSender stop_;
  std::thread thread_;
};

int count_of(const base::log::Capture& capture, std::string_view message) {
  int n = 0;
  for (const auto& e : capture.events()) n += e.message == message ? 1 : 0;
  return n;
}

TEST_F(ReconcileLoop, FirstPassAtStartAndANudgeWakesOneAtOnce) {
  start();
  ASSERT_TRUE(passes_.wait_finished(1));
  // The diff runs after the pass returns: the first set gained peer-a.
  EXPECT_TRUE(eventually([&] { return kicks_.load() > 0; }));
  EXPECT_EQ(kicks_.load(), 1);
  nudge_->notify();
  ASSERT_TRUE(passes_.wait_finished(2, 1s)) << "a nudge must not wait for the hour's boundary";
  ASSERT_TRUE(eventually([&] { return idle(); }));
  EXPECT_EQ(passes_.finished_count(), 2);
  EXPECT_EQ(kicks_.load(), 1);  // the same set again: no diff, no kick
  EXPECT_EQ(count_of(capture_, "replication converged to 1 consent peers"), 1);
}

TEST_F(ReconcileLoop, NudgesDuringAPassGiveExactlyOneExtraPass) {
  passes_.set_hold(true);
  start();
  ASSERT_TRUE(passes_.wait_started(1));
  for (int i = 0; i < 3; ++i) nudge_->notify();
  passes_.set_hold(false);
  ASSERT_TRUE(passes_.wait_finished(2));
  ASSERT_TRUE(eventually([&] { return idle(); }));
  EXPECT_EQ(passes_.finished_count(), 2);
}

TEST_F(ReconcileLoop, AFailingPassIsLoggedAndTheLoopGoesOn) {
  passes_.fail_call = 1;
  start();
  ASSERT_TRUE(passes_.wait_finished(1));
  nudge_->notify();
  ASSERT_TRUE(passes_.wait_finished(2));
  EXPECT_TRUE(eventually([&] { return kicks_.load() > 0; }));
  bool warned = false;
  for (const auto& e : capture_.events()) {
    if (e.message == "replication reconcile tick failed \u2014 skipping") {
      warned = e.level == base::log::Level::kWarn && e.fields.size() == 1 &&
               e.fields[0].value == "store unreachable";
    }
  }
  EXPECT_TRUE(warned);
  // The failed pass left the previous set unknown, so the good one reports its gain.
  EXPECT_EQ(kicks_.load(), 1);
}

TEST_F(ReconcileLoop, StopEndsTheLoopAndARetuneIsLoggedOnce) {
  start(0);  // 0 means 30 s
  ASSERT_TRUE(passes_.wait_finished(1));
  secs_ = 120;
  nudge_->notify();
  ASSERT_TRUE(passes_.wait_finished(2));
  nudge_->notify();
  ASSERT_TRUE(passes_.wait_finished(3));
  EXPECT_EQ(count_of(capture_, "replication reconcile cadence retuned from config:* (hot)"), 1);
  const auto t0 = std::chrono::steady_clock::now();
  stop_.send(true);
  thread_.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_EQ(count_of(capture_, "replication reconciler shutting down"), 1);
}

TEST(ReconcileNudge, TheProcessSignalStoresOnePermit) {
  const auto signal = node::replication_reconcile_signal();
  while (signal->wait_for(0ms)) {
  }
  node::nudge_replication_reconcile("consent grant emitted");
  node::nudge_replication_reconcile("consent grant emitted");
  EXPECT_TRUE(signal->wait_for(0ms));
  EXPECT_FALSE(signal->wait_for(0ms));
}

TEST(ConsentPeerDiff, GainedAndLostAgainstThePreviousSet) {
  int kicks = 0;
  const auto kick = [&](std::string_view) { ++kicks; };
  std::optional<PeerSet> previous;
  // An unknown previous set counts as empty, even when the new set is empty too.
  auto first = diff_consent_peers(previous, {}, kick);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->first.empty() && first->second.empty());
  EXPECT_EQ(kicks, 0);
  EXPECT_FALSE(diff_consent_peers(previous, {}, kick));
  auto gained = diff_consent_peers(previous, {"b", "a"}, kick);
  ASSERT_TRUE(gained);
  EXPECT_EQ(gained->first, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(kicks, 1);
  auto swapped = diff_consent_peers(previous, {"a", "c"}, kick);
  ASSERT_TRUE(swapped);
  EXPECT_EQ(swapped->first, std::vector<std::string>{"c"});
  EXPECT_EQ(swapped->second, std::vector<std::string>{"b"});
  auto lost = diff_consent_peers(previous, {"a"}, kick);
  EXPECT_EQ(lost->second, std::vector<std::string>{"c"});
  EXPECT_EQ(kicks, 2);  // losing alone asks for no round
}

// One pass: each housekeeping failure is logged and the peer set still converges; a failing
// peer-set step fails the pass and the re-wrap does not run.
TEST(ReconcileTick, HousekeepingFailuresAreContainedAndConvergenceDecides) {
  base::log::Capture capture;
  std::vector<std::string> ran;
  ReconcileTickSteps steps;
  steps.sweep = [&]() -> engine::ConsentSweepReport {
    ran.push_back("sweep");
    throw std::runtime_error("page read failed");
  };
  steps.decay = [&]() -> ConsentDecayReport {
    ran.push_back("decay");
    throw std::runtime_error("blob store gone");
  };
  steps.heal = [&] {
    ran.push_back("heal");
    throw std::runtime_error("healer");
  };
  steps.converge = [&] {
    ran.push_back("converge");
    return PeerSet{"b", "a"};
  };
  steps.rewrap = [&](const PeerSet& peers) {
    ran.push_back("rewrap");
    EXPECT_EQ(peers.size(), 2u);
  };
  EXPECT_EQ(replication_reconcile_tick(steps), (PeerSet{"a", "b"}));
  EXPECT_EQ(ran, (std::vector<std::string>{"sweep", "decay", "heal", "converge", "rewrap"}));
  int warns = 0;
  for (const auto& e : capture.events()) warns += e.level == base::log::Level::kWarn ? 1 : 0;
  EXPECT_EQ(warns, 2);  // the sweep's and the decay's; the healer logs its own

  ran.clear();
  steps.sweep = [&] {
    engine::ConsentSweepReport report;
    report.promoted = 2;
    return report;
  };
  steps.converge = [&]() -> PeerSet { throw std::runtime_error("consent peers unreadable"); };
  EXPECT_THROW(replication_reconcile_tick(steps), std::runtime_error);
  EXPECT_EQ(ran, (std::vector<std::string>{"decay", "heal"}));
  bool swept = false;
  for (const auto& e : capture.events()) {
    swept = swept || e.message.starts_with("FenraPersist#530 consent sweep: 2 row(s) entered");
  }
  EXPECT_TRUE(swept);
}

}  // namespace
}  // namespace fenra::server::loops::reconcile
