#pragma once

// A bounded wait for a condition the test cannot be told about. A test waits on the event itself
// where the code under test offers one (a future, a condition variable, a callback, a child's
// line); where it offers none (a row or a lock of another database session, a count of threads,
// another thread gone to sleep on a lock, the clock passing an instant) it polls the condition
// here: at once, then after pauses that grow from a tenth of a millisecond to ten, so that a
// condition that turns true soon is seen soon and a long wait costs little. Every module's tests
// share it. Linux only, as the tests are.

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "fenra/base/instant.hpp"

namespace fenra::test_support {

// Long enough for a loaded machine running every test at once; a passing test never waits it out.
inline constexpr std::chrono::milliseconds kEventuallyLimit{10'000};

// True as soon as `done()` holds; false when it still does not once `limit` has passed.
template <typename Done>
bool eventually(Done&& done, std::chrono::milliseconds limit = kEventuallyLimit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::chrono::microseconds pause{100};
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return done();
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
  }
  return true;
}

// Until this machine's clock, which the stores stamp rows with, reads a whole microsecond past
// `instant`: a stamp taken from then on is later than `instant` also at the microsecond a
// PostgreSQL column keeps. It takes a microsecond, not the milliseconds a fixed pause would.
inline bool clock_passes(base::Instant instant) {
  return eventually(
      [&] { return base::Instant::now().unix_nanos() - instant.unix_nanos() >= 1000; });
}

// The kernel's id of the calling thread, for another thread to watch with `sleeps_in_kernel`.
inline pid_t kernel_thread_id() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Whether thread `tid` of this process sleeps in the kernel now (state S: it waits for a mutex,
// a condition variable, a read): what a test waits for to know another thread got to where it
// must wait, instead of pausing and hoping it did. False for a thread that has ended.
inline bool sleeps_in_kernel(pid_t tid) {
  // Read with plain calls: a thread that ends meanwhile fails the read (ESRCH), which a stream
  // would throw for.
  const int fd = ::open(("/proc/self/task/" + std::to_string(tid) + "/stat").c_str(),
                        O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[512];
  const ssize_t got = ::read(fd, text, sizeof text);
  ::close(fd);
  if (got <= 0) return false;
  // "tid (name) S ...": the name may hold spaces and parentheses; the state follows the last ')'.
  const std::string_view stat(text, static_cast<std::size_t>(got));
  const std::size_t name_end = stat.rfind(')');
  return name_end != std::string_view::npos && name_end + 2 < stat.size() &&
         stat[name_end + 2] == 'S';
}

// Whether every thread of this process but the caller sleeps in the kernel: nothing else of the
// process runs, so what it does next waits for something outside it (a socket, a timer, the
// test).
inline bool other_threads_sleep() {
  const pid_t self = kernel_thread_id();
  std::error_code failed;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", failed)) {
    const pid_t tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
    if (tid != self && !sleeps_in_kernel(tid)) return false;
  }
  return !failed;
}

}  // namespace fenra::test_support
