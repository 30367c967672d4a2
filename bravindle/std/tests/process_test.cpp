// Supervised child processes: one forking thread for the whole process however many spawns
// race to start it, none for a spawn from outside the runtime, and the system's refusal passed
// back unchanged.

#include "bravindle/std/process.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <barrier>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

namespace bravindle::interfaces {
namespace {

// Threads of this process whose name is the forking thread's.
std::size_t forking_threads() {
  // Linux lists each thread as a directory under /proc/self/task, and the `comm` file there holds
  // the thread's name and a newline, which getline drops.
  std::size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    // Adds 1 on a match. The name is 15 characters long, the most Linux keeps for a thread, so the
    // comparison sees all of it.
    n += name == "pdeathsig-spawn";
  }
  return n;
}

// Blocks until the child ends, and reaps it. A child killed by a signal gives -1, which no exit
// status (0 to 255) can equal.
int exit_code(int pid) {
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs `fn` on `threads` threads that all run one io context, all at once.
void on_runtime(int threads, const std::function<void(boost::asio::io_context&)>& fn) {
  boost::asio::io_context io;
  // Each handler holds its thread here until all have arrived, so no thread can take two of them
  // and the calls of `fn` start together. This needs exactly as many posts as threads.
  std::barrier start(threads);
  for (int i = 0; i < threads; ++i) {
    boost::asio::post(io, [&] {
      start.arrive_and_wait();
      fn(io);
    });
  }
  std::vector<std::thread> runners;
  // The handlers were posted first because run() returns once no work is left: on an empty context
  // the threads would end at once.
  for (int i = 0; i < threads; ++i) runners.emplace_back([&] { io.run(); });
  for (auto& t : runners) t.join();
}

TEST(SupervisedSpawn, OutsideTheRuntimeItFailsAndStartsNoThread) {
  const std::size_t before = forking_threads();
  boost::asio::io_context idle;  // nobody runs it
  const auto got = spawn_supervised(idle, ChildCommand{{"true"}});
  ASSERT_TRUE(std::holds_alternative<IoFailure>(got));
  EXPECT_TRUE(std::get<IoFailure>(got).text.starts_with(
      "a supervised spawn needs the asynchronous runtime: "))
      << std::get<IoFailure>(got).text;
  // Compared with the earlier count, not with zero, so the test also holds after another one has
  // started the thread.
  EXPECT_EQ(forking_threads(), before);
}

TEST(SupervisedSpawn, TwoFirstSpawnsAtOnceStartOneThreadAndBothChildren) {
  std::mutex mutex;
  std::vector<std::variant<int, IoFailure>> results;
  on_runtime(2, [&](boost::asio::io_context& io) {
    auto r = spawn_supervised(io, ChildCommand{{"sh", "-c", "exit 3"}});
    std::lock_guard lock(mutex);
    results.push_back(std::move(r));
  });
  // The test above starts no thread, so in file order these two spawns are the first and race to
  // start it.
  EXPECT_EQ(forking_threads(), 1u);
  ASSERT_EQ(results.size(), 2u);
  for (const auto& r : results) {
    // The message is evaluated only when the assertion fails; on a pid, get<IoFailure> would
    // throw.
    ASSERT_TRUE(std::holds_alternative<int>(r)) << std::get<IoFailure>(r).text;
    EXPECT_EQ(exit_code(std::get<int>(r)), 3) << "the child ran its program";
  }
}

TEST(SupervisedSpawn, TheChildGetsItsStreamsAndRefusalsComeBackUnchanged) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const auto plain = std::filesystem::temp_directory_path() /
                     ("not-a-program-" + std::to_string(::getpid()));
  std::ofstream(plain) << "data\n";
  // With no execute bit for anyone, even root is refused.
  std::filesystem::permissions(plain, std::filesystem::perms::owner_read |
                                          std::filesystem::perms::owner_write);
  std::vector<std::variant<int, IoFailure>> results;
  // One thread runs the calls in order, so `results` needs no lock and its indexes follow the
  // calls.
  on_runtime(1, [&](boost::asio::io_context& io) {
    results.push_back(spawn_supervised(io, ChildCommand{{"echo", "hello"}, -1, out[1]}));
    results.push_back(spawn_supervised(io, ChildCommand{{"/nonexistent/program"}}));
    results.push_back(spawn_supervised(io, ChildCommand{{"no-such-program-on-path-xyz"}}));
    results.push_back(spawn_supervised(io, ChildCommand{{plain.string()}}));  // not executable
  });
  ::close(out[1]);
  std::filesystem::remove(plain);
  ASSERT_TRUE(std::holds_alternative<int>(results[0]));
  EXPECT_EQ(exit_code(std::get<int>(results[0])), 0);
  char buffer[16] = {};
  // The child has exited by now, so its six bytes already wait in the pipe.
  EXPECT_EQ(::read(out[0], buffer, sizeof buffer), 6);
  EXPECT_EQ(std::string(buffer, 6), "hello\n");
  ::close(out[0]);
  const std::pair<std::size_t, std::errc> refused[] = {
      {1, std::errc::no_such_file_or_directory},
      {2, std::errc::no_such_file_or_directory},
      {3, std::errc::permission_denied},
  };
  for (const auto& [i, code] : refused) {
    ASSERT_TRUE(std::holds_alternative<IoFailure>(results[i])) << i;
    EXPECT_TRUE(std::get<IoFailure>(results[i]).code == code) << i;
    // The text must be the system's message alone, with no program name or prefix added.
    EXPECT_EQ(std::get<IoFailure>(results[i]).text, std::make_error_code(code).message()) << i;
  }
}

}  // namespace
}  // namespace bravindle::interfaces
