#pragma once

// The PostgreSQL store: a pool of client connections to one database, the connection string it
// was opened with, and the two key ids the engine hands it. Every PostgreSQL store operation
// takes a client with pool_get_with_retry, runs parameterized statements and reports a failure
// as StoreError::Backend whose text names the failing step ("pool get (after 4 attempts): ...",
// "begin tx: ...", "commit: ...", "decode column {column}: ...", or the statement's own label).
//
// libpq connections are plain blocking sockets with no driver task, so a connection is made on
// the thread that needs it; store operations are synchronous like the SQLite store's and async
// callers reach them through the blocking pool.
//
// Threads: the pool and the backend are shared by every thread; a client is used by the one
// operation that took it until it returns it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/federation/admission/peer_write_quota.hpp"
#include "fenra/federation/admission_gate.hpp"
#include "fenra/store/backend.hpp"
#include "fenra/store/common/blob/inline_bytes_cap.hpp"
#include "fenra/store/common/store_error.hpp"
#include "fenra/store/postgres/pg.hpp"

namespace fenra::store::postgres {

// The pool: at most `max_connections` open at once, idle ones reused without a test statement
// unless libpq reports them closed, requests served first come first served. Waiting for a
// connection another request holds has no time-out; making one is bounded by the connect
// time-out (kDefaultConnectTimeoutSeconds unless the connection string or PGCONNECT_TIMEOUT
// says otherwise), and a failed connect passes its slot to the first waiter, which then
// connects under the same bound. So a server that accepts and never answers fails each
// checkout that needs a new connection within that time, never hangs it.
class PgPool {
 public:
  using Connector = std::function<PgConnection(std::string_view dsn)>;

  PgPool(std::string dsn, std::size_t max_connections, Connector connector = PgConnection::connect);
  PgPool(const PgPool&) = delete;
  PgPool& operator=(const PgPool&) = delete;

  // A borrowed connection; it goes back to the pool when the client ends (and is closed instead
  // when its link to the server has gone).
  class Client {
   public:
    Client(Client&& other) noexcept;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    Client& operator=(Client&&) = delete;
    ~Client();
    PgConnection& operator*() { return *connection_; }
    PgConnection* operator->() { return &*connection_; }

   private:
    friend class PgPool;
    Client(PgPool* pool, PgConnection connection)
        : pool_(pool), connection_(std::move(connection)) {}
    PgPool* pool_;
    std::optional<PgConnection> connection_;
  };

  // One attempt: an idle connection, else a new one while below the maximum, else waits for a
  // returned one. Throws PgError when a new connection cannot be made.
  Client get();

  std::size_t max_connections() const noexcept { return max_connections_; }
  const std::string& dsn() const noexcept { return dsn_; }

 private:
  struct Waiter {
    std::condition_variable wake;
    std::optional<PgConnection> handed;  // a returned connection passed straight to this waiter
    bool may_connect = false;            // a slot freed up: this waiter makes its own connection
  };
  void give_back(PgConnection connection) noexcept;
  // Called with mutex_ held after a slot was freed: lets the first waiter connect.
  void free_slot_locked() noexcept;

  const std::string dsn_;
  const std::size_t max_connections_;
  const Connector connector_;

