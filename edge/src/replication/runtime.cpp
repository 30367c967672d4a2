/*
 * Assembles and runs a node's replication: start builds the bridge, registry, scheduler and
 * optional key-grant emitter, and stop takes them down. A plane is one peer and kind; add_peer
 * records it, registers an initiator and hands that to the scheduler, whose results come back
 * through on_report. Responders come from the factory given to the registry, with a driver thread
 * for each one built while running. mutex_ guards the active planes, recent results, driver
 * threads and stopped flag, and is released before calls into the scheduler or registry.
 */
#include "fenra/edge/replication/runtime.hpp"

#include <cstdlib>
#include <limits>

#include "fenra/base/log.hpp"
#include "fenra/base/text.hpp"
#include "fenra/edge/replication/key_grant_emitter.hpp"

namespace fenra::edge::replication {

namespace {

std::string_view round_outcome_word(RoundResult::Kind kind) {
  switch (kind) {
    case RoundResult::Kind::Completed:
      return "completed";
    case RoundResult::Kind::Refused:
      return "refused";
    case RoundResult::Kind::NoReply:
      return "timed_out";
    case RoundResult::Kind::Failed:
      // Failed leaves the switch and shares the word below with a value outside the enumeration.
      break;
  }
  return "error";
}

constexpr std::string_view kTarget = "fenra_edge::replication::runtime";
constexpr std::size_t kRecentRounds = 256;

// An environment override of an unsigned setting, read once per start; a value that does not
// parse or exceeds `max` is ignored with a warning.
template <typename T>
void override_unsigned(const char* name, T& value, std::uint64_t max) {
  const char* text = std::getenv(name);
  if (!text) return;
  const std::string s(text);
  std::uint64_t parsed = 0;
  // Nineteen digits reach at most 9,999,999,999,999,999,999, below the 64-bit limit of about
  // 1.8e19, so the loop cannot overflow; a twentieth digit could. The text "120" builds up as 1,
  // 12, 120, while a sign, space or letter makes the whole value invalid.
  bool ok = !s.empty() && s.size() <= 19;
  for (char c : s) {
    if (c < '0' || c > '9') ok = false;
    if (ok) parsed = parsed * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (!ok || parsed > max) {
    base::log::warn(kTarget, "IGNORED, keeping the configured value",
                    {{"variable", name}, {"value", s}, {"configured", value}});
    return;
  }
  value = static_cast<T>(parsed);
  base::log::info(kTarget, "replication setting overridden from the environment",
                  {{"variable", name}, {"value", value}});
}

}  // namespace

ReplicationRuntime::ReplicationRuntime(ReplicationRuntimeConfig config)
    : config_(std::move(config)) {}

std::shared_ptr<ReplicationRuntime> ReplicationRuntime::start(ReplicationRuntimeConfig config) {
  if (!config.directory) throw base::Error("replication runtime: no directory");
  if (!config.transport) throw base::Error("replication runtime: no transport");
  override_unsigned("FENRA_EDGE_SWEEP_PAGE_ROWS", config.sweep_page_rows,
                    std::numeric_limits<std::uint32_t>::max());
  // The largest permit count of the sweep limiter.
  override_unsigned("FENRA_EDGE_ADVERTISE_SWEEP_PERMITS", config.advertise_sweep_permits,
                    (std::uint64_t{1} << 61) - 1);
  // The round cadence in whole seconds (a day at most, as the relief allows): a test drives the
  // anti-entropy rounds, and the key-grant backstop that ticks with them, short. Zero keeps it.
  std::uint64_t cadence_secs = 0;
  override_unsigned("FENRA_EDGE_ROUND_CADENCE_SECS", cadence_secs, 86'400);
  if (cadence_secs > 0) config.cadence = std::chrono::seconds(cadence_secs);
  // How long a round waits for its peer's reply, in whole seconds: a round whose frames the
  // peer dropped (it could not attribute them yet) is asked again sooner. Zero keeps it.
  std::uint64_t timeout_secs = 0;
  override_unsigned("FENRA_EDGE_ROUND_TIMEOUT_SECS", timeout_secs, 86'400);
  if (timeout_secs > 0) config.round_timeout = std::chrono::seconds(timeout_secs);
  // From here on an exception destroys rt, and its destructor runs stop on whatever has been built
  // so far. The null checks in stop serve that case.
  std::shared_ptr<ReplicationRuntime> rt(new ReplicationRuntime(std::move(config)));
  const auto& c = rt->config_;
  // Needs both an own id and rules. Otherwise the pointer stays null, and the scheduler below is
  // given no function for a changed cadence.
  if (c.local_key_id && c.mesh_config_rules) {
    rt->mesh_config_ = std::make_shared<const ReplicationMeshConfig>(
        *c.local_key_id, c.directory, *c.mesh_config_rules, c.cadence, c.page_limit);
  }
  // The wake exists before the bridge, which raises it (see BridgeConfig::key_grant_wake).
  if (c.key_grant_emission) rt->key_grant_wake_ = std::make_shared<KeyGrantWake>();
  // Has to exist before any coordinator is made, because make_coordinator passes bridge_ to each
  // one.
  rt->bridge_ = std::make_shared<ReplicationBridge>(BridgeConfig{
      .directory = c.directory,
      .metrics = c.metrics,
      .edge_metrics = c.edge_metrics,
      .operational_providers = c.operational_providers,
      .revoked_key_hook = {},
      .page_limit = c.page_limit,
      .sweep_page_rows = c.sweep_page_rows,
      .advertise_sweep_permits = c.advertise_sweep_permits,
      .local_key_id = c.local_key_id,
      .publish_set = c.publish_set,
      .publish_sets_by_kind = c.publish_sets_by_kind,
      .attestation_reach = {},
      .pull_sink = c.pull_sink,
      .engine = c.engine,
      .key_register = c.key_register,
      .local_identities = c.local_identities,
      .mesh_config = rt->mesh_config_,
      .serve_tier_resolver = c.local_key_id ? std::make_shared<const ServeTierResolver>(
                                                  *c.local_key_id, c.directory)
                                            : nullptr,
      .accord_relay_gate = c.accord_relay_gate ? std::make_shared<AccordRelayGate>(
                                                     c.local_key_id, c.directory, c.edge_metrics)
                                               : nullptr,
      .key_grant_wake = rt->key_grant_wake_,
  });
  rt->registry_ = std::make_shared<ReplicationRegistry>(c.local_key_id);
  rt->no_route_ = NoRouteBackoff::create();
  rt->registry_->install_no_route_backoff(rt->no_route_);
  // The callbacks below hold the runtime weakly because the runtime owns the objects that store
  // them. A shared pointer would close a cycle, and the destructor, which stops the threads, would
  // not run.
  std::weak_ptr<ReplicationRuntime> weak = rt;
  rt->registry_->install_responder_factory(
      [weak](const std::string& peer, EnvelopeKind kind) -> std::shared_ptr<RoundCoordinator> {
        auto self = weak.lock();
        if (!self) return nullptr;
        auto responder = self->make_coordinator(peer, kind, SessionRole::Responder);
        // The flag and the driver list are under the same lock, so either stop finds this thread
        // in drivers_ or no thread is started. A responder made after the flag is set is still
        // returned, but already closed.
        std::lock_guard lock(self->mutex_);
        if (self->stopped_) {
          responder->close_requests();
        } else {
          self->drivers_.emplace_back([responder] { run_responder_driver(responder); });
        }
        return responder;
      });
  rt->scheduler_ = std::make_unique<Scheduler>(
      SchedulerConfig{c.max_concurrent_rounds, c.cadence, c.round_timeout,
                      rt->mesh_config_
                          ? std::function<std::optional<std::uint64_t>()>(
                                [relief = rt->mesh_config_] {
                                  // Reads through its own shared pointer to the mesh config, so it
                                  // does not depend on the runtime still being alive.
                                  return relief->current_relief().round_cadence_secs;
                                })
                          : nullptr},
      rt->no_route_,
      [weak](const RoundResult& result) {
        if (auto self = weak.lock()) self->on_report(result);
      });
  (void)publish_scheduler_handle(rt->handle_slot_, scheduler_handle(*rt->scheduler_));
  // The thread uses a plain pointer to the scheduler. That holds because stop joins it before
  // scheduler_ can be destroyed.
  rt->commands_thread_ =
      std::thread([scheduler = rt->scheduler_.get()] { scheduler->run_commands(); });
  // Rows released by a binding are asked for again at once rather than at the next tick.
  rt->bridge_->install_plane_kick([weak](const std::string& peer, EnvelopeKind kind) {
    auto self = weak.lock();
    return self && self->scheduler_ && self->scheduler_->kick(peer, kind);
  });
  if (c.key_grant_emission) {
    rt->emitter_shutdown_ = std::make_unique<ShutdownSender>();
    // Emitted sets are rows like any other; a reader waiting on one should not wait a cadence.
    auto offer_sets = [weak] {
      auto self = weak.lock();
      if (!self) return;
      std::vector<std::pair<std::string, EnvelopeKind>> planes;
      {
        // The matching planes are copied under the lock and kicked after it, so the scheduler is
        // not entered with mutex_ held.
        std::lock_guard lock(self->mutex_);
        for (const auto& plane : self->active_) {
          if (plane.second == EnvelopeKind::attestation || plane.second == EnvelopeKind::key_grant)
            planes.push_back(plane);
        }
      }
      for (const auto& [peer, kind] : planes) (void)self->scheduler_->kick(peer, kind);
    };
    // The emitter gets the same wake object as the bridge, which is how a wake raised there
    // reaches it. It also follows the round cadence, after any override from the environment.
    rt->key_grant_emitter_ =
        start_key_grant_emitter(KeyGrantEmitterConfig{c.key_grant_emission, rt->key_grant_wake_,
                                                      std::chrono::milliseconds(250), c.cadence,
                                                      std::move(offer_sets)},
                                rt->emitter_shutdown_->subscribe());
  }
  base::log::info(kTarget,
                  "replication runtime STARTED — sealed_content: None means this node neither "
                  "pulls nor opens sealed content; a puller or a revocation register cannot exist "
                  "without the engine (SealedContentWiring, FenraEdge#640)",
                  {{"peers", c.peers.size()},
                   c.local_key_id ? base::log::Field("local_key_id", *c.local_key_id)
                                  : base::log::Field("local_key_id"),
                   {"sealed_content", debug_text(sealed_content_wiring(c))},
                   {"proactive_publish", c.proactive_push}});
  // Comes last because add_peer uses both registry_ and scheduler_, and rounds may begin as soon
  // as a plane is added.
  rt->add_route_planes_first(c.peers);
  return rt;
}

ReplicationRuntime::~ReplicationRuntime() { stop(); }

// Empty until publish_scheduler_handle has filled the slot. Both sides take the slot's mutex, so a
// reader on another thread does not see a half-written handle.
std::optional<SchedulerHandle> SchedulerHandleSlot::get() const {
  std::lock_guard lock(mutex_);
  return handle_;
}

SchedulerHandle publish_scheduler_handle(SchedulerHandleSlot& slot, SchedulerHandle handle) {
  std::lock_guard lock(slot.mutex_);
  slot.handle_ = handle;
  return handle;
}

// The presence of key_grant_emission alone decides whether there is any wiring, so a pull sink
// without it still gives an empty result. Otherwise the second flag tells whether a sink is set,
// and the third is constantly false.
std::optional<SealedContentWiring> sealed_content_wiring(const ReplicationRuntimeConfig& config) {
  if (!config.key_grant_emission) return std::nullopt;
  return SealedContentWiring{true, static_cast<bool>(config.pull_sink), false};
}

std::string debug_text(const std::optional<SealedContentWiring>& wiring) {
  if (!wiring) return "None";
  const auto word = [](bool b) { return b ? std::string_view("true") : std::string_view("false"); };
  return base::debug_tuple(
      "Some", {base::debug_struct("SealedContentWiring", {{"engine", word(wiring->engine)},
                                                          {"pull_sink", word(wiring->pull_sink)},
                                                          {"revocations", word(wiring->revocations)}})});
}

std::shared_ptr<RoundCoordinator> ReplicationRuntime::make_coordinator(const std::string& peer,
                                                                       EnvelopeKind kind,
                                                                       SessionRole role) {
  return std::make_shared<RoundCoordinator>(peer, kind, role, config_.transport, bridge_,
                                            config_.proactive_push);
}

void ReplicationRuntime::add_peer(const std::string& peer, EnvelopeKind kind) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) throw RuntimeStopped();
    // The insertion is the claim on the plane: of two threads adding the same one, a single thread
    // goes on to build a coordinator and the other returns quietly.
    if (!active_.insert({peer, kind}).second) return;
  }
  auto coordinator = make_coordinator(peer, kind, SessionRole::Initiator);
  // Registered before it is scheduled, so a reply to its first round finds the initiator. In the
  // other order an early reply could be dropped with the reason no_initiator.
  registry_->register_coordinator(coordinator);
  scheduler_->add_initiator(std::move(coordinator));
}

void ReplicationRuntime::remove_peer(const std::string& peer, EnvelopeKind kind) {
  bool was_active = false;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) throw RuntimeStopped();
    was_active = active_.erase({peer, kind}) > 0;
  }
  // Undoes add_peer in reverse, the scheduler first and the registry second. The registry call
  // also runs for a plane that was not active, since a responder may have been built for it by an
  // inbound request. A later request can build a new one through the factory.
  if (was_active) scheduler_->remove_initiator(peer, kind);
  registry_->remove(peer, kind);
}

