#pragma once

// Child processes that race one write, as separate nodes sharing one file or one database do,
// and a writer killed with SIGKILL at an arbitrary point of its work, as a crash or an
// out-of-memory kill ends a node: the tests then reopen the store and check what stayed.
//
// A child is this test binary started again on the one test that started it: a process image
// of its own, not a fork. By the time a test races, its stores (and the checkers' runtimes) have
// threads, and a fork keeps any lock one of them held with no thread left to release it. The
// environment tells the child which race it is in, its index and the store to open (a path or a
// DSN, as the test names it); it talks to this process over pipes at fixed descriptors. A racing
// test therefore begins with its child part, before it sets anything up:
//
//   TEST(Races, OneProcessHoldsTheLease) {
//     run_if_race_child("lease", [](const RaceChild& me) {
//       const auto dir = open_directory(me.store());
//       me.at_barrier();
//       return dir->try_acquire(...) ? 0 : 1;  // the child's exit code
//     });
//     ... set up the store at `dsn` ...
//     const std::vector<ChildExit> exits = race_children("lease", 4, dsn);
//
// A test with two races names each and begins with both child parts. Each child opens its own
// store, so nothing of this process's connections is shared with it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace fenra::store::test {

// The exit code of a child whose part threw (its message goes to standard error), and the one
// race_children reports for a child that did not exit normally.
inline constexpr int kChildThrew = 8;
inline constexpr int kChildLost = -1;

struct ChildExit {
  pid_t pid = -1;
  int code = kChildLost;
};

namespace race_detail {

// Where a child finds its pipes to this process.
inline constexpr int kArrivedFd = 3;  // a byte, then closed, at the barrier
inline constexpr int kBarrierFd = 4;  // at end of file once the barrier opens
inline constexpr int kToldFd = 5;     // the bytes the child tells as it goes
inline constexpr const char* kRaceVariable = "FENRA_RACE";
inline constexpr const char* kIndexVariable = "FENRA_RACE_INDEX";
inline constexpr const char* kStoreVariable = "FENRA_RACE_STORE";
// Time for children to start and reach their barrier (or their marks) on a loaded machine under
// the memory checker; a passing run never waits it out.
inline constexpr std::chrono::milliseconds kStartLimit{120'000};

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
  explicit operator bool() const { return read.get() >= 0 && write.get() >= 0; }
};

// A pipe whose ends close on exec and lie above the children's fixed descriptors, so that
// placing one end there never overwrites another.
inline Pipe make_pipe() {
  int made[2];
  if (::pipe2(made, O_CLOEXEC) != 0) return {};
  Pipe pipe{Fd(::fcntl(made[0], F_DUPFD_CLOEXEC, 10)), Fd(::fcntl(made[1], F_DUPFD_CLOEXEC, 10))};
  ::close(made[0]);
  ::close(made[1]);
  return pipe;
}

}  // namespace race_detail

// What a read of `fd` within a time limit got: its bytes, and whether it reached end of file
// (every writer gone).
struct ReadWithin {
  int bytes = 0;
  bool ended = false;
};

// Reads up to `count` bytes from `fd`; stops early at end of file or once `limit` has passed.
inline ReadWithin read_within(int fd, int count, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  ReadWithin got;
  while (got.bytes < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    char byte = 0;
    const ssize_t n = ::read(fd, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) {
      got.ended = true;
      break;
    }
    ++got.bytes;
  }
  return got;
}

// This process as a child of a race: what the environment it was started with says.
class RaceChild {
 public:
  RaceChild(std::string race, int index, std::string store)
      : race_(std::move(race)), index_(index), store_(std::move(store)) {}

  const std::string& race() const { return race_; }
  int index() const { return index_; }  // 0 .. count - 1, in the order the children started
  const std::string& store() const { return store_; }

  // Tells the parent this child is at the barrier and returns once it opens.
  void at_barrier() const {
    if (!arrived_) {
      (void)!::write(race_detail::kArrivedFd, "a", 1);
      ::close(race_detail::kArrivedFd);
      arrived_ = true;
    }
    char byte = 0;
    while (::read(race_detail::kBarrierFd, &byte, 1) < 0 && errno == EINTR) {
    }
  }

  // Tells the parent one byte more: a writer's count of completed writes, or a racing child's
  // news for the parent's release. Bytes told after the parent stopped reading are dropped.
  void tell() const { (void)!::write(race_detail::kToldFd, "t", 1); }

 private:
  std::string race_;
  int index_;
  std::string store_;
  mutable bool arrived_ = false;
};

// This process's part in a race when it was started as a child of one, else null.
inline const RaceChild* race_child() {
  static const std::optional<RaceChild> self = []() -> std::optional<RaceChild> {
    const char* race = std::getenv(race_detail::kRaceVariable);
    if (race == nullptr) return std::nullopt;
    const char* index = std::getenv(race_detail::kIndexVariable);
    const char* store = std::getenv(race_detail::kStoreVariable);
    return RaceChild(race, index ? std::atoi(index) : 0, store ? store : "");
  }();
  return self ? &*self : nullptr;
}

// When this process is a child of `race`: runs `part(child)` and ends with the exit code it
// returns (0 when it returns nothing, kChildThrew when it throws), never returning to the test
// runner. Otherwise returns at once.
template <typename Part>
void run_if_race_child(std::string_view race, Part part) {
  const RaceChild* me = race_child();
  if (me == nullptr || me->race() != race) return;
  ::signal(SIGPIPE, SIG_IGN);  // told bytes after the parent stopped reading are dropped
  int code = kChildThrew;
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<Part&, const RaceChild&>>) {
      part(*me);
      code = 0;
    } else {
      code = part(*me);
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s child %d: %s\n", me->race().c_str(), me->index(), error.what());
  } catch (...) {
    std::fprintf(stderr, "%s child %d: threw\n", me->race().c_str(), me->index());
  }
  std::fflush(nullptr);
  ::_exit(code);
}

