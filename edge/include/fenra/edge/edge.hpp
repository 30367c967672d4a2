#pragma once

// One edge node: its transports, configuration, the node's directory, outbound queue and
// signer, and the shared state that the sends, the inbound pipeline and the run loops use.
// `Edge` is a shared value: copies share every part. `EdgeBuilder` collects the parts and
// `build` checks them and creates the idle state nobody supplied; it starts nothing.
//
// Threads: every table and optional value sits behind its own lock, counters are atomic, and no
// lock is held across a call into another subsystem, a handler or a transport.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/edge/broadcast.hpp"
#include "fenra/edge/cells.hpp"
#include "fenra/edge/probe_pattern.hpp"
#include "fenra/edge/content.hpp"
#include "fenra/edge/envelope_signing.hpp"
#include "fenra/edge/intake_guards.hpp"
#include "fenra/edge/metrics.hpp"
#include "fenra/edge/network_events.hpp"
#include "fenra/edge/transport.hpp"
#include "fenra/records/edge_envelope.hpp"
#include "fenra/records/hybrid_verify.hpp"
#include "fenra/records/opaque_bodies.hpp"

namespace fenra::federation {
class FederationDirectory;
class OutboundQueue;
class TrustScoring;
}  // namespace fenra::federation

namespace fenra::edge {

class HoldingClaimTable;

class ScopeAddressTable;
class ScopeLifecycle;

namespace outbound {
class ReachabilityTracker;
}

enum class CohortScopeEnforcement : std::uint8_t { Strict = 0, WarnOnly = 1, Off = 2 };
enum class AgentMode : std::uint8_t { Client = 0, Proxy = 1, Server = 2 };

// The outbound dispatcher's and sweeper's settings: four durations and two counts.
struct OutboundDispatchSettings {
  std::chrono::milliseconds poll_interval{500};  // wait after an empty or failed claim
  std::chrono::seconds claim_duration{30};       // how long a claimed row is leased
  std::chrono::seconds backoff_base{1};          // retry backoff: base x 2^attempts, jittered
  std::chrono::seconds backoff_max{3600};        // and capped here
  std::int64_t batch_size = 32;                  // rows claimed at once
  std::int64_t sweep_every_polls = 60;           // the sweeper runs once every this many polls
};

struct EdgeConfig {
  // "edge-" and a random version-4 UUID; the node name the dispatcher claims rows under.
  std::string instance_label;
  std::size_t event_capacity = 1024;
  std::uint64_t max_body_bytes = 8'388'608;
  std::uint64_t max_content_body_bytes = 16'777'216;
  std::uint64_t replay_window_secs = 300;
  std::size_t replay_capacity = 100'000;
  records::HybridPolicy hybrid_policy = records::HybridPolicy::strict();
  double trust_threshold = 0.0;
  bool trust_short_circuit_enabled = true;
  CohortScopeEnforcement cohort_scope_enforcement = CohortScopeEnforcement::Strict;
  std::uint64_t blackhole_prune_interval_secs = 3600;  // 0: no pruner
  OutboundDispatchSettings outbound;
  // The rolling window of the peer reachability tracker.
  std::uint64_t reachability_window_secs = 3600;
  AgentMode agent_mode = AgentMode::Client;
  bool l1_cdn_edge_enabled = false;
  std::optional<std::string> l1_cdn_edge_external_uri_base;
  bool delegation_authority_gate_enabled = false;
  std::uint64_t delegation_graph_max_depth = 8;
  // The probe-pattern observer of senders the directory does not know; off by default.
  bool probe_pattern_observer_enabled = false;
  ProbePatternSettings probe_pattern;