void ReplicationRuntime::set_peers(
    const std::vector<std::pair<std::string, EnvelopeKind>>& entries) {
  // Makes the active planes equal to the given list, with duplicates folded by the set. If A/key
  // and A/revocation are active and A/key and A/attestation are wanted, A/revocation is removed,
  // A/attestation is added and A/key keeps its coordinator.
  const std::set<std::pair<std::string, EnvelopeKind>> wanted(entries.begin(), entries.end());
  std::vector<std::pair<std::string, EnvelopeKind>> gone;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) throw RuntimeStopped();
    for (const auto& plane : active_) {
      if (!wanted.contains(plane)) gone.push_back(plane);
    }
  }
  // Runs after the lock is released because remove_peer takes mutex_ itself. The change is
  // therefore made in steps, and active_peers may show a state between the old list and the new
  // one.
  for (const auto& [peer, kind] : gone) remove_peer(peer, kind);
  add_route_planes_first({wanted.begin(), wanted.end()});
}

// A peer's transport-destination plane is added before its other planes, so the scheduler
// knows their first rounds wait for it.
void ReplicationRuntime::add_route_planes_first(
    const std::vector<std::pair<std::string, EnvelopeKind>>& planes) {
  for (const auto& [peer, kind] : planes)
    if (kind == EnvelopeKind::transport_destination) add_peer(peer, kind);
  for (const auto& [peer, kind] : planes)
    if (kind != EnvelopeKind::transport_destination) add_peer(peer, kind);
}

