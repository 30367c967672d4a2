#pragma once

// The edge's counters. Each table of counts by label sits behind its own reader-writer lock
// and each plain counter is atomic; clones of an edge share one EdgeMetrics, so every part
// counts into the same cells. A label never counted reads 0.

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace fenra::edge {

class LabelCounts {
 public:
  void add(std::string_view label, std::uint64_t amount = 1);
  std::uint64_t get(std::string_view label) const;
  std::uint64_t sum() const;
  std::map<std::string, std::uint64_t, std::less<>> snapshot() const;
  // Keeps the larger of the stored count and `value`: a peak.
  void raise(std::string_view label, std::uint64_t value);

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::uint64_t, std::less<>> counts_;  // guarded by mutex_
};

// One withheld answer: the withhold kind's name, the peer and a detail text.
struct WithholdEntry {
  std::string reason;
  std::string peer_key_id;
  std::string detail;
};

// The withhold kinds the inbound dispatch records.
enum class WithholdKind : std::uint8_t {
  BlobScopeUndeterminable = 24,
  ChunkNotInNamedDag = 25,
  BlobArrivalScopeInsufficient = 26,
  BlobArrivalGroupMismatch = 27,
  BlobDiscriminatorUnheld = 28,
  BlobDiscriminatorOnDerivedAddress = 29,
};
std::string_view withhold_kind_name(WithholdKind kind) noexcept;

// The 64 newest withheld answers, oldest first, behind their own lock.
class RecentWithholds {
 public:
  static constexpr std::size_t kCapacity = 64;
  void push(WithholdEntry entry);
  std::vector<WithholdEntry> snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::deque<WithholdEntry> entries_;  // guarded by mutex_
};

struct EdgeMetrics {
  LabelCounts transport_bytes_in_total;   // by transport id
  LabelCounts envelopes_received_total;   // by message type wire name
  LabelCounts verify_failures_total;      // by verification error class word
  LabelCounts first_contact_outcomes;     // by outcome word
  LabelCounts envelopes_sent_total;       // by message type wire name
  LabelCounts transport_bytes_out_total;  // by transport id
  LabelCounts send_failures_total;        // by "<transport id>:<failure text>"
  LabelCounts stage_nanos_total;          // stage timings by stage label, in nanoseconds
  LabelCounts stage_count_total;          // the number of timings added under each label
  LabelCounts blob_serve_refusals;   // by refusal label of the chunk responder
  LabelCounts blob_scoped_carriers;  // by how a chunk answer travelled
  LabelCounts withholds_by_reason;   // by withhold kind name
  RecentWithholds recent_withholds;
  LabelCounts durable_queue_depth;  // enqueues by delivery class ("durable", ...)
  LabelCounts blob_route_refusals;  // holders dropped by blob scope routing, by refusal label
  LabelCounts blob_pull_refusals;   // pulls refused, by reason word ("no_epoch", "dag_...")
  LabelCounts blob_holder_lookups;  // holder lookups of pulls, by "<scope>:<rung>"
  LabelCounts dag_pull_counts;  // sealed DAG pulls: "adopted", "skipped_held", "adopt_batches"
  LabelCounts dag_pull_peaks;   // their largest values: "in_flight_peak", "adopt_batch_peak"
  LabelCounts named_counters;   // counters by name: "owner_binding_pushed", ...
  // The mesh transport's bootstrap door, by decision word ("attributed", "unbound", ...).
  LabelCounts bootstrap_door_outcomes;
  // Envelopes dropped by the trust short-circuit.
  std::atomic<std::uint64_t> trust_short_circuit_drops{0};
  // The replication frame router's counts.
  std::atomic<std::uint64_t> replication_routed_to_initiator_total{0};
  std::atomic<std::uint64_t> replication_routed_to_responder_total{0};
  std::atomic<std::uint64_t> replication_reply_dropped_total{0};
  // Reverse-path sends whose frame split into more link packets than the channel-first cap,
  // so the resource path went first.
  std::atomic<std::uint64_t> channel_first_skipped_over_cap{0};
  std::atomic<std::uint64_t> replication_inbound_backpressure_drops{0};
  LabelCounts replication_inbound_backpressure_drops_by_role;  // "initiator", "responder"
};

// Adds one timing of `nanos` under the stage label.
void add_stage_timing(EdgeMetrics& metrics, std::string_view label, std::uint64_t nanos);

// Counts one withheld answer under its kind and keeps it among the recent ones.
void record_recent_error(EdgeMetrics& metrics, WithholdKind kind, std::string_view peer_key_id,
                         std::string_view detail);

}  // namespace fenra::edge