  // The defaults, with a fresh instance label.
  static EdgeConfig defaults();
};

// The expired-rule removal of a transport's blackhole rule store: drops the rules whose expiry
// lies before `now` (rules without one are kept) and answers how many. Throws base::Error.
class BlackholeRuleStore {
 public:
  virtual ~BlackholeRuleStore() = default;
  virtual std::uint64_t drop_expired(base::Instant now) = 0;
};

// A transport that may hold blackhole rules (the mesh transport).
class BlackholeCapable {
 public:
  virtual ~BlackholeCapable() = default;
  virtual std::shared_ptr<BlackholeRuleStore> blackhole_rules() const = 0;
};

// The verified envelope as routing and the typed handlers see it.
struct VerifiedEnvelope {
  records::EdgeEnvelope envelope;
  records::VerifyOutcome verify_outcome;
  std::string transport_id;
  BodyDigest body_sha256{};
};

// The context a typed handler is called with.
struct HandlerContext {
  std::string signing_key_id;
  records::VerifyOutcome verify_outcome;
  std::string transport_id;
  BodyDigest body_sha256{};
  base::Instant received_at;
};

// A handler registered for one message type. Returns response bytes (shipped back as an
// EphemeralResponse when the registration asks for it) or nothing; throws HandlerError (any
// other exception is reported as a handler that panicked). May run for several envelopes at once.
class TypedHandler {
 public:
  virtual ~TypedHandler() = default;
  virtual std::optional<std::vector<std::uint8_t>> handle(const records::EdgeEnvelope& envelope,
                                                          HandlerContext context) = 0;
};

// The answer of an opaque request handler: a status and payload bytes.
struct OpaqueAnswer {
  std::uint16_t status = 0;
  std::vector<std::uint8_t> payload;
};
using OpaqueRequestHandler =
    std::function<OpaqueAnswer(const records::OpaqueRequestWire& request, std::string_view sender)>;

// What an outstanding opaque request receives: the response, with the report of the
// introductions it carried.
struct IntroductionsReport {
  std::vector<std::string> keys_admitted;
  std::vector<std::string> keys_known;
  std::vector<std::pair<std::string, std::string>> keys_refused;  // key id, refusal text
  std::vector<std::string> attestations_admitted;
  std::vector<std::pair<std::string, std::string>> attestations_refused;
};
struct OpaqueReply {
  records::OpaqueResponseWire response;
  IntroductionsReport introductions;
};
struct OpaqueWaiter {
  std::string recipient_key_id;
  std::string transport_id;
  OneShot<OpaqueReply> answer;
};

// One opaque event as a subscriber receives it.
struct OpaqueEventItem {
  std::string sender_key_id;
  std::uint32_t kind = 0;
  std::vector<std::uint8_t> payload;
};

// A verified inbound envelope as the verified-envelope feed publishes it.
struct VerifiedFeedItem {
  records::EdgeEnvelope envelope;
  std::string transport_id;
  BodyDigest body_sha256{};
  base::Instant received_at;
};

// A bounded broadcast of verified envelopes: each subscriber reads from its own position; one
// that lags loses the oldest items. Publishing never waits.
class VerifiedFeed {
 public:
  explicit VerifiedFeed(std::size_t capacity) : sender_(capacity == 0 ? 1 : capacity) {}
  void publish(VerifiedFeedItem item) { sender_.send(std::move(item)); }
  class Receiver {
   public:
    // The next item published after subscribing, or none when `timeout` passes first. Items
    // lost to a lag are passed over silently.
    std::optional<VerifiedFeedItem> next(std::chrono::nanoseconds timeout);

   private:
    friend class VerifiedFeed;
    explicit Receiver(BroadcastReceiver<VerifiedFeedItem> receiver)
        : receiver_(std::move(receiver)) {}
    BroadcastReceiver<VerifiedFeedItem> receiver_;
  };
  static Receiver subscribe(const std::shared_ptr<VerifiedFeed>& feed);
  // A listener that is told of the items it lost to a lag.
  BroadcastReceiver<VerifiedFeedItem> listen() const { return sender_.subscribe(); }
  std::size_t capacity() const noexcept { return sender_.capacity(); }

 private:
  BroadcastSender<VerifiedFeedItem> sender_;
};

struct EdgeShared;

class Edge {
 public:
  explicit Edge(std::shared_ptr<EdgeShared> shared) : shared_(std::move(shared)) {}

  const EdgeConfig& config() const;
  const std::string& local_key_id() const;
  const std::vector<std::shared_ptr<EdgeTransport>>& transports() const;
  EdgeMetrics& metrics() const;
  const std::shared_ptr<EdgeMetrics>& metrics_handle() const;
  const std::shared_ptr<const federation::FederationDirectory>& directory() const;
  const std::shared_ptr<federation::OutboundQueue>& outbound_queue() const;
  // The edge's one reachability tracker, shared with the dispatcher and the transports.
  const std::shared_ptr<outbound::ReachabilityTracker>& reachability() const;
  EnvelopeSigners signers() const;

