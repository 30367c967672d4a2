#include "fenra/edge/replication/scheduler.hpp"

#include <algorithm>
#include <deque>
#include <utility>

#include "fenra/base/log.hpp"
#include "fenra/edge/replication/bridge.hpp"

namespace fenra::edge::replication {

namespace {

constexpr std::string_view kTarget = "fenra_edge::replication::scheduler";

using DriveResult = std::variant<SessionOutcome, CoordinatorError>;

// Carries the coordinator's frames to the peer and the peer's replies back, each wait for the
// peer bounded by the round timeout.
DriveResult drive(RoundCoordinator& c, std::optional<InboundRequest> first,
                  std::chrono::nanoseconds timeout, bool open) {
  std::optional<InboundRequest> inbound = std::move(first);
  bool opening = open;
  for (;;) {
    SessionOutcome outcome;
    try {
      if (opening) {
        outcome = c.drive_round_step(std::nullopt);
        opening = false;
      } else if (inbound) {
        outcome = c.drive_round_step(inbound);
      } else {
        outcome.kind = SessionOutcome::Kind::Reply;  // frames already sent: just wait
      }
    } catch (const RoundError& e) {
      return CoordinatorError::coordinator(e);
    }
    for (const auto& message : outcome.messages) {
      try {
        c.send(message);
      } catch (const RoundError& e) {
        return CoordinatorError::coordinator(e);
      }
    }
    if (outcome.kind != SessionOutcome::Kind::Reply) return outcome;
    const auto inbox = c.round_inbox();
    if (!inbox) return CoordinatorError::inbound_closed();
    bool timed_out = false;
    auto next = inbox->pop_until(
        std::chrono::steady_clock::now() +
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout),
        &timed_out);
    if (!next) return timed_out ? CoordinatorError::timeout() : CoordinatorError::inbound_closed();
    inbound = InboundRequest{std::move(*next), c.current_round(), true};
  }
}

// The planes whose frames a peer takes before it can attribute this node: their rows
// authenticate themselves.
bool takes_unattributed(EnvelopeKind kind) {
  return kind == EnvelopeKind::key || kind == EnvelopeKind::identity_occurrence ||
         kind == EnvelopeKind::transport_destination;
}

bool is_completion(const DriveResult& r) {
  const auto* o = std::get_if<SessionOutcome>(&r);
  return o &&
         (o->kind == SessionOutcome::Kind::Tally || o->kind == SessionOutcome::Kind::TallyAndReply);
}

}  // namespace

bool RoundGate::try_acquire() {
  std::lock_guard lock(mutex_);
  if (permits_ == 0 || serving_ != next_ticket_) return false;
  --permits_;
  return true;
}

void RoundGate::acquire() {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  freed_.wait(lock, [&] { return permits_ > 0 && serving_ == ticket; });
  ++serving_;
  --permits_;
  freed_.notify_all();
}

void RoundGate::release() {
  {
    std::lock_guard lock(mutex_);
    ++permits_;
  }
  freed_.notify_all();
}

struct SchedulerPlane {
  std::shared_ptr<RoundCoordinator> coordinator;
  std::mutex mutex;
  std::condition_variable wake;
  bool kicked = false;  // guarded by mutex: one stored kick
  bool stop = false;    // guarded by mutex
  // False while the plane's first round waits for the peer's first route round (guarded by
  // mutex).
  bool routes_ready = true;
  std::thread thread;
};

struct SchedulerState {
  mutable std::mutex mutex;
  // Guarded by mutex: the active planes, and the removed ones still joining.
  std::map<std::pair<std::string, EnvelopeKind>, std::shared_ptr<SchedulerPlane>> planes;
  std::vector<std::shared_ptr<SchedulerPlane>> retired;
  // Per peer with a transport-destination plane: whether that plane's first round has ended.
  // A peer drops every frame of a plane it cannot attribute to this node, and it attributes
  // only once it holds this node's signed route, which that round carries; the first round of
  // any other plane waits for it (at most one round timeout), so it is not sent into a drop
  // and left to time out. Key and identity-occurrence rounds are taken unattributed and never
  // wait. Guarded by mutex.
  std::map<std::string, bool> routes_settled;
  bool stopped = false;  // guarded by mutex
};

namespace detail {

// The bounded queue behind a command channel. The receiver goes when the scheduler opens a
// newer channel or stops; the senders are counted by SchedulerCommandSender.
struct CommandQueue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<SchedulerCommand> commands;  // guarded by mutex
  std::size_t senders = 0;                // guarded by mutex
  bool receiver_open = true;              // guarded by mutex

