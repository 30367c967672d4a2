// The setter of the engine cell's lock-protected task slots.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "fenra/testing/eventually.hpp"
#include "fenra/engine/engine.hpp"

namespace fenra::engine {
namespace {

TEST(SetSharedSlot, ReplacesTheHeldReferenceAndLetsTheOldOneGo) {
  std::mutex lock;
  std::optional<std::shared_ptr<int>> slot;
  auto first = std::make_shared<int>(1);
  const std::weak_ptr<int> first_seen = first;
  set_shared_slot(lock, slot, std::optional(std::move(first)));
  ASSERT_TRUE(slot && *slot);
  EXPECT_EQ(**slot, 1);

  set_shared_slot(lock, slot, std::optional(std::make_shared<int>(2)));
  EXPECT_TRUE(first_seen.expired());  // the slot held the only share of the old one
  ASSERT_TRUE(slot && *slot);
  EXPECT_EQ(**slot, 2);
  EXPECT_EQ(slot->use_count(), 1);

  set_shared_slot<std::shared_ptr<int>>(lock, slot, std::nullopt);
  EXPECT_FALSE(slot);
}

TEST(SetSharedSlot, WaitsForWhoeverHoldsTheLock) {
  std::mutex lock;
  std::optional<std::shared_ptr<int>> slot = std::make_shared<int>(1);
  std::unique_lock reader(lock);
  std::atomic<pid_t> setter_id{0};
  std::atomic<bool> set{false};
  std::thread setter([&] {
    setter_id = test_support::kernel_thread_id();
    set_shared_slot(lock, slot, std::optional(std::make_shared<int>(2)));
    set = true;
  });
  // Until the setter sleeps on the lock (or, wrongly, got past it).
  test_support::eventually(
      [&] { return set || (setter_id != 0 && test_support::sleeps_in_kernel(setter_id)); });
  EXPECT_FALSE(set);
  EXPECT_EQ(**slot, 1);  // still the old one while the reader holds the lock
  reader.unlock();
  setter.join();
  EXPECT_EQ(**slot, 2);
}

}  // namespace
}  // namespace fenra::engine