  std::mutex mutex_;                // guards idle_, open_ and waiters_
  std::vector<PgConnection> idle_;  // back() was returned most recently
  std::size_t open_ = 0;            // connections idle, lent or being made
  std::deque<Waiter*> waiters_;     // front() waited longest
};

// The pool size: twice the processors online, 2 when that number is unknown.
std::size_t default_pool_size();

// Takes a client with up to four attempts, pausing attempt x 50 ms after each of the first
// three failures. Throws StoreError::Backend "pool get (after 4 attempts): {last failure}".
using Pause = std::function<void(std::chrono::milliseconds)>;
PgPool::Client pool_get_with_retry(PgPool& pool, const Pause& pause = {});

// Reads one column of one row as the kind `read` reads; a failure becomes StoreError::Backend
// "decode column {column}: {error}", {column} being the name or the position in decimal.
template <typename T>
T decode_column(const PgResult& result, int row, Column column,
                T (PgResult::*read)(int, Column) const) {
  try {
    return (result.*read)(row, column);
  } catch (const PgError& error) {
    const std::string label = std::holds_alternative<int>(column)
                                  ? std::to_string(std::get<int>(column))
                                  : std::string(std::get<std::string_view>(column));
    throw StoreError::backend("decode column " + label + ": " + error.what());
  }
}

// The PostgreSQL store as the one backend a node runs on (fenra/store/backend.hpp). Its
// directory, blob storage and outbound queue are built on first use and hold the backend
// without owning it; the handles directory() and the others give out own it.
class PostgresBackend final : public store::Backend,
                              public std::enable_shared_from_this<PostgresBackend> {
 public:
  ~PostgresBackend() override;

  // Checks the connection string ("dsn parse: {error}") and builds the pool, which opens no
  // connection yet. `inline_bytes_cap` is the deployment's largest inline blob body, held by
  // the backend for the blob storages built on it. Throws StoreError::Backend.
  static std::shared_ptr<PostgresBackend> open(
      std::string_view dsn, std::size_t pool_size = default_pool_size(),
      std::uint64_t inline_bytes_cap = store::blob::kDefaultInlineBytesCap);

  const std::string& dsn() const noexcept { return pool_->dsn(); }
  PgPool& pool() const noexcept { return *pool_; }
  PgPool::Client client() const { return pool_get_with_retry(*pool_); }

  std::shared_ptr<const federation::FederationDirectory> directory() const override;
  std::shared_ptr<const federation::BlobStorage> blob_storage() const override;
  std::shared_ptr<federation::OutboundQueue> outbound_queue() const override;
  std::shared_ptr<store::AuditRows> audit_rows() const override;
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
  StoreKind kind() const noexcept override { return StoreKind::kPostgres; }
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

  std::unique_ptr<lens::TicketStore> tickets() const override;
  std::unique_ptr<lens::WaCertStore> certificates() const override;
  std::unique_ptr<agent_records::CeremonyStore> ceremonies() const override;
  std::unique_ptr<agent_records::DeferralStore> deferrals() const override;
  std::shared_ptr<const LensStore> lens() const override;
  std::shared_ptr<const eviction::EvictionStore> eviction() const override;
  std::shared_ptr<const secrets::SecretsStore> secrets() const override;
  std::shared_ptr<const maintenance::MaintenanceService> maintenance() const override;
  std::shared_ptr<const kv::KvTable> kv() const override;
  std::optional<records::PeerQuotaObservation> peer_quota_observation() const override;
  // Failures as postgres::resolve_minter_sentinel (minter_sentinel.hpp) throws them.
  std::int64_t resolve_minter_sentinel() const override;

  std::optional<std::string> node_key_id() const override;
  void set_node_key_id(std::string_view key_id) const override;
  std::optional<std::string> self_key_id() const override;
  void set_self_key_id(std::optional<std::string_view> key_id) const override;

  // Whether a minter-sentinel resolution on this backend has committed; set once, never reset.
  bool minter_sentinel_resolved() const noexcept override {
    return minter_sentinel_resolved_.load(std::memory_order_acquire);
  }
  void mark_minter_sentinel_resolved() const noexcept {
    minter_sentinel_resolved_.store(true, std::memory_order_release);
  }

  // The trust gate installed on this backend, or none (every write admitted). The attestation,
  // revocation and blob writes each take their own handle for the one call; installing a new
  // gate never disturbs a call in flight.
  std::shared_ptr<const federation::AdmissionGate> admission_gate() const override;
  void install_admission_gate(
      std::shared_ptr<const federation::AdmissionGate> gate) const override;

  // This backend instance's peer write quota: every attestation write is charged to it; its
  // counters live in this process only.
  federation::admission::PeerWriteQuota& peer_write_quota() const noexcept {
    return *peer_write_quota_;
  }

  // The largest body a blob row may hold inline, in bytes, as the opening was given it.
  std::uint64_t inline_bytes_cap() const noexcept { return inline_bytes_cap_; }

 private:
  PostgresBackend(std::shared_ptr<PgPool> pool, std::uint64_t inline_bytes_cap);
  // This backend as its facets hold it: not owning (they live inside it).
  std::shared_ptr<PostgresBackend> unowned() const;

  std::shared_ptr<PgPool> pool_;
  const std::uint64_t inline_bytes_cap_;
  mutable std::atomic<bool> minter_sentinel_resolved_{false};
  mutable std::shared_mutex node_key_id_lock_;  // guards node_key_id_
  mutable std::optional<std::string> node_key_id_;
  mutable std::shared_mutex self_key_id_lock_;  // guards self_key_id_
  mutable std::optional<std::string> self_key_id_;
  mutable std::shared_mutex admission_gate_lock_;  // guards admission_gate_
  mutable std::shared_ptr<const federation::AdmissionGate> admission_gate_;
  const std::unique_ptr<federation::admission::PeerWriteQuota> peer_write_quota_ =
      federation::admission::PeerWriteQuota::with_builtin_accord_holders();
  // The facets, each built once on first use; gone before anything they use.
  struct Facets;
  const std::unique_ptr<Facets> facets_;
};

// The PostgreSQL backend behind `backend`, or null when it is another store. For the stores
// that are still written against the pool directly, never for callers above the store.
std::shared_ptr<PostgresBackend> backend_of(const std::shared_ptr<store::Backend>& backend);

}  // namespace fenra::store::postgres