  void close_receiver() {
    {
      std::lock_guard lock(mutex);
      receiver_open = false;
      commands.clear();
    }
    ready.notify_all();
  }
};

}  // namespace detail

SchedulerCommandSender::SchedulerCommandSender(std::shared_ptr<detail::CommandQueue> queue)
    : queue_(std::move(queue)) {
  std::lock_guard lock(queue_->mutex);
  ++queue_->senders;
}

SchedulerCommandSender::SchedulerCommandSender(const SchedulerCommandSender& other)
    : SchedulerCommandSender(other.queue_) {}

SchedulerCommandSender& SchedulerCommandSender::operator=(const SchedulerCommandSender& other) {
  if (this != &other) *this = SchedulerCommandSender(other);
  return *this;
}

SchedulerCommandSender::~SchedulerCommandSender() {
  if (!queue_) return;
  {
    std::lock_guard lock(queue_->mutex);
    --queue_->senders;
  }
  queue_->ready.notify_all();
}

SchedulerCommandSender::Sent SchedulerCommandSender::try_send(SchedulerCommand command) const {
  {
    std::lock_guard lock(queue_->mutex);
    if (!queue_->receiver_open) return Sent::Closed;
    if (queue_->commands.size() >= kSchedulerCommandCapacity) return Sent::Full;
    queue_->commands.push_back(std::move(command));
  }
  queue_->ready.notify_all();
  return Sent::Queued;
}

SchedulerHandle scheduler_handle(Scheduler& scheduler) {
  auto queue = std::make_shared<detail::CommandQueue>();
  std::shared_ptr<detail::CommandQueue> replaced;
  {
    std::lock_guard lock(scheduler.commands_mutex_);
    replaced = std::exchange(scheduler.commands_, queue);
    if (scheduler.commands_stopped_) queue->receiver_open = false;
  }
  if (replaced) replaced->close_receiver();
  scheduler.commands_changed_.notify_all();
  return {SchedulerCommandSender(std::move(queue)), scheduler.gate_, scheduler.state_};
}

Scheduler::Scheduler(SchedulerConfig config, std::shared_ptr<NoRouteBackoff> backoff,
                     ReportSink reports)
    : config_([&] {
        if (config.max_concurrent_rounds == 0) {
          base::log::warn(kTarget,
                          "scheduler: max_concurrent_rounds(0) would never run a round; using 1 "
                          "(FenraEdge#740)");
          config.max_concurrent_rounds = 1;
        }
        // A zero cadence would spin; the floor is one millisecond.
        config.cadence =
            std::max<std::chrono::nanoseconds>(config.cadence, std::chrono::milliseconds(1));
        return config;
      }()),
      gate_(std::make_shared<RoundGate>(config_.max_concurrent_rounds)),
      backoff_(std::move(backoff)),
      reports_(std::move(reports)),
      state_(std::make_shared<SchedulerState>()) {
  base::log::info(kTarget,
                  "scheduler: rounds are bounded — a kick or a start runs at most this many "
                  "(peer, kind) rounds at once; the rest queue behind the gate (FenraEdge#740)",
                  {{"max_concurrent_rounds", gate_->bound()}, {"coordinators", std::size_t{0}}});
  backoff_->set_resume(
      [this](const std::string& peer, std::uint8_t kind) { on_resume(peer, kind); });
}

Scheduler::~Scheduler() { stop(); }

void Scheduler::kick_plane(SchedulerPlane& plane) {
  {
    std::lock_guard lock(plane.mutex);
    plane.kicked = true;
  }
  plane.wake.notify_all();
}

void Scheduler::add_initiator(std::shared_ptr<RoundCoordinator> coordinator) {
  std::lock_guard lock(state_->mutex);
  if (state_->stopped) return;
  const std::pair key{coordinator->peer(), coordinator->kind()};
  if (state_->planes.contains(key)) {
    base::log::debug(kTarget, "scheduler: AddInitiator ignored (already active)",
                     {{"peer", key.first}, {"kind", envelope_kind_name(key.second)}});
    return;
  }
  auto plane = std::make_shared<SchedulerPlane>();
  if (key.second == EnvelopeKind::transport_destination) {
    state_->routes_settled.try_emplace(key.first, false);
  } else if (!takes_unattributed(key.second)) {
    const auto routes = state_->routes_settled.find(key.first);
    plane->routes_ready = routes == state_->routes_settled.end() || routes->second;
  }
  plane->coordinator = std::move(coordinator);
  plane->thread = std::thread([this, plane] { run_plane(plane); });
  state_->planes[key] = std::move(plane);
}

