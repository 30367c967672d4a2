// A teardown that cannot get a thread of its own: the count goes back, two ERROR events report
// it, and the payload is leaked rather than destroyed on the caller's thread; a runtime handed
// off that way is still told to stop, its keep-alive leaked. Each case runs in a child process
// whose address space is capped just above what it already maps, so that no thread stack can
// be mapped there.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "fenra/testing/eventually.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/runtime.hpp"

namespace fenra::engine {
namespace {

using namespace std::chrono_literals;

struct OnDrop {
  explicit OnDrop(std::function<void()> f) : fn(std::move(f)) {}
  ~OnDrop() { fn(); }
  std::function<void()> fn;
};

std::size_t threads_of_this_process() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++n;
  return n;
}

// Caps the address space at what is mapped now plus `slack` bytes.
bool cap_address_space(std::size_t slack) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) != 0) continue;
    const rlim_t mapped = std::stoull(line.substr(7)) * 1024;
    const rlimit limit{mapped + slack, RLIM_INFINITY};
    return ::setrlimit(RLIMIT_AS, &limit) == 0;
  }
  return false;
}

// Runs `body` in a fresh process image: a forked child of this test executes this binary again
// with the current test alone, and that run answers through the pipe it is handed instead of
// testing. A fresh image has no thread stacks cached from earlier tests, which the thread
// library would otherwise hand to a new thread without mapping anything. The run in the fresh
// image: when FENRA_TEARDOWN_CHILD_FD is set, runs `body`, writes what it answers there and ends.
std::string run_in_fresh_child(const std::function<std::string()>& body) {
  if (const char* fd_text = std::getenv("FENRA_TEARDOWN_CHILD_FD")) {
    const std::string out = body();
    [[maybe_unused]] const ssize_t n = ::write(std::atoi(fd_text), out.data(), out.size());
    ::_exit(0);
  }
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter =
      std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  const std::string fd_env = "FENRA_TEARDOWN_CHILD_FD=" + std::to_string(fds[1]);
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    ::close(fds[0]);
    ::putenv(const_cast<char*>(fd_env.c_str()));
    if (int null = ::open("/dev/null", O_WRONLY); null >= 0) ::dup2(null, STDOUT_FILENO);
    ::execl("/proc/self/exe", "teardown-child", filter.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string written;
  char buffer[256];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
    written.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  return written;
}

// The events a Capture kept, one line each: level, message and the names of the fields.
std::string events_of(const base::log::Capture& log) {
  std::ostringstream out;
  for (const base::log::Event& e : log.events()) {
    out << (e.level == base::log::Level::kError ? "ERROR " : "other ") << e.target << ": "
        << e.message;
    for (const auto& f : e.fields)
      out << " [" << f.name << (f.value && !f.value->empty() ? "=..." : "") << "]";
    out << "\n";
  }
  return out.str();
}

constexpr const char* kCouldNotSpawn =
    "ERROR fenra_persist::engine::teardown: fenra-persist v24.3.0 (#572): could not spawn a "
    "teardown thread [error=...]\n";

class TeardownWithoutAThread : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_THREAD__)
    // The thread checker maps memory of its own for every thread it follows: under the cap it
    // runs out and ends the process before the thread library can refuse a thread.
    GTEST_SKIP() << "a capped address space leaves the thread checker no room";
#endif
  }
};

TEST_F(TeardownWithoutAThread, ACellIsLeakedAndTheCountGoesBack) {
  const std::string seen = run_in_fresh_child([] {
    bool dropped = false;
    auto cell = std::make_shared<OnDrop>([&dropped] { dropped = true; });
    base::log::Capture log;
    if (!cap_address_space(1u << 20)) return std::string("no cap");
    hand_off_engine_teardown(std::move(cell));
    const std::size_t in_flight = teardowns_in_flight();
    const bool waited = wait_for_teardowns(0s);
    return std::string(dropped ? "dropped" : "kept") + " in_flight=" + std::to_string(in_flight) +
           " waited=" + (waited ? "true" : "false") + "\n" + events_of(log);
  });
  EXPECT_EQ(seen, std::string("kept in_flight=0 waited=true\n") + kCouldNotSpawn +
                      "ERROR fenra_persist::engine::teardown: fenra-persist v24.3.0 (#572): "
                      "leaking a teardown payload — teardown thread unavailable\n");
}

TEST_F(TeardownWithoutAThread, ARuntimeIsToldToStopAndItsKeepAliveLeaked) {
  const std::string seen = run_in_fresh_child([] {
    const std::size_t before = threads_of_this_process();
    bool kept_dropped = false;
    RuntimeHold hold = RuntimeHold::adopt(std::make_unique<Runtime>(RuntimeOptions{1, 1}));
    const std::size_t with_runtime = threads_of_this_process();
    auto keep_alive = std::make_shared<OnDrop>([&kept_dropped] { kept_dropped = true; });
    base::log::Capture log;
    if (!cap_address_space(1u << 20)) return std::string("no cap");
    hold.release(std::move(keep_alive));
    // The worker leaves by itself once told to stop; nobody joins it.
    test_support::eventually([&] { return threads_of_this_process() <= before; }, 30s);
    return std::string(kept_dropped ? "dropped" : "kept") +
           " runtime_threads=" + std::to_string(with_runtime - before) +
           " left=" + std::to_string(threads_of_this_process() - before) +
           " in_flight=" + std::to_string(teardowns_in_flight()) + "\n" + events_of(log);
  });
  EXPECT_EQ(seen, std::string("kept runtime_threads=1 left=0 in_flight=0\n") + kCouldNotSpawn +
                      "ERROR fenra_persist::engine::teardown: fenra-persist v24.3.0 (#572): "
                      "backgrounding runtime shutdown and leaking its keepalive — teardown "
                      "thread unavailable\n");
}

}  // namespace
}  // namespace fenra::engine
