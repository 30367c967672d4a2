#pragma once

// MemoryBackend: the federation directory kept wholly in process memory. It persists nothing;
// dropping the backend drops every row, stamp and index. Its user builds it directly (no
// connection string selects it). As a store::Backend it carries the directory only: it keeps
// no blobs, no outbound queue and no audit chain, and refuses them.
//
// Threads: every member function may be called from any thread at once. The whole directory
// sits in one MemoryState behind one mutex, the memory backend lock; an operation holds it for
// its own map work only (checks first, writes after, no release between a check and the write
// that depends on it) and never across a call into another directory operation or a wait. The
// custody verifier, the node key id, the store key id and the trust gate each sit behind a
// reader-writer lock of their own, taken only to copy the value in or out.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "fenra/federation/admission/peer_write_quota.hpp"
#include "fenra/federation/admission_gate.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/store/backend.hpp"
#include "fenra/store/memory/memory_state.hpp"

namespace fenra::records {
struct AttestationRoots;
}

namespace fenra::store::memory {

inline constexpr std::string_view kLogTarget = "fenra_persist::store::memory";
inline constexpr std::uint32_t kDefaultWithdrawsWalkDepth = 5;
inline constexpr std::uint32_t kMaxWithdrawsWalkDepth = 16;

// Computes the signed wire index entry of one stored record: its content hash, or none when
// there is nothing to index. It reads the record back through the directory, so it is called
// with no lock held. Failures are thrown as base::Error.
using WireIndexEntry =
    std::function<std::optional<std::string>(std::string_view kind, std::string_view record_key)>;

struct MemoryBackendOptions {
  // The hardware-custody acceptance policy that accord-holder key records and genesis
  // re-anchors are checked against; shared with whoever else reads it.
  std::shared_ptr<const records::AttestationRoots> custody_verifier;
  std::optional<std::string> node_key_id;
  std::optional<std::string> self_key_id;
  // The delegation-walk depth under which `withdraws` rows are admitted: 1 to 16.
  std::uint32_t withdraws_walk_depth = kDefaultWithdrawsWalkDepth;
  std::function<base::Instant()> clock = &base::Instant::now;
};

class MemoryBackend final : public store::Backend,
                            public std::enable_shared_from_this<MemoryBackend> {
 public:
  // Throws FederationError (invalid argument) for a withdraws walk depth outside 1..16.
  explicit MemoryBackend(MemoryBackendOptions options = {});
  MemoryBackend(const MemoryBackend&) = delete;
  MemoryBackend& operator=(const MemoryBackend&) = delete;
  ~MemoryBackend() override;

  // The directory over this state, built once (the backend must be held by a shared_ptr).
  std::shared_ptr<const federation::FederationDirectory> directory() const override;
  // Refused: StoreError backend "the memory store keeps no {blob storage|outbound queue|audit
  // chain}".
  std::shared_ptr<const federation::BlobStorage> blob_storage() const override;
  std::shared_ptr<federation::OutboundQueue> outbound_queue() const override;
  std::shared_ptr<store::AuditRows> audit_rows() const override;
  // Refused like blob_storage: "the memory store keeps no {what}".
  // None: no stream receipts in memory.
  std::shared_ptr<const federation::StreamReceiptStore> stream_receipts() const override;
  void put_fountain_content(const records::FountainManifestV1& manifest,
                            const std::vector<records::FountainSymbolV1>& symbols) const override;
  std::optional<FountainRead> get_fountain_content(std::string_view content_id,
                                                   std::string_view corpus_kind) const override;
  void put_aggregated_tier(const records::FountainManifestV1& manifest,
                           const std::vector<records::FountainSymbolV1>& symbols,
                           const records::AggregationMetaV1& meta,
                           std::int64_t aggregated_at_unix_ms) const override;
  std::optional<records::AggregationRecordV1> get_aggregation(
      std::string_view aggregate_content_id) const override;
  std::vector<records::AggregationRecordV1> list_aggregations_at_level(
      std::int64_t level, std::int64_t limit) const override;
  std::vector<FountainDecayCandidate> list_fountain_decay_candidates() const override;
  std::string list_federation_keys_json(const read_query::FederationKeyFilter& filter,
                                        const std::optional<read_query::FederationKeyCursor>& cursor,
                                        std::int64_t limit) const override;
  std::string list_revocations_json(const read_query::RevocationFilter& filter,
                                    const std::optional<read_query::RevocationCursor>& cursor,
                                    std::int64_t limit) const override;
  read_query::AttestationListPage list_attestations(
      const records::AttestationFilter& filter,
      const std::optional<records::AttestationCursor>& cursor, std::int64_t limit,
      const read_query::CallerScope& scope) const override;
  read_query::AttestationListPage query_attestations(
      const records::AttestationFilter& filter,
      const std::optional<records::AttestationCursor>& cursor, std::int64_t limit,
      const read_query::CallerScope& scope) const override;
  read_query::AttestationListPage list_attestations_for(
      std::string_view target_key_id, const std::optional<records::AttestationCursor>& cursor,
      std::int64_t limit, const read_query::CallerScope& scope) const override;
  std::vector<std::string> list_local_holders(
      const std::array<std::uint8_t, 32>& sha256) const override;
  std::array<std::uint8_t, 32> seal_commons_stream(std::string_view stream_id) const override;
  std::optional<WireRebuildMarker> wire_rebuild_marker() const override;
  std::int64_t put_installed_storage_budget(const InstalledStorageBudgetRow& row) const override;
  StorageSummary storage_summary() const override;
  StoreCounts count_keys_and_traces() const override;
  std::vector<records::KeyRecord> list_canonical_servers() const override;
  DetectionInsert insert_detection_event(const DetectionEventRow& row) const override;
  std::vector<DetectionEventRow> get_detection_events(
      const DetectionEventFilter& filter) const override;
  StoreKind kind() const noexcept override { return StoreKind::kMemory; }
  std::uint64_t prune_announced_peers(const base::Instant& cutoff,
                                      std::uint64_t max_rows) const override;
  std::uint64_t delete_traces_older_than(const base::Instant& cutoff,
                                         std::uint64_t max_rows) const override;
  std::shared_ptr<graph::GraphStore> graph() const override;
  std::shared_ptr<tasks::TaskStore> tasks() const override;
  std::shared_ptr<tasks::ThoughtStore> thoughts() const override;
  std::shared_ptr<telemetry::TelemetryRows> telemetry() const override;
  std::shared_ptr<trace::TraceStore> trace() const override;
  std::shared_ptr<trace::TraceRecords> trace_records() const override;
  std::shared_ptr<trace::TraceAnalytics> trace_analytics() const override;
  std::optional<records::PeerQuotaObservation> peer_quota_observation() const override;
  // Nothing in memory predates the node's key id: marks the backend resolved and returns 0.
  bool minter_sentinel_resolved() const noexcept override {
    return minter_sentinel_resolved_.load(std::memory_order_acquire);
  }
  std::int64_t resolve_minter_sentinel() const override;

  // A copy of the custody verifier handle; the read lock is held only for the copy.
  std::shared_ptr<const records::AttestationRoots> custody_verifier() const;
  // This node's federation key id, none until it is set.
  std::optional<std::string> node_key_id() const override;
  void set_node_key_id(std::string_view key_id) const override;
  // The key id handed to the crossing check of mesh entry and attestation writes.
  std::optional<std::string> self_key_id() const override;
  void set_self_key_id(std::optional<std::string_view> key_id) const override;
  std::uint32_t withdraws_walk_depth() const noexcept { return withdraws_walk_depth_; }

  // The trust gate registered on this backend, or none (every write admitted without asking).
  // The attestation and revocation writes take their own handle for the one call, before the
  // memory backend lock; installing a new gate never disturbs a call in flight.
  std::shared_ptr<const federation::AdmissionGate> admission_gate() const override;
  void install_admission_gate(
      std::shared_ptr<const federation::AdmissionGate> gate) const override;

  // The current time, from the clock the backend was built with.
  base::Instant now() const { return clock_(); }

  // This backend instance's peer write quota: every attestation write is charged to it; its
  // counters live in this process only.
  federation::admission::PeerWriteQuota& peer_write_quota() const noexcept {
    return *peer_write_quota_;
  }

  // Runs `fn(MemoryState&)` under the memory backend lock and returns what it returns. A
  // FederationError thrown by `fn` is a refusal and leaves the lock usable: every check of a
  // hold comes before its first write. Any other exception may have left the state half-written,
  // so it poisons the lock, and every later hold fails with a backend error whose text begins
  // "memory backend lock", without touching the state.
  template <class Fn>
  decltype(auto) with_state(Fn&& fn) const {
    std::lock_guard hold(state_mutex_);
    if (poisoned_) throw poisoned_error();
    try {
      return std::forward<Fn>(fn)(state_);
    } catch (const records::FederationError&) {
      throw;
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

  // Indexes the stored record named by (kind, record_key) under its content hash, replacing
  // the record key of an existing (kind, hash) pair. Runs after the primary write has been
  // made and so never fails: when the entry cannot be computed (or the lock is poisoned) it
  // logs one ERROR event and the row stays stored but unindexed until the index is rebuilt.
  // When `entry` yields nothing, nothing is written. Call it with the lock not held.
  void upsert_signed_wire_index(std::string_view kind, std::string record_key,
                                const WireIndexEntry& entry) const;
  // upsert_signed_wire_index for kind "Key" and the record key {"key_id":"<key_id>"}.
  void upsert_key_wire_index(std::string_view key_id, const WireIndexEntry& entry) const;

  // The record key indexed under (kind, content_hash), provided the record it names still has
  // that content hash. A stale entry is answered as none after one WARN event (the index heals
  // on rebuild); failures of `entry` are passed on. Call it with the lock not held.
  std::optional<std::string> indexed_record_key(std::string_view kind,
                                                std::string_view content_hash,
                                                const WireIndexEntry& entry) const;

 private:
  static records::FederationError poisoned_error();

  // The memory backend lock: guards state_ and poisoned_.
  mutable std::mutex state_mutex_;
  mutable MemoryState state_;
  mutable bool poisoned_ = false;

  // Guards custody_verifier_.
  mutable std::shared_mutex custody_mutex_;
  std::shared_ptr<const records::AttestationRoots> custody_verifier_;
  // The "node_key_id lock": guards node_key_id_.
  mutable std::shared_mutex node_key_id_mutex_;
  mutable std::optional<std::string> node_key_id_;
  // Guards self_key_id_.
  mutable std::shared_mutex self_key_id_mutex_;
  mutable std::optional<std::string> self_key_id_;
  mutable std::atomic<bool> minter_sentinel_resolved_{false};

  // Guards admission_gate_.
  mutable std::shared_mutex admission_gate_mutex_;
  mutable std::shared_ptr<const federation::AdmissionGate> admission_gate_;

  const std::uint32_t withdraws_walk_depth_;
  const std::function<base::Instant()> clock_;
  const std::unique_ptr<federation::admission::PeerWriteQuota> peer_write_quota_ =
      federation::admission::PeerWriteQuota::with_builtin_accord_holders();

  // The directory, built once on first use; gone before the state it reads.
  mutable std::once_flag directory_once_;
  mutable std::shared_ptr<const federation::FederationDirectory> directory_;
};

// The record key that names a key record in the signed wire index: {"key_id":"<key_id>"}.
std::string key_record_key(std::string_view key_id);

// A fresh, empty in-memory backend with the default options: every table empty, no custody
// policy, and the write budgets at the same initial limits the SQLite and PostgreSQL backends
// start from. Each call builds a backend of its own that shares no row with any other; the
// final-genesis check keeps its scratch directory in one.
std::shared_ptr<MemoryBackend> new_memory_backend();

}  // namespace fenra::store::memory