  // The re-installable cells.
  ReinstallCell<IntroductionBridge>& introduction_bridge() const;
  ReinstallCell<ReplicationRegistry>& replication_registry() const;
  ReinstallCell<SwarmRuntime>& swarm_runtime_cell() const;
  // The latest holding claim per content and holder that dispatch recorded.
  HoldingClaimTable& holding_claims() const;
  void install_replication_registry(const ReplicationRuntime& runtime) const;
  void install_swarm_runtime(const std::shared_ptr<SwarmRuntime>& runtime) const;
  // The two values install_swarm_runtime publishes, in milliseconds: the runtime's second
  // timing setting, and twice its publisher cadence (each saturating at the largest value).
  std::uint64_t swarm_second_ms() const;
  std::uint64_t swarm_double_cadence_ms() const;
  // Sets the serving-since instant once; later calls change nothing.
  void mark_serving_started() const;
  std::optional<std::chrono::steady_clock::time_point> serving_since() const;

  // The runtime trust overrides (empty: the configuration's settings apply).
  void set_trust_threshold_override(std::optional<double> threshold) const;
  void set_trust_scoring_override(std::shared_ptr<const federation::TrustScoring> scoring) const;
  std::optional<double> trust_threshold_override() const;
  std::shared_ptr<const federation::TrustScoring> trust_scoring_override() const;
  std::shared_ptr<const federation::TrustScoring> trust_scoring() const;  // wired at build

  // Typed ephemeral waiters, keyed by a 32-byte correlation key.
  void register_ephemeral_waiter(const BodyDigest& key,
                                 OneShot<std::vector<std::uint8_t>> waiter) const;
  std::optional<OneShot<std::vector<std::uint8_t>>> take_ephemeral_waiter(
      const BodyDigest& key) const;
  void cancel_ephemeral_waiter(const std::optional<BodyDigest>& key) const;

  // Outstanding opaque requests, keyed by the body digest of the request.
  void register_opaque_waiter(const BodyDigest& digest, OpaqueWaiter waiter) const;
  std::optional<OpaqueWaiter> take_opaque_waiter(const BodyDigest& digest) const;
  // An answer's claim on the request under `digest`, decided in one step under the table's
  // lock: the waiter is taken only when the request went to `signer` over `transport_id`; a
  // request to anyone else stays registered, untouched, for its own answer or its timeout.
  struct OpaqueAnswerMatch {
    std::optional<OpaqueWaiter> waiter;
    bool other_request_waits = false;
  };
  OpaqueAnswerMatch take_opaque_waiter_answered_by(const BodyDigest& digest,
                                                   std::string_view signer,
                                                   std::string_view transport_id) const;
  // Whether an outstanding request under `in_reply_to` went to `signer` over `transport_id`.
  bool answers_pending_request(const std::optional<BodyDigest>& in_reply_to,
                               std::string_view signer, std::string_view transport_id) const;

  // Handlers of opaque requests by kind, and typed handlers by message type (at most one each;
  // a later registration replaces the earlier one).
  void register_opaque_handler(std::uint32_t kind, OpaqueRequestHandler handler) const;
  std::optional<OpaqueRequestHandler> opaque_handler(std::uint32_t kind) const;
  void register_typed_handler(records::MessageType type, std::shared_ptr<TypedHandler> handler,
                              bool reply) const;
  struct TypedRegistration {
    std::shared_ptr<TypedHandler> handler;
    bool reply = false;
  };
  std::optional<TypedRegistration> typed_handler(records::MessageType type) const;

  // Opaque event subscribers: an id, the kind they follow and their stream.
  std::uint64_t add_opaque_subscriber(std::uint32_t kind,
                                      std::shared_ptr<EventStream<OpaqueEventItem>> stream) const;
  bool remove_opaque_subscriber(std::uint64_t id) const;
  void fan_out_opaque_event(const OpaqueEventItem& item) const;
  // The live subscriptions of every kind (one whose reader has gone counts until an event of
  // its kind removes it).
  std::size_t opaque_subscriber_count() const;

  // Waiting content fetches by content digest, and waiting chunk fetches by (blob, chunk). A
  // registration under a key already held replaces that entry and closes its waiter; a take
  // removes the entry (at most one answer reaches a waiter).
  void register_content_waiter(const records::Digest32& digest,
                               OneShot<ContentOutcome> waiter) const;
  std::optional<OneShot<ContentOutcome>> take_content_waiter(const records::Digest32& digest) const;
  void register_chunk_waiter(const ChunkKey& key, OneShot<ChunkOutcome> waiter) const;
  std::optional<OneShot<ChunkOutcome>> take_chunk_waiter(const ChunkKey& key) const;

