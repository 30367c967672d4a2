#include "fenra/engine/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "fenra/engine/engine.hpp"

namespace fenra::engine {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, BlockOnRunsOnThePoolAndHandsBackValueOrException) {
  Runtime runtime(RuntimeOptions{.worker_threads = 2});
  EXPECT_EQ(runtime.worker_threads(), 2u);
  const auto caller = std::this_thread::get_id();
  std::thread::id ran_on;
  EXPECT_EQ(runtime.block_on([&] {
    ran_on = std::this_thread::get_id();
    return 41 + 1;
  }),
            42);
  EXPECT_NE(ran_on, caller);
  EXPECT_FALSE(Runtime::in_runtime_context());
  EXPECT_THROW(runtime.block_on([]() -> int { throw std::out_of_range("boom"); }),
               std::out_of_range);
  // The caller is no longer marked after a failure either.
  EXPECT_FALSE(Runtime::in_runtime_context());
  runtime.block_on([] {});
}

TEST(Runtime, BlockingFromInsideARuntimeContextIsRefused) {
  Runtime a(RuntimeOptions{.worker_threads = 1});
  Runtime b(RuntimeOptions{.worker_threads = 1});
  std::string from_pool;
  a.block_on([&] {
    try {
      b.block_on([] {});
    } catch (const RuntimeError& e) {
      EXPECT_EQ(e.kind(), RuntimeError::Kind::kNestedBlock);
      from_pool = e.what();
    }
  });
  EXPECT_EQ(from_pool, kNestedBlockMessage);
  EXPECT_TRUE(from_pool.starts_with("Cannot start a runtime from within a runtime."));

  // A worker thread (a task posted to the io_context) is refused the same way: no deadlock.
  std::promise<std::string> seen;
  a.post([&] {
    try {
      a.block_on([] {});
      seen.set_value("ran");
    } catch (const RuntimeError& e) {
      seen.set_value(e.what());
    }
  });
  EXPECT_EQ(seen.get_future().get(), kNestedBlockMessage);
}

TEST(Runtime, CurrentNamesTheRuntimeOfWorkerAndPoolThreadsOnly) {
  Runtime a(RuntimeOptions{.worker_threads = 1});
  Runtime b(RuntimeOptions{.worker_threads = 1});
  EXPECT_EQ(Runtime::current(), nullptr);
  EXPECT_EQ(a.block_on([] { return Runtime::current(); }), &a);
  EXPECT_EQ(b.block_on([] { return Runtime::current(); }), &b);
  std::promise<Runtime*> on_worker;
  b.post([&] { on_worker.set_value(Runtime::current()); });
  EXPECT_EQ(on_worker.get_future().get(), &b);
  EXPECT_EQ(Runtime::current(), nullptr);  // the caller of block_on stays foreign
}

TEST(Runtime, PoolGrowsOnDemandUpToItsCap) {
  Runtime runtime(RuntimeOptions{.worker_threads = 1, .max_blocking_threads = 3});
  std::mutex m;
  std::condition_variable cv;
  int running = 0, peak = 0, done = 0;
  bool open = false;
  for (int i = 0; i < 5; ++i) {
    runtime.spawn_blocking([&] {
      std::unique_lock lock(m);
      peak = std::max(peak, ++running);
      cv.notify_all();
      cv.wait(lock, [&] { return open; });
      --running;
      ++done;
      cv.notify_all();
    });
  }
  {
    std::unique_lock lock(m);
    cv.wait_for(lock, 5s, [&] { return running == 3; });
    EXPECT_EQ(running, 3);  // five queued, three threads at most
    open = true;
    cv.notify_all();
    // Every task, the two queued ones too: none is left to touch the counts read below.
    cv.wait_for(lock, 5s, [&] { return done == 5; });
    EXPECT_EQ(done, 5);
  }
  EXPECT_EQ(peak, 3);
  EXPECT_EQ(runtime.blocking_threads(), 3u);
  // A task that throws is logged and the pool goes on.
  runtime.spawn_blocking([] { throw std::runtime_error("dropped"); });
  EXPECT_EQ(runtime.block_on([] { return 7; }), 7);
}

TEST(RuntimeHold, LastShareEndsTheRuntimeOnATeardownThread) {
  ASSERT_TRUE(wait_for_teardowns(10s));
  RuntimeHold hold = RuntimeHold::adopt(std::make_unique<Runtime>(RuntimeOptions{1, 4}));
  RuntimeHold second = hold.clone();
  EXPECT_EQ(hold.holders(), 2u);
  EXPECT_EQ(hold.get(), second.get());

  // The payload of a release that is not the last is dropped on the releasing thread.
  auto payload = std::make_shared<int>(5);
  std::weak_ptr<int> watch = payload;
  second.release(std::move(payload));
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(second);
  EXPECT_EQ(hold.holders(), 1u);

  // The last one: the runtime's threads are joined elsewhere, and the waiters see it finish.
  std::atomic<bool> task_ran{false};
  hold.get()->spawn_blocking([&] { task_ran = true; });
  hold.release(nullptr);
  EXPECT_TRUE(wait_for_teardowns(10s));
  EXPECT_EQ(teardowns_in_flight(), 0u);
  EXPECT_TRUE(task_ran);
  EXPECT_FALSE(RuntimeHold().clone());
}