std::vector<std::pair<std::string, EnvelopeKind>> ReplicationRuntime::active_peers() const {
  std::lock_guard lock(mutex_);
  return {active_.begin(), active_.end()};
}

// The array is static, so the returned span stays valid after the call. key_grant is not in the
// list, so a peer set up from these kinds alone gets no initiator for it.
std::span<const EnvelopeKind> consent_peer_kinds() noexcept {
  static constexpr EnvelopeKind kKinds[] = {
      EnvelopeKind::attestation,
      EnvelopeKind::key,
      EnvelopeKind::identity_occurrence,
      EnvelopeKind::transport_destination,
      EnvelopeKind::community,
      EnvelopeKind::community_membership_revocation,
      EnvelopeKind::community_membership_widening,
      EnvelopeKind::family,
      EnvelopeKind::family_membership_revocation,
      EnvelopeKind::identity_occurrence_revocation,
      EnvelopeKind::revocation,
      EnvelopeKind::location_proof,
      EnvelopeKind::family_membership_widening,
      EnvelopeKind::community_membership_listing,
  };
  return kKinds;
}

// Gives fourteen pairs, one for each consent kind. As set_peers replaces the whole set, the
// entries of several peers have to be joined into one list before they are passed to it, or the
// planes of the peers left out are removed.
std::vector<std::pair<std::string, EnvelopeKind>> replication_peer_entries(const std::string& peer) {
  std::vector<std::pair<std::string, EnvelopeKind>> out;
  for (const EnvelopeKind kind : consent_peer_kinds()) out.emplace_back(peer, kind);
  return out;
}