  // The node's chunk source and scope-derived addresses, when wired.
  const std::shared_ptr<const BlobChunkSource>& blob_chunk_source() const;
  const std::shared_ptr<const ScopeAddressing>& scope_addressing() const;
  // With scope-native addressing armed: the node's scope address table and its lifecycle, the
  // table's only writer. Null otherwise.
  const std::shared_ptr<ScopeAddressTable>& scope_address_table() const;
  const std::shared_ptr<ScopeLifecycle>& scope_lifecycle() const;

  VerifiedFeed::Receiver subscribe_verified_feed() const;
  const std::shared_ptr<VerifiedFeed>& verified_feed() const;
  // The network-event bus: the one the builder was given, else the one it created.
  const std::shared_ptr<NetworkEventBus>& event_bus() const;
  // The probe-pattern observer when the configuration switches it on, else null.
  const std::shared_ptr<ProbePatternObserver>& probe_pattern_observer() const;

  // Whether `key_id` (compared byte for byte) is one of the canonical bootstrap peers the
  // builder was given.
  bool is_canonical_bootstrap_peer(std::string_view key_id) const;

  EdgeShared& shared() const { return *shared_; }
  // A reference that does not keep the edge alive: what a holder that must not outlive the
  // edge's own holders keeps (Edge(weak.lock()) when it is still there).
  std::weak_ptr<EdgeShared> downgrade() const { return shared_; }

 private:
  std::shared_ptr<EdgeShared> shared_;
};

class EdgeBuilder {
 public:
  EdgeBuilder();
  EdgeBuilder transport(std::shared_ptr<EdgeTransport> transport) &&;
  EdgeBuilder config(EdgeConfig config) &&;
  EdgeBuilder directory(std::shared_ptr<const federation::FederationDirectory> directory) &&;
  EdgeBuilder outbound_queue(std::shared_ptr<federation::OutboundQueue> queue) &&;
  EdgeBuilder local_signer(std::shared_ptr<const records::LocalSigner> signer) &&;
  EdgeBuilder second_signer(std::shared_ptr<const records::LocalSigner> signer) &&;
  EdgeBuilder trust_scoring(std::shared_ptr<const federation::TrustScoring> scoring) &&;
  // The node's own signed key record, put first among the introductions of answers to
  // first-contact requests.
  EdgeBuilder own_key_record(records::SignedKeyRecord record) &&;
  EdgeBuilder blob_chunk_source(std::shared_ptr<const BlobChunkSource> source) &&;
  EdgeBuilder scope_addressing(std::shared_ptr<const ScopeAddressing> addressing) &&;
  // Arms scope-native addressing with the convergence window of superseded epochs: the build
  // then needs a mesh transport and a chunk source that answers chunk scopes, and creates the
  // scope address table (also the edge's scope addressing) and its lifecycle.
  EdgeBuilder scope_native_addressing(std::chrono::seconds convergence) &&;
  // A bus shared with the transports (which publish on it too); without one, build creates its
  // own with the configuration's event capacity.
  EdgeBuilder event_bus(std::shared_ptr<NetworkEventBus> bus) &&;
  // The key ids of the node's canonical bootstrap peers (none by default).
  EdgeBuilder canonical_bootstrap_peers(std::vector<std::string> key_ids) &&;

  // Throws EdgeError (Config): "directory not set", "outbound queue not set", "local signer not
  // set", "no transport configured", in that order of checking; then, when armed, the missing
  // Reticulum transport ("scope_native_addressing requires a Reticulum transport ..."), the
  // missing chunk source or one that answers no scopes ("scope_native_addressing is armed but
  // ..."), both judged before the table goes to the transport, or "scope address table: {the
  // transport's refusal}".
  Edge build() &&;

 private:
  std::vector<std::shared_ptr<EdgeTransport>> transports_;
  EdgeConfig config_;
  std::shared_ptr<const federation::FederationDirectory> directory_;
  std::shared_ptr<federation::OutboundQueue> queue_;
  std::shared_ptr<const records::LocalSigner> signer_;
  std::shared_ptr<const records::LocalSigner> second_signer_;
  std::shared_ptr<const federation::TrustScoring> scoring_;
  std::optional<records::SignedKeyRecord> own_key_record_;
  std::vector<std::string> canonical_bootstrap_peers_;
  std::shared_ptr<const BlobChunkSource> chunk_source_;
  std::shared_ptr<const ScopeAddressing> scope_addressing_;
  std::optional<std::chrono::seconds> scope_convergence_;
  std::shared_ptr<NetworkEventBus> event_bus_;
};

}  // namespace fenra::edge