namespace race_detail {

// Starts child `index` of `race` on the running test alone, its standard output discarded (its
// own test runner's lines), each of `fds` that is set placed at kArrivedFd, kBarrierFd and
// kToldFd. This run's test-runner variables (output file, sharding, repeats) are not passed on.
// Returns the child's pid, or -1.
inline pid_t spawn_child(std::string_view race, int index, const std::string& store,
                         const std::array<int, 3>& fds) {
  if (race_child() != nullptr) {
    // A child whose part did not match its race would race again: end it instead.
    std::fprintf(stderr, "race child %s %d ran past its part\n", race_child()->race().c_str(),
                 race_child()->index());
    std::fflush(nullptr);
    ::_exit(kChildThrew);
  }
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string exe = "/proc/self/exe";
  std::string filter =
      std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  char* argv[] = {exe.data(), filter.data(), nullptr};
  std::vector<std::string> env_text{std::string(kRaceVariable) + "=" + std::string(race),
                                    std::string(kIndexVariable) + "=" + std::to_string(index),
                                    std::string(kStoreVariable) + "=" + store};
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (!entry.starts_with("GTEST_") && !entry.starts_with("FENRA_RACE")) {
      env_text.emplace_back(entry);
    }
  }
  std::vector<char*> envp;
  for (std::string& text : env_text) envp.push_back(text.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const std::array<int, 3> at = {kArrivedFd, kBarrierFd, kToldFd};
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if (fds[i] >= 0) posix_spawn_file_actions_adddup2(&actions, fds[i], at[i]);
  }
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

// The children of one race: killed and reaped on every way out, so that none is left waiting.
class Children {
 public:
  Children() = default;
  Children(const Children&) = delete;
  Children& operator=(const Children&) = delete;
  ~Children() {
    kill_all();
    reap();
  }
  void add(pid_t pid) { pids_.push_back(pid); }
  void kill_all() const {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
  }
  // Waits for every child; their pids and exit codes (kChildLost for one that did not exit) in
  // the order they started.
  std::vector<ChildExit> reap() {
    std::vector<ChildExit> exits;
    for (pid_t pid : pids_) {
      int status = 0;
      pid_t waited = -1;
      while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
      }
      exits.push_back({pid, waited == pid && WIFEXITED(status) ? WEXITSTATUS(status) : kChildLost});
      last_status_ = waited == pid ? status : 0;
    }
    pids_.clear();
    return exits;
  }
  // The wait status of the last child reap() waited for.
  int last_status() const { return last_status_; }

 private:
  std::vector<pid_t> pids_;
  int last_status_ = 0;
};

}  // namespace race_detail

// Starts `count` children of `race` on `store`. Each runs its test's part for the race: it
// opens the store, calls `at_barrier()` (which returns once the barrier opens), makes its write
// and returns its exit code. This process waits until every child has reached the barrier (or
// ended before it; a child not there within a generous limit is killed and reported lost), then
// runs `release(open_barrier, told)`, which opens the barrier when it calls `open_barrier()` (or
// when it returns) and may read from the descriptor `told` what the children tell(). Returns the
// children's pids and exit codes in child order.
template <typename Release>
std::vector<ChildExit> race_children(std::string_view race, int count, const std::string& store,
                                     Release release) {
  using namespace race_detail;
  Pipe barrier = make_pipe();
  Pipe arrived = make_pipe();
  Pipe told = make_pipe();
  if (!barrier || !arrived || !told) return {};
  Children children;
  int started = 0;
  for (; started < count; ++started) {
    const pid_t pid = spawn_child(race, started, store,
                                  {arrived.write.get(), barrier.read.get(), told.write.get()});
    if (pid < 0) break;
    children.add(pid);
  }
  barrier.read.reset();
  arrived.write.reset();
  told.write.reset();
  // Every child writes its byte at the barrier, and one that ends first closes its end by
  // ending: all are there once every byte came or the end of file did.
  const ReadWithin there = read_within(arrived.read.get(), started, kStartLimit);
  if (there.bytes < started && !there.ended) children.kill_all();
  arrived.read.reset();
  const std::function<void()> open_barrier = [&] { barrier.write.reset(); };
  release(open_barrier, told.read.get());
  open_barrier();
  return children.reap();
}

// The same, the barrier opening as soon as every child is there.
inline std::vector<ChildExit> race_children(std::string_view race, int count,
                                            const std::string& store) {
  return race_children(race, count, store, [](const std::function<void()>& open, int) { open(); });
}

// Starts the writer of `race` on `store`: its test's part for the race opens the store and runs
// a loop of writes that does not return, calling `tell()` after each write it completes. Once
// the writer has told `marks` writes, this process lets `then` pass (so the kill lands inside a
// later write, wherever that is: the delay is the point of the test, not a wait for anything)
// and kills it with SIGKILL. Returns true when the writer got that far and died of that signal
// (it did not exit, fail or stall first).
inline bool kill_while_writing(std::string_view race, const std::string& store, int marks,
                               std::chrono::microseconds then) {
  using namespace race_detail;
  Pipe progress = make_pipe();
  if (!progress) return false;
  Children writer;
  const pid_t pid = spawn_child(race, 0, store, {-1, -1, progress.write.get()});
  if (pid < 0) return false;
  writer.add(pid);
  progress.write.reset();
  const bool marked = read_within(progress.read.get(), marks, kStartLimit).bytes == marks;
  progress.read.reset();
  if (marked) std::this_thread::sleep_for(then);
  writer.kill_all();
  writer.reap();
  const int status = writer.last_status();
  return marked && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

}  // namespace fenra::store::test
