#pragma once

// The process's termination-signal broker and the serve's interrupt listener. A C handler
// writes the signal number into a socket pair; a thread of its own ("sigterm-broker") reads it
// and decides: while a serve is active a SIGTERM stops the node (and is latched for the end of
// the serve), a second one exits the process at once, and one with no serve active terminates
// the process with the default action. SIGINT is listened to only while a serve waits.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace fenra::server::node::process {

enum class StopCause { kInterrupt, kTerminate };

// How one wait on the broker's socket ended: the byte read, or no byte and the read's error
// number (0: the other end was closed).
struct BrokerWaitOutcome {
  std::optional<unsigned char> byte;
  int error = 0;
  bool operator==(const BrokerWaitOutcome&) const = default;
};

// Where a wait leaves its outcome for whoever joins it.
struct BrokerResultSlot {
  std::mutex mutex;  // guards outcome
  std::optional<BrokerWaitOutcome> outcome;
};

// The broker thread's wait: reads one byte from `fd`, retrying a read a signal interrupted;
// any other outcome ends it. The outcome replaces whatever `slot` held, and the wait lets go of
// its share of the slot before it returns.
void sigterm_broker_wait(int fd, std::shared_ptr<BrokerResultSlot> slot);

// Installs the broker once per process; later calls return at once. Logs why when it cannot.
void install_sigterm_broker_once();

void set_serve_active(bool active);
bool serve_active();
void set_host_owns_sigterm(bool owns);
bool host_owns_sigterm();
// A SIGTERM arrived while the serve was active (cleared by clear_sigterm_latch).
bool sigterm_latched();
void clear_sigterm_latch();

// While it lives, SIGINT goes to the broker instead of its previous handler (restored after).
class InterruptListener {
 public:
  InterruptListener();
  ~InterruptListener();
  InterruptListener(const InterruptListener&) = delete;
  InterruptListener& operator=(const InterruptListener&) = delete;
};

// The next stop signal seen by the broker since the serve started, waiting at most `timeout`.
std::optional<StopCause> wait_stop_signal(std::chrono::milliseconds timeout);
// Forgets stop signals noted before now (a new serve starts clean).
void reset_stop_signals();

// The end-of-serve rule for a SIGTERM: tells the host, or restores the default action and
// re-raises it (exit status 143 should the process survive).
void honour_sigterm();

// One line to standard error through write(2).
void stderr_line(std::string_view line);

}  // namespace fenra::server::node::process
