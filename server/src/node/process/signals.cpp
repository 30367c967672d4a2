/*
 * Turns SIGTERM and SIGINT into queued stop causes that a serve can wait for. The handler writes
 * the signal number to one end of a socket pair, and the broker thread reads the other end, where
 * it may lock, allocate or exit the process. What it does with a SIGTERM depends on the active
 * flag and the latch; otherwise the cause goes into a mutex-guarded queue that wait_stop_signal
 * drains. The broker has to be installed before the handler has a descriptor to write to.
 */
#include "node/process/signals.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "fenra/base/log.hpp"

namespace fenra::server::node::process {

namespace {

constexpr std::string_view kTarget = "fenra_server::signals";

// Stays -1 until the broker thread exists; the handler writes nothing while it is negative.
std::atomic<int> signal_fd{-1};
std::atomic<bool> active{false};
std::atomic<bool> host_owns{false};
std::atomic<bool> latched{false};

std::mutex events_mutex;
std::condition_variable events_cv;
std::deque<StopCause> events;  // guarded by events_mutex

std::once_flag install_once;
bool installed = false;  // written once under install_once

// Runs in signal context, so it keeps to an atomic load and write(2), with no locks or allocation.
// errno is put back because the interrupted code may be about to read it.
extern "C" void on_signal(int signo) {
  const int saved = errno;
  const int fd = signal_fd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const unsigned char byte = static_cast<unsigned char>(signo);
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved;
}

void push_event(StopCause cause) {
  {
    std::lock_guard lock(events_mutex);
    events.push_back(cause);
  }
  events_cv.notify_all();
}

// The broker thread: one wait per signal, each outcome read back from the thread's slot; the
// first wait that brings no byte ends the thread.
void broker_loop(int read_fd) {
  // One slot serves all waits, as each wait replaces the outcome. The byte is copied out under the
  // slot's lock and acted on after it is released.
  const auto slot = std::make_shared<BrokerResultSlot>();
  for (;;) {
    sigterm_broker_wait(read_fd, slot);
    std::optional<unsigned char> got;
    {
      std::lock_guard lock(slot->mutex);
      if (slot->outcome) got = slot->outcome->byte;
    }
    if (!got) return;
    const unsigned char byte = *got;
    if (byte == SIGTERM) {
      // With no serve active nobody would take the event from the queue, so the process ends here
      // by the default action. _exit(143), which is 128 + 15, covers a raise that returns.
      if (!active.load(std::memory_order_acquire)) {
        ::signal(SIGTERM, SIG_DFL);
        ::raise(SIGTERM);
        ::_exit(143);
      }
      // exchange returns the earlier value: the first SIGTERM finds false and is queued, the next
      // finds true and exits. After clear_sigterm_latch the count starts afresh. SIGINT has no
      // such latch and is queued each time.
      if (latched.exchange(true)) ::_exit(143);  // the second SIGTERM: at once
      push_event(StopCause::kTerminate);
    } else if (byte == SIGINT) {
      push_event(StopCause::kInterrupt);
    }
  }
}

std::mutex interrupt_mutex;
struct sigaction previous_sigint {};  // guarded by interrupt_mutex
int interrupt_listeners = 0;          // guarded by interrupt_mutex

}  // namespace

// End of file leaves both fields at their defaults, no byte and error 0, which tells a closed peer
// from a failed read.
void sigterm_broker_wait(int fd, std::shared_ptr<BrokerResultSlot> slot) {
  BrokerWaitOutcome outcome;
  for (;;) {
    unsigned char byte = 0;
    const ssize_t n = ::read(fd, &byte, 1);
    if (n == 1) {
      outcome.byte = byte;
    } else if (n < 0) {
      if (errno == EINTR) continue;
      outcome.error = errno;
    }
    break;
  }
  {
    std::lock_guard lock(slot->mutex);
    slot->outcome = outcome;
  }
  // A by-value parameter may live until the end of the caller's full expression, so the share is
  // dropped explicitly.
  slot.reset();
}

// Keeps writing until the whole line is out, since write(2) may take only part of it; an error
// other than EINTR drops the rest silently.
void stderr_line(std::string_view line) {
  while (!line.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

void install_sigterm_broker_once() {
  std::call_once(install_once, [] {
    int fds[2];
    // A failure returns normally from the lambda, which uses up the once flag: later calls do not
    // try again, and SIGTERM keeps the disposition it had.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      base::log::warn(
          kTarget, "SIGTERM broker: no socketpair \u2014 SIGTERM will not stop this node cleanly");
      return;
    }
    try {
      std::thread([fd = fds[0]] {
        pthread_setname_np(pthread_self(), "sigterm-broker");
        broker_loop(fd);
      }).detach();
    } catch (const std::exception&) {
      ::close(fds[0]);
      ::close(fds[1]);
      base::log::warn(kTarget, "SIGTERM broker thread could not be spawned");
      return;
    }
    // Published before sigaction, so the first SIGTERM the handler sees already has a descriptor
    // to write to. Neither end is closed after this point; both last as long as the process.
    signal_fd.store(fds[1]);
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
    installed = true;
  });
}

void set_serve_active(bool value) { active.store(value, std::memory_order_release); }
bool serve_active() { return active.load(std::memory_order_acquire); }
void set_host_owns_sigterm(bool owns) { host_owns.store(owns); }
bool host_owns_sigterm() { return host_owns.load(); }
bool sigterm_latched() { return latched.load(); }
void clear_sigterm_latch() { latched.store(false); }

// Listeners are counted: only the first one swaps the SIGINT handler and saves the old one. A
// nested listener must not save again, or it would record on_signal as the handler to restore.
InterruptListener::InterruptListener() {
  std::lock_guard lock(interrupt_mutex);
  if (interrupt_listeners++ > 0) return;
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &previous_sigint);
}

InterruptListener::~InterruptListener() {
  std::lock_guard lock(interrupt_mutex);
  if (--interrupt_listeners > 0) return;
  ::sigaction(SIGINT, &previous_sigint, nullptr);
}

// Takes one cause per call, in order of arrival. A cause queued before the call returns at once,
// and none within the timeout gives nullopt.
std::optional<StopCause> wait_stop_signal(std::chrono::milliseconds timeout) {
  std::unique_lock lock(events_mutex);
  if (!events_cv.wait_for(lock, timeout, [] { return !events.empty(); })) return std::nullopt;
  const StopCause cause = events.front();
  events.pop_front();
  return cause;
}

// Empties the queue only; the SIGTERM latch has its own clear_sigterm_latch.
void reset_stop_signals() {
  std::lock_guard lock(events_mutex);
  events.clear();
}

// Returns only when the host owns SIGTERM; otherwise the process ends inside this call.
void honour_sigterm() {
  if (host_owns_sigterm()) {
    stderr_line(
        "fenra-server: node stopped on SIGTERM; the embedding host owns SIGTERM and decides\n");
    return;
  }
  stderr_line("fenra-server: SIGTERM honoured - terminating the process (default action)\n");
  ::signal(SIGTERM, SIG_DFL);
  ::raise(SIGTERM);
  ::_exit(143);
}

}  // namespace fenra::server::node::process
