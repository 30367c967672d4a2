// Waiting on several event channels at once: a send on any channel made with the bell ends the
// wait at once, whichever channel the waiter would have read first.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fenra/testing/eventually.hpp"
#include "bravindle/driver/event_channel.hpp"

namespace bravindle::driver::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Lanes {
  std::shared_ptr<EventBell> bell = std::make_shared<EventBell>();
  std::pair<EventSender<int>, EventReceiver<int>> control = make_event_channel<int>(4, bell);
  std::pair<EventSender<int>, EventReceiver<int>> data = make_event_channel<int>(4, bell);
  bool wait(std::chrono::milliseconds timeout) {
    return wait_any(*bell, timeout, control.second, data.second);
  }
};

TEST(EventBell, ASendOnEitherChannelEndsTheWaitAtOnce) {
  for (const bool on_control : {true, false}) {
    Lanes lanes;
    const auto start = Clock::now();
    const pid_t waiting = fenra::test_support::kernel_thread_id();
    std::jthread producer([&] {
      // Once the wait below is on: the waiting thread sleeps in it.
      fenra::test_support::eventually(
          [&] { return fenra::test_support::sleeps_in_kernel(waiting); });
      int value = 7;
      (on_control ? lanes.control.first : lanes.data.first).try_send(value);
    });
    EXPECT_TRUE(lanes.wait(10s)) << on_control;
    EXPECT_LT(Clock::now() - start, 5s) << on_control;
    EXPECT_EQ((on_control ? lanes.control.second : lanes.data.second).try_recv(), 7);
  }
}

TEST(EventBell, AnItemAlreadyWaitingOrNothingAtAll) {
  Lanes lanes;
  int value = 1;
  lanes.data.first.try_send(value);
  EXPECT_TRUE(lanes.wait(0ms));
  (void)lanes.data.second.try_recv();
  // Nothing sent: the wait runs out and says so.
  const auto start = Clock::now();
  EXPECT_FALSE(lanes.wait(30ms));
  EXPECT_GE(Clock::now() - start, 25ms);
}

}  // namespace
}  // namespace bravindle::driver::test
