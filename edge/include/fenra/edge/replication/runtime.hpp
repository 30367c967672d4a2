#pragma once

// The replication runtime: what turns an edge into a replicating node. `start` wires the bridge
// over one directory, the registry that routes received frames, the responder factory (one
// driver thread per responder), the scheduler with one initiator plane per configured
// (peer, kind), and the propagation step that turns a round which brought new rows into
// immediate rounds toward the other peers. The running runtime adds and removes planes and
// stops everything in order. With sealed content wired it also runs the key-grant emitter.
//
// Received payloads reach replication through `registry()->route_frame`, which the edge's
// frame router calls with the payload and the attributed peer key id.
//
// Threads: any. The table of active planes has its own lock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fenra/edge/replication/bridge.hpp"
#include "fenra/edge/replication/registry.hpp"
#include "fenra/edge/replication/scheduler.hpp"
#include "fenra/edge/transport.hpp"

namespace fenra::edge::replication {

class KeyGrantEmission;
class KeyGrantEmitterTask;
class KeyGrantWake;

struct ReplicationRuntimeConfig {
  std::shared_ptr<const federation::FederationDirectory> directory;  // required
  std::shared_ptr<EdgeTransport> transport;                          // required
  std::vector<std::pair<std::string, EnvelopeKind>> peers;           // initiator planes at start
  std::optional<std::string> local_key_id;
  // The key ids whose own rows this node publishes; none: its own key and its owner.
  std::function<std::vector<std::string>()> publish_set;
  // Per identity plane, the key ids whose own rows of it this node advertises (see
  // BridgeConfig::publish_sets_by_kind); none: the publish set serves every plane.
  std::function<std::optional<std::vector<std::string>>(EnvelopeKind)> publish_sets_by_kind;
  std::shared_ptr<ReplicationMetrics> metrics;  // optional
  // The edge's counters (its withhold and removal-delivery ledgers); optional.
  std::shared_ptr<EdgeMetrics> edge_metrics;
  bool operational_providers = false;
  bool proactive_push = false;
  std::size_t max_concurrent_rounds = 16;
  // FENRA_EDGE_ROUND_CADENCE_SECS and FENRA_EDGE_ROUND_TIMEOUT_SECS (whole seconds) replace
  // these two when the runtime starts.
  std::chrono::nanoseconds cadence = std::chrono::seconds(30);
  std::chrono::nanoseconds round_timeout = std::chrono::seconds(10);
  std::uint32_t page_limit = 4'294'967'295u;
  std::uint32_t sweep_page_rows = 1024;
  std::uint64_t advertise_sweep_permits = 2;  // page reads of holdings at once; 0: unbounded
  // The blob puller's queue: every admitted attestation row is offered to it (see BridgeConfig).
  std::function<void(const records::Attestation&)> pull_sink;
  // The engine view over the directory's store: replicated key-grant sets are admitted through
  // it and their wraps projected. None: they are stored as attestations only (logged ERROR).
  std::shared_ptr<const engine::AdoptEngine> engine;
  // The blob puller's parked sealed-DAG pulls, woken by admitted key-grant sets; optional.
  std::shared_ptr<blob_swarm::ParkedDagKeyRegister> key_register;
  // This node's signing identities: a replicated acceptance of a proposal one of them made
  // seats the member. None: acceptances are only stored.
  std::optional<std::vector<std::shared_ptr<const records::LocalSigner>>> local_identities;
  // The configuration plane's registry and fold: with a local key id, the runtime reads the
  // relief its trust roots grant (cadence, page size). None: nothing is relieved.
  std::optional<MeshConfigPlaneRules> mesh_config_rules;
  // Accord rows are offered and served only when this node may carry them (the accord relay
  // gate). Off: accord rows are not gated.
  bool accord_relay_gate = false;
  // The engine-backed emission of the key-grant sets this node owes (engine_key_grant_emission):
  // with it the runtime runs the key-grant emitter at the round cadence, woken early through
  // key_grant_wake(). None (no blob storage): no emitter and no wake.
  std::shared_ptr<const KeyGrantEmission> key_grant_emission;
};

// Which sealed-content parts the runtime was started with: the engine's blob storage (which
// runs the key-grant emitter), the blob puller's pull sink and a revocation register. Logged
// when the runtime starts.
struct SealedContentWiring {
  bool engine = false;
  bool pull_sink = false;
  bool revocations = false;
  bool operator==(const SealedContentWiring&) const = default;
};
// None without an engine-backed blob storage: a node that neither pulls nor opens sealed
// content. The runtime holds no revocation register, so `revocations` is false.
std::optional<SealedContentWiring> sealed_content_wiring(const ReplicationRuntimeConfig& config);
// `None`, or `Some(SealedContentWiring { engine: true, pull_sink: false, revocations: false })`.
std::string debug_text(const std::optional<SealedContentWiring>& wiring);

// Thrown by a plane change after `stop`.
class RuntimeStopped : public base::Error {
 public:
  RuntimeStopped() : base::Error("replication runtime stopped") {}
};

// Where a runtime publishes its scheduler's handle for other tasks to find.
class SchedulerHandleSlot {
 public:
  // A copy of the published handle; none before one is published.
  std::optional<SchedulerHandle> get() const;