void Scheduler::remove_initiator(const std::string& peer, EnvelopeKind kind) {
  std::shared_ptr<SchedulerPlane> plane;
  bool peer_left = true;
  {
    std::lock_guard lock(state_->mutex);
    if (const auto it = state_->planes.find({peer, kind}); it != state_->planes.end()) {
      plane = std::move(it->second);
      state_->planes.erase(it);
      state_->retired.push_back(plane);
    }
    for (const auto& [key, p] : state_->planes) peer_left = peer_left && key.first != peer;
  }
  if (plane) {
    {
      std::lock_guard lock(plane->mutex);
      plane->stop = true;
    }
    plane->wake.notify_all();
  }
  if (kind == EnvelopeKind::transport_destination) settle_routes(peer);
  if (peer_left) backoff_->forget_peer(peer);
}

void Scheduler::settle_routes(const std::string& peer) {
  std::lock_guard lock(state_->mutex);
  const auto routes = state_->routes_settled.find(peer);
  if (routes == state_->routes_settled.end() || routes->second) return;
  routes->second = true;
  for (auto& [key, plane] : state_->planes) {
    if (key.first != peer) continue;
    {
      std::lock_guard plane_lock(plane->mutex);
      plane->routes_ready = true;
    }
    plane->wake.notify_all();
  }
}

std::size_t Scheduler::round_now(const std::optional<std::string>& peer) {
  std::size_t kicked = 0;
  {
    std::lock_guard lock(state_->mutex);
    for (auto& [key, plane] : state_->planes) {
      if (peer && key.first != *peer) continue;
      kick_plane(*plane);
      ++kicked;
    }
  }
  base::log::debug(kTarget, "scheduler: RoundNow — rounds fired ahead of the cadence",
                   {{"peer", peer.value_or("")}, {"kicked", kicked}});
  return kicked;
}

std::size_t Scheduler::propagation_kick(const std::string& from_peer, EnvelopeKind kind) {
  std::size_t kicked = 0;
  {
    std::lock_guard lock(state_->mutex);
    for (auto& [key, plane] : state_->planes) {
      if (key.second != kind || key.first == from_peer) continue;
      kick_plane(*plane);
      ++kicked;
    }
  }
  if (kicked) {
    base::log::info(
        kTarget,
        "propagation kick — rows admitted from a peer are offered to every other peer "
        "now, not at the next cadence tick (FenraEdge#636)",
        {{"from_peer", from_peer}, {"kind", envelope_kind_name(kind)}, {"kicked", kicked}});
  }
  return kicked;
}

bool Scheduler::kick(const std::string& peer, EnvelopeKind kind) {
  std::lock_guard lock(state_->mutex);
  const auto it = state_->planes.find({peer, kind});
  if (it == state_->planes.end()) return false;
  kick_plane(*it->second);
  return true;
}

void Scheduler::on_resume(const std::string& peer, std::uint8_t kind) {
  std::lock_guard lock(state_->mutex);
  for (auto& [key, plane] : state_->planes) {
    if (key.first != peer) continue;
    if (kind != kEveryKind && static_cast<std::uint8_t>(key.second) == kind) continue;
    kick_plane(*plane);
  }
}

std::size_t Scheduler::active_planes() const {
  std::lock_guard lock(state_->mutex);
  return state_->planes.size();
}

void Scheduler::stop() {
  std::vector<std::shared_ptr<SchedulerPlane>> all;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped) return;
    state_->stopped = true;
    for (auto& [key, plane] : state_->planes) all.push_back(plane);
    state_->planes.clear();
    for (auto& plane : state_->retired) all.push_back(plane);
    state_->retired.clear();
  }
  std::shared_ptr<detail::CommandQueue> commands;
  {
    std::lock_guard lock(commands_mutex_);
    commands_stopped_ = true;
    commands = commands_;
  }
  if (commands) commands->close_receiver();
  commands_changed_.notify_all();
  backoff_->set_resume(nullptr);
  for (auto& plane : all) {
    {
      std::lock_guard lock(plane->mutex);
      plane->stop = true;
    }
    plane->wake.notify_all();
    // A round in flight waits at most the round timeout for its peer; closing its inbox ends
    // the wait at once.
    plane->coordinator->finish_round();
  }
  for (auto& plane : all)
    if (plane->thread.joinable()) plane->thread.join();
}