// Throws once stop has begun. The lock covers just that test and is released before the scheduler
// is called; an absent peer is passed on as it is.
std::size_t ReplicationRuntime::kick(const std::optional<std::string>& peer) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) throw RuntimeStopped();
  }
  return scheduler_->round_now(peer);
}

std::span<const EnvelopeKind> subject_pullable_kinds() noexcept {
  static constexpr EnvelopeKind kKinds[] = {
      EnvelopeKind::key,
      EnvelopeKind::attestation,
      EnvelopeKind::identity_occurrence,
      EnvelopeKind::identity_occurrence_revocation,
      EnvelopeKind::transport_destination,
  };
  return kKinds;
}

// Tries each pullable kind in turn and collects failures as "kind: reason", so one failed send
// does not keep the others from going out. An empty result means that the five pulls were sent,
// not that they were answered. RuntimeStopped from add_peer is not collected and ends the call.
std::vector<std::string> ReplicationRuntime::pull_subject_testimony(
    const std::string& peer, const std::string& subject_key_id) {
  std::vector<std::string> failures;
  for (const EnvelopeKind kind : subject_pullable_kinds()) {
    // Does nothing if the plane is already active. A plane added here stays active after the pull
    // and takes part in the regular rounds until it is removed.
    add_peer(peer, kind);
    const std::string name(envelope_kind_name(kind));
    auto coordinator = registry_->lookup(peer, kind, SessionRole::Initiator);
    if (!coordinator) {
      base::log::warn(kTarget,
                      "subject Pull coordinator absent immediately after register (raced by a "
                      "concurrent deregister) \u2014 surfacing, not swallowing",
                      {{"peer", peer}, {"kind", name}});
      failures.push_back(name + ": coordinator absent after register (raced)");
      continue;
    }
    try {
      coordinator->pull_subject(subject_key_id);
    } catch (const std::exception& e) {
      base::log::warn(kTarget,
                      "subject Pull send failed \u2014 surfacing to the caller for retry (#462)",
                      {{"peer", peer}, {"kind", name}, {"error", e.what()}});
      failures.push_back(name + ": " + e.what());
    }
  }
  return failures;
}