 private:
  friend SchedulerHandle publish_scheduler_handle(SchedulerHandleSlot& slot,
                                                  SchedulerHandle handle);
  mutable std::mutex mutex_;
  std::optional<SchedulerHandle> handle_;  // guarded by mutex_
};

// Stores a copy of the handle in the slot (replacing an earlier one) and returns the handle.
SchedulerHandle publish_scheduler_handle(SchedulerHandleSlot& slot, SchedulerHandle handle);

class ReplicationRuntime {
 public:
  // Throws base::Error when the directory or the transport is missing.
  static std::shared_ptr<ReplicationRuntime> start(ReplicationRuntimeConfig config);
  ~ReplicationRuntime();

  const std::shared_ptr<ReplicationRegistry>& registry() const { return registry_; }
  const std::shared_ptr<ReplicationBridge>& bridge() const { return bridge_; }
  // The mesh configuration handle; null without a local key id or plane rules.
  const std::shared_ptr<const ReplicationMeshConfig>& mesh_config() const { return mesh_config_; }
  Scheduler& scheduler() { return *scheduler_; }
  // The handle of the scheduler's command channel, opened at start; the scheduler executes what
  // is sent through it on a thread of its own until stop.
  std::optional<SchedulerHandle> published_scheduler_handle() const { return handle_slot_.get(); }
  NoRouteBackoff& no_route_backoff() { return *no_route_; }
  // Raised when a key change leaves a set owed: the emitter runs a Sweep shortly after. Null
  // when no emitter runs.
  const std::shared_ptr<KeyGrantWake>& key_grant_wake() const { return key_grant_wake_; }

  // Adds an initiator plane; a plane already active is left as it is.
  void add_peer(const std::string& peer, EnvelopeKind kind);
  // Idempotent: stops the plane's initiator and removes its routes.
  void remove_peer(const std::string& peer, EnvelopeKind kind);
  // Converges the initiator planes to exactly `entries`: a missing plane is added, an active
  // one not listed is removed; an empty list removes every plane. Throws RuntimeStopped.
  void set_peers(const std::vector<std::pair<std::string, EnvelopeKind>>& entries);
  // The (peer, kind) pairs of the initiator planes now active, ascending.
  std::vector<std::pair<std::string, EnvelopeKind>> active_peers() const;
  std::size_t kick(const std::optional<std::string>& peer);
  // Asks the peer for the subject's own rows on every subject-pullable plane, making sure each
  // plane has an initiator first. Answers one "{Kind}: {reason}" per plane whose pull was not
  // sent, in plane order (empty: every pull is on its way). Throws RuntimeStopped.
  std::vector<std::string> pull_subject_testimony(const std::string& peer,
                                                  const std::string& subject_key_id);
  // Responders and initiators held by the registry (a pair with both counts twice).
  std::size_t registered_count() const;
  bool stopped() const;
  // The transport learned a path to the peer or a link to it came up: a peer held in the
  // no-route backoff runs its planes again now.
  void peer_reachable(const std::string& peer, NoRouteExit reason);
  // Stops the scheduler (each running round ends), closes every responder and joins the
  // responder drivers. Later plane changes throw RuntimeStopped.
  void stop();

  // The last round results, newest last (at most 256), for status reports.
  std::vector<RoundResult> recent_rounds() const;

 private:
  explicit ReplicationRuntime(ReplicationRuntimeConfig config);
  void add_route_planes_first(const std::vector<std::pair<std::string, EnvelopeKind>>& planes);
  std::shared_ptr<RoundCoordinator> make_coordinator(const std::string& peer, EnvelopeKind kind,
                                                     SessionRole role);
  void on_report(const RoundResult& result);

  ReplicationRuntimeConfig config_;
  std::shared_ptr<const ReplicationMeshConfig> mesh_config_;
  std::shared_ptr<ReplicationBridge> bridge_;
  std::shared_ptr<ReplicationRegistry> registry_;
  std::shared_ptr<NoRouteBackoff> no_route_;
  std::unique_ptr<Scheduler> scheduler_;
  SchedulerHandleSlot handle_slot_;
  std::thread commands_thread_;  // runs the scheduler's commands; joined by stop()
  // The key-grant emitter, its wake and its stop signal; all null without an emission. Set at
  // start, then touched only by stop().
  std::shared_ptr<KeyGrantWake> key_grant_wake_;
  std::unique_ptr<ShutdownSender> emitter_shutdown_;
  std::unique_ptr<KeyGrantEmitterTask> key_grant_emitter_;

  mutable std::mutex mutex_;
  std::set<std::pair<std::string, EnvelopeKind>> active_;  // guarded by mutex_
  std::vector<std::thread> drivers_;                       // guarded by mutex_
  std::vector<RoundResult> recent_;                        // guarded by mutex_
  bool stopped_ = false;                                   // guarded by mutex_
};

// The kinds replicated with a consent peer, in their fixed order (the organization, partner,
// accord evidence and key grant kinds never are), and the 14 entries of one peer.
std::span<const EnvelopeKind> consent_peer_kinds() noexcept;
// The planes on which a peer answers a subject-scoped pull, in pull order.
std::span<const EnvelopeKind> subject_pullable_kinds() noexcept;
std::vector<std::pair<std::string, EnvelopeKind>> replication_peer_entries(const std::string& peer);

}  // namespace fenra::edge::replication