TEST(Teardown, WaitsAreBoundedAndReportTimeouts) {
  ASSERT_TRUE(wait_for_teardowns(10s));
  std::mutex gate;
  std::unique_lock held(gate);
  // A payload whose drop waits for the gate keeps one teardown in flight.
  struct Slow {
    explicit Slow(std::mutex* m) : gate(m) {}
    ~Slow() { std::lock_guard lock(*gate); }
    std::mutex* gate;
  };
  hand_off_engine_teardown(std::make_shared<Slow>(&gate));
  EXPECT_EQ(teardowns_in_flight(), 1u);
  EXPECT_FALSE(wait_for_teardowns(0s));
  EXPECT_FALSE(wait_for_teardowns(50ms));
  held.unlock();
  EXPECT_TRUE(wait_for_teardowns(10s));
  EXPECT_EQ(teardowns_in_flight(), 0u);
}

// Calls a function when destroyed.
struct OnDrop {
  explicit OnDrop(std::function<void()> f) : fn(std::move(f)) {}
  OnDrop(const OnDrop&) = delete;
  OnDrop& operator=(const OnDrop&) = delete;
  ~OnDrop() { fn(); }
  std::function<void()> fn;
};

TEST(Teardown, TheRuntimeEndsBeforeItsKeepAliveAndNestedReleasesStayOnOneThread) {
  ASSERT_TRUE(wait_for_teardowns(10s));
  // A blocking task still running at the release: the runtime's end waits for it, and only
  // then may the keep-alive go.
  std::atomic<bool> task_done{false};
  std::atomic<bool> task_done_at_keep_alive_drop{false};
  std::promise<void> finish;  // the task runs until the release has been made
  const std::shared_future<void> finished = finish.get_future().share();
  {
    RuntimeHold hold = RuntimeHold::adopt(std::make_unique<Runtime>(RuntimeOptions{1, 2}));
    std::promise<void> started;
    hold.get()->spawn_blocking([&] {
      started.set_value();
      finished.wait_for(10s);
      task_done = true;
    });
    started.get_future().wait();
    hold.release(std::make_shared<OnDrop>(std::function<void()>([&] { task_done_at_keep_alive_drop = task_done.load(); })));
  }
  finish.set_value();
  ASSERT_TRUE(wait_for_teardowns(10s));
  EXPECT_TRUE(task_done_at_keep_alive_drop);

  // A cell whose destruction releases the runtime's last hold: both end on the one teardown
  // thread, and the count goes 1 and back to 0 (no second thread was counted).
  std::thread::id cell_thread;
  std::thread::id keep_alive_thread;
  std::atomic<std::size_t> in_flight_inside{0};
  auto hold = std::make_shared<RuntimeHold>(
      RuntimeHold::adopt(std::make_unique<Runtime>(RuntimeOptions{1, 2})));
  hand_off_engine_teardown(std::make_shared<OnDrop>(std::function<void()>([&, hold] {
    cell_thread = std::this_thread::get_id();
    hold->release(std::make_shared<OnDrop>(std::function<void()>([&] { keep_alive_thread = std::this_thread::get_id(); })));
    in_flight_inside = teardowns_in_flight();
  })));
  hold.reset();
  ASSERT_TRUE(wait_for_teardowns(10s));
  EXPECT_EQ(in_flight_inside.load(), 1u);
  EXPECT_NE(cell_thread, std::this_thread::get_id());
  EXPECT_EQ(keep_alive_thread, cell_thread);
  EXPECT_EQ(teardowns_in_flight(), 0u);
}

TEST(Teardown, TwoSlowTeardownsAreWaitedForTogether) {
  ASSERT_TRUE(wait_for_teardowns(10s));
  std::promise<void> first_gate;
  std::promise<void> second_gate;
  std::shared_future<void> first = first_gate.get_future().share();
  std::shared_future<void> second = second_gate.get_future().share();
  hand_off_engine_teardown(std::make_shared<OnDrop>(std::function<void()>([first] { first.wait(); })));
  hand_off_engine_teardown(std::make_shared<OnDrop>(std::function<void()>([second] { second.wait(); })));
  EXPECT_EQ(teardowns_in_flight(), 2u);
  first_gate.set_value();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(wait_for_teardowns(200ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 190ms);
  EXPECT_EQ(teardowns_in_flight(), 1u);
  second_gate.set_value();
  EXPECT_TRUE(wait_for_teardowns(10s));
  EXPECT_EQ(teardowns_in_flight(), 0u);
}

TEST(Teardown, ClampTimeout) {
  EXPECT_EQ(clamp_timeout(-5).count(), 0.0);
  EXPECT_EQ(clamp_timeout(std::nan("")).count(), 0.0);
  EXPECT_EQ(clamp_timeout(2.5).count(), 2.5);
  EXPECT_EQ(clamp_timeout(1e9).count(), 3600.0);
}

}  // namespace
}  // namespace fenra::engine