void Scheduler::run_plane(std::shared_ptr<SchedulerPlane> plane) {
  using Clock = std::chrono::steady_clock;
  const auto configured = std::chrono::duration_cast<Clock::duration>(config_.cadence);
  auto cadence = configured;
  const std::string& peer = plane->coordinator->peer();
  const EnvelopeKind kind = plane->coordinator->kind();
  {
    std::unique_lock lock(plane->mutex);
    if (!plane->routes_ready) {
      base::log::debug(kTarget,
                       "first round waits for the peer's transport-destination round: the peer "
                       "drops what it cannot attribute to this node",
                       {{"peer", peer}, {"kind", envelope_kind_name(kind)}});
      plane->wake.wait_until(
          lock, Clock::now() + std::chrono::duration_cast<Clock::duration>(config_.round_timeout),
          [&] { return plane->stop || plane->routes_ready; });
    }
    if (plane->stop) return;
  }
  auto next_tick = Clock::now();  // the first round runs at once
  bool first = true;
  for (;;) {
    bool kicked = false;
    {
      std::unique_lock lock(plane->mutex);
      plane->wake.wait_until(lock, next_tick, [&] { return plane->stop || plane->kicked; });
      if (plane->stop) return;
      kicked = plane->kicked;
      plane->kicked = false;
    }
    if (kicked) {
      if (run_round(*plane->coordinator, config_, *gate_, *backoff_, reports_))
        next_tick = Clock::now() + cadence;
      if (std::exchange(first, false) && kind == EnvelopeKind::transport_destination)
        settle_routes(peer);
      continue;
    }
    if (Clock::now() < next_tick) continue;  // a spurious wake
    run_round(*plane->coordinator, config_, *gate_, *backoff_, reports_);
    if (std::exchange(first, false) && kind == EnvelopeKind::transport_destination)
      settle_routes(peer);
    if (config_.relieved_cadence_secs) {
      const std::optional<std::uint64_t> relieved = config_.relieved_cadence_secs();
      cadence = relieved ? std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(
                               std::min<std::uint64_t>(*relieved, 86'400)))
                         : configured;
      if (cadence <= Clock::duration::zero()) cadence = configured;  // would spin
    }
    next_tick += cadence;
    const auto now = Clock::now();
    if (next_tick <= now) next_tick += ((now - next_tick) / cadence + 1) * cadence;  // skip missed
  }
}

bool Scheduler::run_round(RoundCoordinator& c, const SchedulerConfig& config, RoundGate& gate,
                          NoRouteBackoff& backoff, const ReportSink& reports) {
  const std::string& peer = c.peer();
  const EnvelopeKind kind = c.kind();
  std::optional<NoRoutePermit> permit = backoff.admit_round(peer, static_cast<std::uint8_t>(kind));
  if (!permit) {
    base::log::trace(kTarget, "round skipped — peer is in no-route backoff (FenraEdge#794)",
                     {{"peer", peer}, {"kind", envelope_kind_name(kind)}});
    return false;
  }
  if (!gate.try_acquire()) {
    const std::uint64_t waited = gate.waited_total.fetch_add(1) + 1;
    base::log::debug(kTarget,
                     "round bound: gate full — this round waits for a permit (FenraEdge#740)",
                     {{"peer", peer},
                      {"kind", envelope_kind_name(kind)},
                      {"bound", gate.bound()},
                      {"waited_total", waited}});
    gate.acquire();
  }
  const std::uint64_t in_flight = gate.in_flight.fetch_add(1) + 1;
  std::uint64_t peak = gate.peak_in_flight.load();
  while (peak < in_flight && !gate.peak_in_flight.compare_exchange_weak(peak, in_flight)) {
  }
  auto release = [&] {
    gate.in_flight.fetch_sub(1);
    gate.release();
  };
  if (backoff.still_backed_off(*permit)) {
    release();
    return false;
  }

  RoundResult result{peer, kind, RoundResult::Kind::NoReply, std::nullopt, {}};
  std::optional<std::string> no_route_error;
  bool ordinary = true;
  auto report = [&](const DriveResult& r) {
    if (const auto* o = std::get_if<SessionOutcome>(&r)) {
      if (o->kind == SessionOutcome::Kind::Tally ||
          o->kind == SessionOutcome::Kind::TallyAndReply) {
        result.result = RoundResult::Kind::Completed;
        result.report = o->report;
      } else if (o->kind == SessionOutcome::Kind::Rejected) {
        result.result = RoundResult::Kind::Refused;
      }
    }
  };

  if (kind == EnvelopeKind::key) {
    if (auto signer = c.bridge().take_missing_signer(peer)) {
      DriveResult r = CoordinatorError::inbound_closed();
      try {
        c.begin_round();
        c.pull_subject(*signer);
        base::log::debug(kTarget,
                         "recovery round: asked this peer for its own Key (RUZ-SIGNER-RECOVERY)",
                         {{"signer", *signer}, {"round", c.current_round()}});
        r = drive(c, std::nullopt, config.round_timeout, false);
      } catch (const RoundError& e) {
        r = CoordinatorError::coordinator(e);
      }
      if (std::holds_alternative<SessionOutcome>(r)) {
        report(r);
        ordinary = false;
        if (!is_completion(r)) c.abandon_round();
      } else {
        const auto& err = std::get<CoordinatorError>(r);
        c.abandon_round();
        if (err.no_route()) {
          base::log::debug(kTarget, "signer-recovery round: no route to peer (FenraEdge#794)",
                           {{"error", err.error->transport_text()}});
          result.result = RoundResult::Kind::Failed;
          result.text = err.error->what();
          no_route_error = err.error->transport_text();
          ordinary = false;
        } else {
          base::log::warn(kTarget,
                          "signer-recovery round failed; running ordinary anti-entropy this tick "
                          "instead (RUZ-SIGNER-RECOVERY D6)",
                          {{"error", err.debug_text()}});
        }
      }
    }
  }

  if (ordinary) {
    const DriveResult r = drive(c, std::nullopt, config.round_timeout, true);
    if (!is_completion(r)) c.abandon_round();
    if (const auto* o = std::get_if<SessionOutcome>(&r)) {
      report(r);
      if (o->kind == SessionOutcome::Kind::Rejected)
        base::log::warn(kTarget, "round refused; resetting session");
    } else {
      const auto& err = std::get<CoordinatorError>(r);
      switch (err.kind) {
        case CoordinatorError::Kind::Timeout:
          base::log::warn(kTarget, "round timed out waiting for peer reply",
                          {{"peer", peer}, {"kind", envelope_kind_name(kind)}});
          break;
        case CoordinatorError::Kind::InboundClosed:
          base::log::warn(kTarget, "inbound channel closed; cannot complete round");
          result.result = RoundResult::Kind::Failed;
          result.text = "inbound channel closed";
          break;
        case CoordinatorError::Kind::Coordinator:
          result.result = RoundResult::Kind::Failed;
          result.text = err.error ? err.error->what() : "";
          if (err.no_route()) {
            base::log::debug(kTarget, "round: no route to peer (FenraEdge#794)",
                             {{"error", result.text}});
            no_route_error = err.error->transport_text();
          } else {
            base::log::warn(kTarget, "coordinator error during round", {{"error", result.text}});
          }
          break;
      }
    }
  }
  if (reports) reports(result);
  backoff.resolve_round(std::move(*permit), no_route_error);
  release();
  return true;
}

}  // namespace fenra::edge::replication

namespace fenra::edge::replication {

std::optional<SchedulerCommand> Scheduler::try_receive_command() {
  std::shared_ptr<detail::CommandQueue> queue;
  {
    std::lock_guard lock(commands_mutex_);
    queue = commands_;
  }
  if (!queue) return std::nullopt;
  std::lock_guard lock(queue->mutex);
  if (!queue->receiver_open || queue->commands.empty()) return std::nullopt;
  SchedulerCommand command = std::move(queue->commands.front());
  queue->commands.pop_front();
  return command;
}

void Scheduler::run_commands() {
  for (;;) {
    std::shared_ptr<detail::CommandQueue> queue;
    {
      std::unique_lock lock(commands_mutex_);
      commands_changed_.wait(lock, [&] { return commands_stopped_ || commands_; });
      if (commands_stopped_) return;
      queue = commands_;
    }
    std::optional<SchedulerCommand> command;
    {
      std::unique_lock lock(queue->mutex);
      queue->ready.wait(lock, [&] {
        return !queue->receiver_open || !queue->commands.empty() || queue->senders == 0;
      });
      if (queue->receiver_open && !queue->commands.empty()) {
        command = std::move(queue->commands.front());
        queue->commands.pop_front();
      }
    }
    if (command) {
      execute(std::move(*command));
      continue;
    }
    // Replaced, stopped, or every sender gone: wait for a newer channel (or the stop).
    std::unique_lock lock(commands_mutex_);
    commands_changed_.wait(lock, [&] { return commands_stopped_ || commands_ != queue; });
  }
}

void Scheduler::execute(SchedulerCommand command) {
  std::visit(
      [this](auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, AddInitiator>) {
          add_initiator(std::move(c.coordinator));
        } else if constexpr (std::is_same_v<C, RemoveInitiator>) {
          remove_initiator(c.peer, c.kind);
        } else {
          (void)round_now(c.peer);
        }
      },
      command);
}

}  // namespace fenra::edge::replication
