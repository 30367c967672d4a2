// The configuration reconcile loop: a nudge re-resolves the rows and republishes only a change;
// the loop ends with the serve's stop signal.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>

#include "node/config_plane/reconcile.hpp"
#include "fenra/testing/eventually.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/runtime.hpp"
#include "fenra/server/error.hpp"

namespace fenra::server::node::config_plane {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;

// The first test runs the loop on an engine runtime, over a resolver that reads a map the test
// edits under a mutex, and follows it through the resolve count and the version of the shared live
// configuration. It waits for the effect of one nudge before it gives the next, since nudges that
// pile up merge into one and the counts would come out short. The second test drives the wake by
// itself, with no loop.
ConfigMap map_of(const char* listen) {
  ConfigEntry entry;
  entry.key = "net.listen_addr";
  entry.value = ConfigValue::of_string(listen);
  entry.version = 1;
  return {{entry.key, entry}};
}

TEST(ConfigReconcile, ANudgeRepublishesOnlyAChangeAndTheStopSignalEndsTheLoop) {
  engine::RuntimeOptions options;
  options.worker_threads = 1;
  options.max_blocking_threads = 4;
  options.thread_name = "cfg-test";
  engine::Runtime runtime(options);

  std::mutex rows_mutex;
  ConfigMap rows = map_of("127.0.0.1:5000");
  std::atomic<int> resolves{0};
  std::atomic<bool> failing{false};
  WatchSender stop;
  // The count goes up before the throw, so a failing resolution still moves the number the test
  // waits for.
  ConfigReconcileState state{[&] {
                               ++resolves;
                               if (failing) throw NodeError("store down");
                               std::lock_guard lock(rows_mutex);
                               return rows;
                             },
                             std::make_shared<ConfigWake>(),
                             std::make_shared<LiveConfig>(map_of("127.0.0.1:5000")),
                             stop.subscribe()};
  // Kept so that the test nudges the very wake and reads the very live configuration the loop was
  // given.
  const std::shared_ptr<ConfigWake> wake = state.wake;
  const std::shared_ptr<LiveConfig> live = state.live;
  base::log::Capture quiet;
  const std::shared_future<void> done = spawn_config_reconcile(runtime, state);

  wake->notify();  // nothing changed: nothing republished
  ASSERT_TRUE(eventually([&] { return resolves == 1; }));
  EXPECT_EQ(live->version(), 0u);

  {
    std::lock_guard lock(rows_mutex);
    rows = map_of("127.0.0.1:6000");
  }
  wake->notify();
  ASSERT_TRUE(eventually([&] { return live->version() == 1; }));
  EXPECT_EQ(live->latest()->at("net.listen_addr").value.compact(), "\"127.0.0.1:6000\"");

  failing = true;  // a failed resolution keeps the published value
  wake->notify();
  // Three nudges so far, one resolution for each: unchanged rows, changed rows, and now the throw.
  ASSERT_TRUE(eventually([&] { return resolves == 3; }));
  EXPECT_EQ(live->version(), 1u);

  stop.send(true);
  EXPECT_EQ(done.wait_for(2s), std::future_status::ready);
}

TEST(ConfigReconcile, ANudgeGivenWhileNobodyWaitsIsKeptForTheNextWait) {
  ConfigWake wake;
  EXPECT_FALSE(wake.wait_for(1ms));
  wake.notify();
  wake.notify();
  EXPECT_TRUE(wake.wait_for(1ms));
  EXPECT_FALSE(wake.wait_for(1ms));  // two nudges before a wait are one
}

}  // namespace
}  // namespace fenra::server::node::config_plane