std::size_t ReplicationRuntime::registered_count() const { return registry_->registered_count(); }

bool ReplicationRuntime::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

void ReplicationRuntime::peer_reachable(const std::string& peer, NoRouteExit reason) {
  // Skips the clearing when nothing is backed off, the same shortcut that route_inbound_bytes
  // takes for inbound frames.
  if (no_route_->backed_off_count() != 0) no_route_->clear_peer(peer, reason, kEveryKind);
}

void ReplicationRuntime::on_report(const RoundResult& result) {
  if (config_.metrics) {
    config_.metrics->replication_round_outcomes_total.add(round_outcome_word(result.result));
  }
  {
    std::lock_guard lock(mutex_);
    // Keeps the newest 256 results in order of arrival, so the 257th pushes out the first. A
    // result that arrives after stop has begun is still recorded, but starts no propagation.
    if (recent_.size() >= kRecentRounds) recent_.erase(recent_.begin());
    recent_.push_back(result);
    if (stopped_) return;
  }
  // Rows admitted from one peer are offered to every other peer now, not at the next tick.
  if (result.result == RoundResult::Kind::Completed && result.report && result.report->admitted > 0)
    scheduler_->propagation_kick(result.peer, result.kind);
}

std::vector<RoundResult> ReplicationRuntime::recent_rounds() const {
  std::lock_guard lock(mutex_);
  return recent_;
}

// Ends the producers of work before the threads that consume it: emitter signal, scheduler,
// command thread, then the responder queues and their drivers. The destructor calls it too, so it
// has to cope with being run twice and with parts that were not built.
void ReplicationRuntime::stop() {
  std::vector<std::thread> drivers;
  {
    std::lock_guard lock(mutex_);
    // The first caller does the work. A later one returns at once, even if the first is still
    // joining threads.
    if (stopped_) return;
    stopped_ = true;
  }
  if (emitter_shutdown_) emitter_shutdown_->send();
  // Called without mutex_, because a round that ends now still reports through on_report, which
  // takes that lock.
  if (scheduler_) scheduler_->stop();
  if (commands_thread_.joinable()) commands_thread_.join();
  if (registry_) registry_->close_all();
  {
    std::lock_guard lock(mutex_);
    // The factory adds no driver once stopped_ is set, so this takes the complete list. The
    // threads are joined outside the lock and after close_all, since a driver waiting on an open
    // queue would not end.
    drivers = std::move(drivers_);
  }
  for (auto& t : drivers)
    if (t.joinable()) t.join();
  // The emitter ends after the pass it may be running.
  if (key_grant_emitter_) key_grant_emitter_->join();
  base::log::info(kTarget, "replication runtime stopped");
}

}  // namespace fenra::edge::replication
