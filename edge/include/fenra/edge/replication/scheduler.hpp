#pragma once

// The anti-entropy scheduler: for every plane (peer, kind) this node drives, one initiator
// thread that runs a round at once, then at every cadence tick (missed ticks skipped, never
// made up) and ahead of the cadence whenever the plane is kicked. Rounds of all planes share the
// round gate (at most `max_concurrent_rounds` at once, waiting rounds served first come, first
// served) and the no-route backoff, which holds every plane of a peer the transport has no route
// to. One round is: the no-route gate, the round gate, an optional signer-recovery pull on the
// key plane, the exchange (each wait for the peer bounded by the round timeout), then the
// classification, the report and the backoff's resolution.
//
// Threads: one per plane plus the caller's. The plane table has one lock, never held across a
// round; the gate and the backoff have their own.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "fenra/edge/replication/coordinator.hpp"
#include "fenra/edge/replication/no_route_backoff.hpp"

namespace fenra::edge::replication {

struct SchedulerConfig {
  std::size_t max_concurrent_rounds = 16;
  std::chrono::nanoseconds cadence = std::chrono::seconds(30);
  std::chrono::nanoseconds round_timeout = std::chrono::seconds(10);
  // A cadence the mesh configuration relieves to, read after every tick round; none (or no
  // function): the configured cadence.
  std::function<std::optional<std::uint64_t>()> relieved_cadence_secs{};
};

// First-come first-served permits for running rounds, with the counters diagnostics read.
class RoundGate {
 public:
  explicit RoundGate(std::size_t bound) : bound_(bound), permits_(bound) {}
  bool try_acquire();
  void acquire();
  void release();
  std::size_t bound() const { return bound_; }
  std::atomic<std::uint64_t> in_flight{0};
  std::atomic<std::uint64_t> peak_in_flight{0};
  std::atomic<std::uint64_t> waited_total{0};

 private:
  const std::size_t bound_;
  std::mutex mutex_;
  std::condition_variable freed_;
  std::size_t permits_;            // guarded by mutex_
  std::uint64_t next_ticket_ = 0;  // guarded by mutex_
  std::uint64_t serving_ = 0;      // guarded by mutex_
};

struct RoundResult {
  enum class Kind : std::uint8_t { Completed, Refused, NoReply, Failed };
  std::string peer;
  EnvelopeKind kind{};
  Kind result = Kind::NoReply;
  std::optional<RoundReport> report;  // Completed
  std::string text;                   // Failed
};

struct SchedulerPlane;
struct SchedulerState;

// A command to the scheduler, carried by its command channel.
struct AddInitiator {
  std::shared_ptr<RoundCoordinator> coordinator;
};
struct RemoveInitiator {
  std::string peer;
  EnvelopeKind kind{};
};
// Rounds fired ahead of the cadence, on every plane of the peer or on every plane.
struct RoundNow {
  std::optional<std::string> peer;
};
using SchedulerCommand = std::variant<AddInitiator, RemoveInitiator, RoundNow>;

inline constexpr std::size_t kSchedulerCommandCapacity = 32;

namespace detail {
struct CommandQueue;
}

// A sending end of a scheduler's command channel; copies are further sending ends of the same
// channel. The channel closes for its receiver when the last sending end is gone.
class SchedulerCommandSender {
 public:
  enum class Sent : std::uint8_t { Queued, Full, Closed };

  explicit SchedulerCommandSender(std::shared_ptr<detail::CommandQueue> queue);
  SchedulerCommandSender(const SchedulerCommandSender& other);
  SchedulerCommandSender& operator=(const SchedulerCommandSender& other);
  ~SchedulerCommandSender();

  // Queues the command when the channel has room (at most 32 wait unreceived); Closed once the
  // scheduler has opened a newer channel or stopped. Never waits.
  Sent try_send(SchedulerCommand command) const;

 private:
  std::shared_ptr<detail::CommandQueue> queue_;
};

// What other tasks steer the scheduler through: the sending end of its command channel, a share
// of its round permits and a share of its plane table.
struct SchedulerHandle {
  SchedulerCommandSender commands;
  std::shared_ptr<RoundGate> permits;
  std::shared_ptr<SchedulerState> state;
};

class Scheduler;
// Opens a new command channel for the scheduler and returns its handle. The channel it had
// before, if any, is closed: commands still queued in it are dropped and its senders see it
// closed from then on, so only the latest handle (and its copies) reaches the scheduler.
SchedulerHandle scheduler_handle(Scheduler& scheduler);

class Scheduler {
 public:
  using ReportSink = std::function<void(const RoundResult&)>;

  Scheduler(SchedulerConfig config, std::shared_ptr<NoRouteBackoff> backoff, ReportSink reports);
  ~Scheduler();  // stops

  // Starts the plane's thread (its first round runs at once); a plane already active is ignored.
  void add_initiator(std::shared_ptr<RoundCoordinator> coordinator);
  // The plane's thread ends after any round it is running. When no plane of the peer is left,
  // the peer is forgotten by the no-route backoff.
  void remove_initiator(const std::string& peer, EnvelopeKind kind);
  // Kicks every plane of the peer, or every plane; returns how many were kicked.
  std::size_t round_now(const std::optional<std::string>& peer);
  // Kicks every plane of `kind` whose peer is not `from_peer`.
  std::size_t propagation_kick(const std::string& from_peer, EnvelopeKind kind);
  // Kicks the plane (peer, kind); false when no such plane is active.
  bool kick(const std::string& peer, EnvelopeKind kind);
  // Raises every plane's stop and joins their threads; closes the command channel and ends
  // run_commands.
  void stop();

  // Receives and executes commands from the current command channel until stop(); a channel
  // replaced or left without senders is waited past.
  void run_commands();
  // The next command waiting in the current channel, if any; never waits.
  std::optional<SchedulerCommand> try_receive_command();
  void execute(SchedulerCommand command);

  RoundGate& gate() { return *gate_; }
  NoRouteBackoff& backoff() { return *backoff_; }
  std::size_t active_planes() const;

  // One round of one plane; true when it ran (it was not held by the no-route backoff).
  static bool run_round(RoundCoordinator& coordinator, const SchedulerConfig& config,
                        RoundGate& gate, NoRouteBackoff& backoff, const ReportSink& reports);

 private:
  // Marks the peer's route round as done and releases the planes of the peer that wait on it.
  void settle_routes(const std::string& peer);
  void run_plane(std::shared_ptr<SchedulerPlane> plane);
  static void kick_plane(SchedulerPlane& plane);
  void on_resume(const std::string& peer, std::uint8_t kind);

  const SchedulerConfig config_;
  std::shared_ptr<RoundGate> gate_;
  std::shared_ptr<NoRouteBackoff> backoff_;
  ReportSink reports_;
  // The plane table, shared with every SchedulerHandle.
  std::shared_ptr<SchedulerState> state_;
  // The receiving end of the command channel: none until scheduler_handle opens one.
  std::mutex commands_mutex_;
  std::condition_variable commands_changed_;
  std::shared_ptr<detail::CommandQueue> commands_;  // guarded by commands_mutex_
  bool commands_stopped_ = false;                   // guarded by commands_mutex_

  friend SchedulerHandle scheduler_handle(Scheduler& scheduler);
};

}  // namespace fenra::edge::replication
