// The process's exit and the detached teardown threads: exit() waits for a teardown in flight
// to finish (so static destructors never run under it), at most its bound, and a forked child
// does not wait for teardowns of its parent, whose threads it does not have. Each case runs in a
// forked child that ends with std::exit.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "fenra/engine/engine.hpp"

namespace {
// Set in the forked children of these tests.
bool g_forked_child = false;
}  // namespace

// The leak checker's hook, read when the process exits: off in a forked child. A child forked
// from a threaded parent still lists the parent's threads, which it cannot stop, so its leak
// check would report only that; the parent's own check stands.
extern "C" __attribute__((visibility("default"))) int __lsan_is_turned_off() {
  return g_forked_child ? 1 : 0;
}

namespace fenra::engine {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Calls a function when destroyed.
struct OnDrop {
  explicit OnDrop(std::function<void()> f) : fn(std::move(f)) {}
  ~OnDrop() { fn(); }
  std::function<void()> fn;
};

struct ChildEnd {
  std::string written;  // what the child wrote to its pipe before it ended
  Clock::duration lasted{};
  int status = -1;
};

// Runs `body` in a forked child, handing it the write end of a pipe, then ends the child with
// std::exit(0); answers what came through the pipe and how long the child took.
ChildEnd run_child(const std::function<void(int fd)>& body) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  const auto started = Clock::now();
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    g_forked_child = true;
    ::close(fds[0]);
    body(fds[1]);
    std::exit(0);
  }
  ::close(fds[1]);
  ChildEnd end;
  char buffer[64];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0) break;
    end.written.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  ::waitpid(child, &end.status, 0);
  end.lasted = Clock::now() - started;
  return end;
}

TEST(TeardownAtExit, ExitWaitsForATeardownInFlightWithinItsBound) {
  const struct {
    const char* name;
    std::chrono::milliseconds drop_takes;
    bool finished;
  } cases[] = {
      {"a teardown that ends is waited for", 300ms, true},
      {"one that does not end holds the exit only for the bound", 60'000ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ChildEnd end = run_child([&](int fd) {
      hand_off_engine_teardown(std::make_shared<OnDrop>([fd, wait = c.drop_takes] {
        std::this_thread::sleep_for(wait);
        [[maybe_unused]] const ssize_t n = ::write(fd, "dropped", 7);
      }));
    });
    ASSERT_TRUE(WIFEXITED(end.status));
    EXPECT_EQ(WEXITSTATUS(end.status), 0);
    EXPECT_EQ(end.written, c.finished ? "dropped" : "");
    if (c.finished) {
      EXPECT_GE(end.lasted, c.drop_takes);
    } else {
      EXPECT_GE(end.lasted, 4500ms);
    }
    EXPECT_LT(end.lasted, 9s);
  }
}

TEST(TeardownAtExit, AForkedChildDoesNotWaitForItsParentsTeardowns) {
  ASSERT_TRUE(wait_for_teardowns(10s));
  std::promise<void> gate;
  std::promise<void> parked;
  hand_off_engine_teardown(
      std::make_shared<OnDrop>([&parked, opened = gate.get_future().share()] {
        parked.set_value();
        opened.wait();
      }));
  ASSERT_EQ(teardowns_in_flight(), 1u);
  // The fork waits for the teardown thread to be parked in its drop: a thread still starting
  // may hold a lock of an allocator that does not take its locks across fork (AddressSanitizer's
  // does not), and the child would hang on that lock at its exit.
  parked.get_future().wait();

  const ChildEnd end = run_child([](int fd) {
    const std::string seen = std::to_string(teardowns_in_flight());
    [[maybe_unused]] const ssize_t n = ::write(fd, seen.data(), seen.size());
  });
  EXPECT_EQ(end.written, "0") << "the child has none of the parent's teardown threads";
  ASSERT_TRUE(WIFEXITED(end.status));
  EXPECT_LT(end.lasted, 2s);

  EXPECT_EQ(teardowns_in_flight(), 1u) << "the parent's count is its own";
  gate.set_value();
  EXPECT_TRUE(wait_for_teardowns(10s));
}

}  // namespace
}  // namespace fenra::engine
