#include "bravindle/std/process.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

extern char** environ;

namespace bravindle::interfaces {
namespace {

struct SpawnRequest {
  ChildCommand command;
  std::promise<std::variant<int, IoFailure>> reply;
};

// The forking thread's queue; created once and never destroyed, so the thread waiting on it
// never ends before the process does.
struct ForkQueue {
  std::mutex mutex;  // guards items
  std::condition_variable ready;
  std::deque<SpawnRequest> items;
};

IoFailure system_failure(int code) {
  const std::error_code ec(code, std::system_category());
  return IoFailure{ec, ec.message()};
}

// The program's path as execve takes it: a name with a slash as it is, else the first
// executable file of that name on PATH.
std::optional<std::string> find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

// Runs on the forking thread: the child asks for SIGKILL when this thread ends. Between fork and
// exec the child makes only async-signal-safe calls; the path and argument vector are ready.
std::variant<int, IoFailure> create_child(const ChildCommand& command) {
  if (command.argv.empty()) return system_failure(EINVAL);
  const auto program = find_program(command.argv[0]);
  if (!program) return system_failure(ENOENT);
  std::vector<char*> argv;
  for (const std::string& a : command.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int report[2];  // the child's exec failure, as its errno; closed by a successful exec
  if (::pipe2(report, O_CLOEXEC) != 0) return system_failure(errno);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int code = errno;
    ::close(report[0]);
    ::close(report[1]);
    return system_failure(code);
  }
  if (pid == 0) {
#ifdef __linux__
    (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The forking thread may have ended between fork and the request.
    if (::getppid() != parent) ::_exit(127);
#endif
    (void)parent;
    if (command.stdin_fd >= 0 && ::dup2(command.stdin_fd, STDIN_FILENO) < 0) goto failed;
    if (command.stdout_fd >= 0 && ::dup2(command.stdout_fd, STDOUT_FILENO) < 0) goto failed;
    ::execve(program->c_str(), argv.data(), environ);
  failed:
    const int code = errno;
    (void)!::write(report[1], &code, sizeof code);
    ::_exit(127);
  }
  ::close(report[1]);
  int code = 0;
  ssize_t n = 0;
  do {
    n = ::read(report[0], &code, sizeof code);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof code)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return system_failure(code);
  }
  return static_cast<int>(pid);
}

[[noreturn]] void run_forking_thread(ForkQueue& queue) {
  // The kernel keeps 15 bytes of a thread's name: "pdeathsig-spawner" shows as its first 15.
  pthread_setname_np(pthread_self(), "pdeathsig-spawn");
  for (;;) {
    SpawnRequest request;
    {
      std::unique_lock lock(queue.mutex);
      queue.ready.wait(lock, [&] { return !queue.items.empty(); });
      request = std::move(queue.items.front());
      queue.items.pop_front();
    }
    request.reply.set_value(create_child(request.command));
  }
}

std::once_flag g_started;
ForkQueue* g_queue = nullptr;

// Starts the thread once per process; concurrent first callers wait for that one start. A
// thread the system refuses is the caller's failure, and a later spawn tries again.
std::optional<IoFailure> start_forking_thread() {
  try {
    std::call_once(g_started, [] {
      auto* queue = new ForkQueue;  // lives as long as the process
      std::thread(run_forking_thread, std::ref(*queue)).detach();
      g_queue = queue;
    });
  } catch (const std::system_error& e) {
    return IoFailure{e.code(), std::string("spawn the pdeathsig forking thread: ") + e.what()};
  }
  return std::nullopt;
}

}  // namespace

std::variant<int, IoFailure> spawn_supervised(boost::asio::io_context& runtime,
                                              const ChildCommand& command) {
  if (!runtime.get_executor().running_in_this_thread()) {
    return IoFailure{std::make_error_code(std::errc::operation_not_permitted),
                     "a supervised spawn needs the asynchronous runtime: this thread does not "
                     "run the interfaces' runtime"};
  }
  if (auto failed = start_forking_thread()) return *failed;
  SpawnRequest request{command, {}};
  auto reply = request.reply.get_future();
  {
    std::lock_guard lock(g_queue->mutex);
    g_queue->items.push_back(std::move(request));
  }
  g_queue->ready.notify_one();
  try {
    return reply.get();
  } catch (const std::future_error&) {
    return IoFailure{std::make_error_code(std::errc::broken_pipe),
                     "the pdeathsig forking thread is gone"};
  }
}

}  // namespace bravindle::interfaces
