#pragma once

// Child processes that race one write, as separate nodes sharing one file or one database do.
// Each child opens its own store (nothing of this process's connections is used across the
// fork), waits at a barrier, makes its write and reports by its exit code. This process decides
// when the barrier opens: by default as soon as every child has opened its store and reached it.
//
// And a writer killed with SIGKILL at an arbitrary point of its work, as a crash or an
// out-of-memory kill ends a node: the tests then reopen the store and check what stayed.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

namespace fenra::store::test {

// The exit code of a child whose write threw (its message goes to standard error), and the one
// race_children reports for a child that did not exit normally.
inline constexpr int kChildThrew = 8;
inline constexpr int kChildLost = -1;

struct ChildExit {
  pid_t pid = -1;
  int code = kChildLost;
};

// Forks `count` children. Child `i` runs `child(i, at_barrier)`: it opens its store, calls
// `at_barrier()` (which returns once the barrier opens) and returns its exit code. After the
// fork this process waits until every child has reached the barrier (or ended before it), then
// runs `release(open_barrier)`, which opens the barrier when it calls `open_barrier()` (or when
// it returns). Returns the children's pids and exit codes in child order.
template <typename Child, typename Release>
std::vector<ChildExit> race_children(int count, Child child, Release release) {
  int barrier[2];
  if (pipe(barrier) != 0) return {};
  int arrived[2];  // a byte from each child at the barrier
  if (pipe(arrived) != 0) {
    close(barrier[0]);
    close(barrier[1]);
    return {};
  }
  std::vector<pid_t> children;
  for (int i = 0; i < count; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      close(barrier[1]);
      close(arrived[0]);
      int code = kChildThrew;
      try {
        code = child(i, [&] {
          if (arrived[1] >= 0) {
            (void)!write(arrived[1], "a", 1);
            close(arrived[1]);
            arrived[1] = -1;
          }
          char byte = 0;
          (void)!read(barrier[0], &byte, 1);  // returns at end of file, when the parent closes it
        });
      } catch (const std::exception& error) {
        std::fprintf(stderr, "child %d: %s\n", i, error.what());
      } catch (...) {
      }
      _exit(code);
    }
    if (pid < 0) break;
    children.push_back(pid);
  }
  close(barrier[0]);
  // Every child writes its byte and closes its end at the barrier, and one that ends first
  // closes it by ending: the end of file comes once no child is still on its way there.
  close(arrived[1]);
  char byte = 0;
  while (read(arrived[0], &byte, 1) == 1) {
  }
  close(arrived[0]);
  bool opened = false;
  const std::function<void()> open_barrier = [&] {
    if (!opened) close(barrier[1]);
    opened = true;
  };
  release(open_barrier);
  open_barrier();
  std::vector<ChildExit> exits;
  for (pid_t pid : children) {
    int status = 0;
    const bool exited = waitpid(pid, &status, 0) == pid && WIFEXITED(status);
    exits.push_back({pid, exited ? WEXITSTATUS(status) : kChildLost});
  }
  return exits;
}

// The same, the barrier opening as soon as every child is there.
template <typename Child>
std::vector<ChildExit> race_children(int count, Child child) {
  return race_children(count, std::move(child), [](const std::function<void()>& open) { open(); });
}

// Forks a child that opens its own store and runs `work(mark)`, a loop of writes that does not
// return and calls `mark()` after each write it completes. Once the child has marked `marks`
// writes, this process lets `then` pass (so the kill lands inside a later write, wherever that
// is: the delay is the point of the test, not a wait for anything) and kills it with SIGKILL. Returns true when the child died of that signal (it did not
// exit or fail first).
template <typename Work>
bool kill_while_writing(int marks, std::chrono::microseconds then, Work work) {
  int progress[2];
  if (pipe(progress) != 0) return false;
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    close(progress[0]);
    signal(SIGPIPE, SIG_IGN);  // marks after this process stopped reading are dropped
    try {
      work([&] { (void)!write(progress[1], "m", 1); });
    } catch (const std::exception& error) {
      std::fprintf(stderr, "writer: %s\n", error.what());
    } catch (...) {
    }
    _exit(kChildThrew);  // never back into the test runner
  }
  close(progress[1]);
  for (int seen = 0; seen < marks;) {
    char byte = 0;
    if (read(progress[0], &byte, 1) != 1) break;  // the child ended: reaped below
    ++seen;
  }
  close(progress[0]);
  std::this_thread::sleep_for(then);
  kill(pid, SIGKILL);
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

}  // namespace fenra::store::test
