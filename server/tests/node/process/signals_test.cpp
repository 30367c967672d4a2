// The broker thread's wait on its socket: a byte ends it, a signal does not, any failure does;
// the outcome is left in the shared slot for the joiner.

#include "node/process/signals.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

#include "fenra/testing/eventually.hpp"

namespace fenra::server::node::process {
namespace {

// A connected pair; [0] is the broker's end.
struct Pair {
  int fd[2] = {-1, -1};
  Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
  ~Pair() {
    for (int f : fd) {
      if (f >= 0) ::close(f);
    }
  }
  void close_peer() {
    ::close(fd[1]);
    fd[1] = -1;
  }
};

std::optional<BrokerWaitOutcome> outcome_of(const std::shared_ptr<BrokerResultSlot>& slot) {
  std::lock_guard lock(slot->mutex);
  return slot->outcome;
}

std::atomic<int> interruptions{0};
extern "C" void count_interruption(int) { interruptions.fetch_add(1); }

TEST(SigtermBrokerWait, AByteEndsTheWaitAndIsLeftInTheSlot) {
  Pair pair;
  auto slot = std::make_shared<BrokerResultSlot>();
  slot->outcome = BrokerWaitOutcome{std::nullopt, EIO};  // a previous outcome is replaced
  const unsigned char t = 't';
  ASSERT_EQ(::write(pair.fd[1], &t, 1), 1);
  sigterm_broker_wait(pair.fd[0], slot);
  EXPECT_EQ(outcome_of(slot), (BrokerWaitOutcome{'t', 0}));
  EXPECT_EQ(slot.use_count(), 1);  // the wait kept no share
}

TEST(SigtermBrokerWait, ASignalDuringTheReadIsRetried) {
  Pair pair;
  // A handler without SA_RESTART, so the blocked read fails with EINTR at each delivery.
  struct sigaction sa {};
  struct sigaction previous {};
  sa.sa_handler = count_interruption;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &previous), 0);
  interruptions = 0;

  auto slot = std::make_shared<BrokerResultSlot>();
  std::atomic<pid_t> reader{0};
  std::thread broker([&reader, fd = pair.fd[0], slot] {
    reader = test_support::kernel_thread_id();
    sigterm_broker_wait(fd, slot);
  });
  // Each signal comes while the broker sleeps in its read, once the one before was taken.
  const auto reading_after = [&](int taken) {
    return test_support::eventually([&] {
      return interruptions.load() == taken && reader != 0 &&
             test_support::sleeps_in_kernel(reader);
    });
  };
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(reading_after(i));
    ASSERT_EQ(::pthread_kill(broker.native_handle(), SIGUSR1), 0);
  }
  EXPECT_TRUE(reading_after(5));
  EXPECT_FALSE(outcome_of(slot));  // still waiting: no signal ended it
  const unsigned char byte = SIGTERM;
  ASSERT_EQ(::write(pair.fd[1], &byte, 1), 1);
  broker.join();
  ::sigaction(SIGUSR1, &previous, nullptr);

  EXPECT_EQ(interruptions.load(), 5);
  EXPECT_EQ(outcome_of(slot), (BrokerWaitOutcome{static_cast<unsigned char>(SIGTERM), 0}));
}

TEST(SigtermBrokerWait, AFailedReadOrAClosedPeerEndsTheWaitWithoutAByte) {
  {
    Pair pair;
    const timeval timeout{0, 20'000};
    ASSERT_EQ(::setsockopt(pair.fd[0], SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout), 0);
    auto slot = std::make_shared<BrokerResultSlot>();
    sigterm_broker_wait(pair.fd[0], slot);
    const std::optional<BrokerWaitOutcome> outcome = outcome_of(slot);
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->byte);
    EXPECT_TRUE(outcome->error == EAGAIN || outcome->error == EWOULDBLOCK) << outcome->error;
  }
  {
    Pair pair;
    pair.close_peer();
    auto slot = std::make_shared<BrokerResultSlot>();
    sigterm_broker_wait(pair.fd[0], slot);
    EXPECT_EQ(outcome_of(slot), (BrokerWaitOutcome{std::nullopt, 0}));
  }
  {
    auto slot = std::make_shared<BrokerResultSlot>();
    sigterm_broker_wait(-1, slot);
    EXPECT_EQ(outcome_of(slot), (BrokerWaitOutcome{std::nullopt, EBADF}));
  }
}

}  // namespace
}  // namespace fenra::server::node::process
