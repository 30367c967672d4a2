#pragma once

// The edge's counters. Each table of counts by label sits behind its own reader-writer lock
// and each plain counter is atomic; clones of an edge share one EdgeMetrics, so every part
// counts into the same cells. A label never counted reads 0.

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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

// Why a gate declined to serve, advertise or project a row to a peer. The codes are fixed;
// the word of each is what the snapshots show.
enum class WithholdReason : std::uint8_t {
  envelope_unfetchable = 0,
  local_identity_missing = 1,
  send_set_unresolved = 2,
  recipient_not_in_send_set = 3,
  serve_capability_missing = 4,
  serve_capability_read_error = 5,
  serve_capability_not_rooted = 6,
  trust_root_walk_error = 7,
  recipient_not_rooted = 8,
  recipient_capability_restriction = 9,
  row_not_serializable = 10,
  row_hash_undecodable = 11,
  config_paused = 12,
  quarantined_author = 13,
  quarantine_read_error = 14,
  accord_relay_roster_unresolvable = 15,
  accord_relay_signer_not_seated = 16,
  accord_relay_no_trust_edge = 17,
  accord_relay_unresolved = 18,
  accord_relay_object_unreadable = 19,
  accord_relay_mirror_unbound = 20,
  accord_relay_object_not_accord = 21,
  accord_relay_object_root_unnamed = 22,
  accord_relay_object_root_disagrees = 23,
  blob_scope_undeterminable = 24,
  chunk_not_in_named_dag = 25,
  blob_arrival_scope_insufficient = 26,
  blob_arrival_group_mismatch = 27,
  blob_discriminator_unheld = 28,
  blob_discriminator_on_derived_address = 29,
  holding_scope_undeterminable = 30,
  holding_scope_public_group = 31,
  holding_scope_peer_not_in_roster = 32,
  holding_scope_projection_unsupported = 33,
  holding_scope_directory_missing = 34,
  holding_scope_authority_unresolved = 35,
  holding_scope_recipient_set_unresolved = 36,
  holding_scope_recipient_read_error = 37,
  lxmf_propagation_disabled = 38,
  lxmf_destination_not_served = 39,
  lxmf_requester_unidentified = 40,
  lxmf_mailbox_scope_mismatch = 41,
  lxmf_stamp_below_cost = 42,
  lxmf_wire_unparseable = 43,
  lxmf_peer_sync_unsupported = 44,
  lxmf_frame_oversized = 45,
  lxmf_mailbox_full = 46,
  lxmf_retention_expired = 47,
  identity_row_node_not_announced = 48,
  identity_row_announce_unresolved = 49,
  group_record_not_member_or_invitee = 50,
};
inline constexpr std::size_t kWithholdReasonCount = 51;
std::string_view withhold_reason_word(WithholdReason reason) noexcept;

// One withheld answer: why, to whom ("<unattributed>" without a peer) and a detail text.
struct RecentWithhold {
  std::string peer_key_id;
  std::string detail;
  WithholdReason reason{};
  bool operator==(const RecentWithhold&) const = default;
};

// The 64 newest withheld answers, oldest first, behind their own lock.
class RecentWithholds {
 public:
  static constexpr std::size_t kCapacity = 64;
  void push(RecentWithhold entry);
  std::vector<RecentWithhold> snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::deque<RecentWithhold> entries_;  // guarded by mutex_
};

// Which peers were served which removal rows (the rows of the four removal planes), and which
// peers showed in a summary that they hold them. At most kCapacity rows, oldest tracked
// evicted first with its peers. Keyed by the plane's wire token and the row's 32-byte envelope
// hash. One lock; it is held only for one update or one copy.
class RemovalDeliveryLedger {
 public:
  static constexpr std::size_t kCapacity = 1024;
  using Hash = std::array<std::uint8_t, 32>;
  enum class PeerState : std::uint8_t { known = 0, served = 1, held = 2 };
  struct PeerEntry {
    PeerState state = PeerState::known;
    std::uint64_t at_ms = 0;  // milliseconds since the Unix epoch
    bool operator==(const PeerEntry&) const = default;
  };
  // One tracked row as the snapshots show it: `offered` counts the peers it reached (served or
  // seen holding it), `acked` those seen holding it; the others are `unacked_peers`, sorted.
  struct Row {
    std::string kind;
    Hash envelope_hash{};
    std::uint64_t offered = 0;
    std::uint64_t acked = 0;
    std::vector<std::string> unacked_peers;
  };

  // Starts tracking the row (no-op when tracked), evicting the oldest rows beyond capacity.
  void track_removal(std::string_view kind, const Hash& hash);
  // Tracks the row, then records the peer as served at `at_ms` unless it already holds it.
  void note_removal_served(std::string_view kind, const Hash& hash, std::string_view peer,
                           std::uint64_t at_ms);
  // Marks the peer as holding each of the rows that is tracked; others are skipped. Returns
  // how many were marked.
  std::size_t mark_held(std::string_view kind, const std::vector<Hash>& hashes,
                        std::string_view peer, std::uint64_t at_ms);

  bool tracked(std::string_view kind, const Hash& hash) const;
  std::size_t size() const;
  std::optional<PeerEntry> peer(std::string_view kind, const Hash& hash,
                                std::string_view peer_key_id) const;
  std::vector<Row> snapshot() const;  // in the order the rows were first tracked

 private:
  using Key = std::pair<std::string, Hash>;
  using Peers = std::map<std::string, PeerEntry, std::less<>>;
  // Callers hold mutex_ for writing.
  Peers& track_locked(std::string_view kind, const Hash& hash);

  mutable std::shared_mutex mutex_;
  std::map<Key, Peers> rows_;  // guarded by mutex_
  std::deque<Key> order_;      // guarded by mutex_; the keys of rows_, oldest first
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
  LabelCounts blob_serve_refusals;        // by refusal label of the chunk responder
  LabelCounts blob_scoped_carriers;       // by how a chunk answer travelled
  LabelCounts withholds_by_reason;        // by withhold reason word
  RecentWithholds recent_withholds;
  RemovalDeliveryLedger removal_delivery;
  LabelCounts durable_queue_depth;  // enqueues by delivery class ("durable", ...)
  LabelCounts blob_route_refusals;  // holders dropped by blob scope routing, by refusal label
  LabelCounts blob_pull_refusals;   // pulls refused, by reason word ("no_epoch", "dag_...")
  LabelCounts blob_holder_lookups;  // holder lookups of pulls, by "<scope>:<rung>"
  LabelCounts dag_pull_counts;      // sealed DAG pulls: "adopted", "skipped_held", "adopt_batches"
  LabelCounts dag_pull_peaks;       // their largest values: "in_flight_peak", "adopt_batch_peak"
  LabelCounts named_counters;       // counters by name: "owner_binding_pushed", ...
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

// Counts one withheld answer under its reason and keeps it among the recent ones. A caller
// without a peer passes kUnattributedPeer. Never fails.
inline constexpr std::string_view kUnattributedPeer = "<unattributed>";
inline std::uint64_t withhold_count(const EdgeMetrics& metrics, WithholdReason reason) {
  return metrics.withholds_by_reason.get(withhold_reason_word(reason));
}
void record_recent_error(EdgeMetrics& metrics, WithholdReason reason, std::string_view peer_key_id,
                         std::string_view detail);

}  // namespace fenra::edge
