#pragma once

// The shared state behind an Edge: what the builder copied in and what it created. Private to
// the edge's sources.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "fenra/edge/directory_verifier.hpp"
#include "fenra/edge/edge.hpp"
#include "fenra/edge/holding_claims.hpp"
#include "fenra/edge/outbound/reachability.hpp"
#include "fenra/records/signed_key_record.hpp"

namespace fenra::edge {

// The intake's verifier: the local key id, the directory, the hybrid policy, the size limit and
// the replay cache.
struct EnvelopeVerifier {
  std::string local_key_id;
  std::shared_ptr<const federation::FederationDirectory> directory;
  // The same store as the edge's one key reader; null without a directory.
  std::shared_ptr<const DirectoryVerifier> keys;
  records::HybridPolicy policy;
  std::uint64_t max_body_bytes = 0;
  ReplayCache replay;
};

// Three budgets under one mutex, checked sender, link, node.
struct FirstContactBudget {
  std::mutex mutex;
  KeyedBudget sender;
  KeyedBudget link;
  KeyedBudget node;
};

struct EdgeShared {
  EdgeShared(EdgeConfig config_in, std::string local_key_id,
             std::shared_ptr<const federation::FederationDirectory> directory_in);

  // Copied in by the builder; fixed for the edge's lifetime.
  std::vector<std::shared_ptr<EdgeTransport>> transports;
  EdgeConfig config;
  std::shared_ptr<const federation::FederationDirectory> directory;
  std::shared_ptr<federation::OutboundQueue> queue;
  std::shared_ptr<const records::LocalSigner> signer;
  std::shared_ptr<const records::LocalSigner> second_signer;
  std::shared_ptr<const federation::TrustScoring> trust_scoring;
  std::optional<records::SignedKeyRecord> own_key_record;
  std::shared_ptr<const BlobChunkSource> chunk_source;
  std::shared_ptr<const ScopeAddressing> scope_addressing;
  // Armed scope-native addressing only: the table (also `scope_addressing`) and its writer.
  std::shared_ptr<ScopeAddressTable> scope_table;
  std::shared_ptr<ScopeLifecycle> scope_lifecycle;

  std::shared_ptr<EdgeMetrics> metrics = std::make_shared<EdgeMetrics>();
  EnvelopeVerifier verifier;
  FirstContactBudget first_contact;
  std::shared_ptr<outbound::ReachabilityTracker> reachability;
  std::shared_ptr<VerifiedFeed> feed;
  // Never null once built; shared with the transports that publish on it.
  std::shared_ptr<NetworkEventBus> event_bus;
  // Null unless the configuration switches it on.
  std::shared_ptr<ProbePatternObserver> probe_observer;

  ReinstallCell<IntroductionBridge> introduction_bridge{"introduction_bridge"};
  ReinstallCell<ReplicationRegistry> replication_registry{"replication_registry"};
  ReinstallCell<SwarmRuntime> swarm_runtime{"swarm_runtime"};
  HoldingClaimTable holding_claims;

  // swarm_serve_state: the serving-since instant under its lock, and two single-word values.
  std::mutex serve_mutex;
  std::optional<std::chrono::steady_clock::time_point> serving_since;  // guarded by serve_mutex
  std::atomic<std::uint64_t> swarm_second_ms{0};
  std::atomic<std::uint64_t> swarm_double_cadence_ms{0};

  // The key ids of the canonical bootstrap peers, read under the shared side of the lock.
  mutable std::shared_mutex canonical_mutex;
  std::set<std::string, std::less<>> canonical_bootstrap_peers;  // guarded by canonical_mutex

  mutable std::shared_mutex threshold_mutex;
  std::optional<double> threshold_override;  // guarded by threshold_mutex
  mutable std::shared_mutex scoring_mutex;
  std::shared_ptr<const federation::TrustScoring> scoring_override;  // guarded by scoring_mutex

  std::mutex ephemeral_mutex;
  std::map<BodyDigest, OneShot<std::vector<std::uint8_t>>> ephemeral_waiters;  // guarded

  std::mutex content_mutex;
  std::map<records::Digest32, OneShot<ContentOutcome>> content_waiters;  // guarded
  std::mutex chunk_mutex;
  std::map<ChunkKey, OneShot<ChunkOutcome>> chunk_waiters;  // guarded by chunk_mutex

  std::mutex opaque_mutex;
  std::map<BodyDigest, OpaqueWaiter> opaque_waiters;  // guarded by opaque_mutex

  mutable std::shared_mutex handlers_mutex;
  std::map<std::uint32_t, OpaqueRequestHandler> opaque_handlers;           // guarded
  std::map<records::MessageType, Edge::TypedRegistration> typed_handlers;  // guarded

  struct Subscriber {
    std::uint32_t kind = 0;
    std::shared_ptr<EventStream<OpaqueEventItem>> stream;
  };
  std::mutex subscribers_mutex;
  std::map<std::uint64_t, Subscriber> subscribers;  // guarded by subscribers_mutex
  std::uint64_t next_subscriber = 1;                // guarded by subscribers_mutex

  // The edge ending drops every subscription: each stream loses this sender, so a reader ends
  // once it has taken what was queued.
  ~EdgeShared() {
    for (auto& [id, subscriber] : subscribers) {
      if (subscriber.stream) subscriber.stream->release_sender();
    }
  }
};

}  // namespace fenra::edge

namespace fenra::edge {

// Puts envelope bytes this edge built in the durable outbound queue for `destination_key_id`:
// the message type and body digest are read back from the bytes, the schema label is "1.0.0",
// the size saturates at the largest signed 32-bit value, no acknowledgement is asked for.
// Answers the row id, and sets `*digest` (when given) to the body digest the row is matched
// by. Throws EdgeError (Config) "re-parse own envelope: {}" and whatever the queue throws.
std::string enqueue_own_envelope(const Edge& edge, std::string_view destination_key_id,
                                 std::span<const std::uint8_t> envelope_bytes,
                                 std::int32_t max_attempts, std::int64_t ttl_seconds,
                                 BodyDigest* digest = nullptr);

// The shared tail of the delivery records: signs an envelope of `body` for `destination_key_id`,
// reads it back and queues it (20 attempts, a day to live). `word` names the record in the
// errors: Config "re-parse {word} envelope: {}", Persist "enqueue_outbound ({word}): {}", and
// the envelope signing errors unchanged.
void wrap_and_enqueue_delivery_record(const Edge& edge, std::string_view destination_key_id,
                                      records::MessageType message_type, base::json::Value body,
                                      std::string_view word);

// The node's own signed key record as a first contact introduces it: the one the builder was
// given, else the directory's record under the local key id (read at each call, so a key
// registered after the edge was built is found). No record, or a directory that cannot be
// read, answers none; the cause is logged by the caller's wording, so `failure` receives the
// directory's error text when the lookup threw.
std::optional<records::SignedKeyRecord> own_introduction(const EdgeShared& shared,
                                                         std::string* failure = nullptr);

}  // namespace fenra::edge
