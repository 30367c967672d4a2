#pragma once

// Opening the SQLite store: a connection string becomes one writer connection, the migration
// phase brings the schema up to date on it, and then a pool of read-only readers is opened,
// each prepared identically, all wrapped in the SqliteBackend that every SQLite store operation
// runs against. Nothing else may use the backend before the open returns.
//
// Several processes may open one file at once (a fresh file included): every connection waits
// on SQLite's locks with the 30 s busy timeout from its first statement on, and the migration
// phase takes the write lock for each step (run_sqlite_migrations), so one applies each
// migration and the others wait and then see it applied. Readers exist only once the schema is
// finished.
//
// Threads: the writer is shared by every operation and used only under Writer's mutex; a reader
// is used by the one operation that borrowed it. The open itself runs on the calling thread
// (store interfaces are synchronous; async callers reach them through the blocking pool).

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "fenra/federation/admission/peer_write_quota.hpp"
#include "fenra/base/error.hpp"
#include "fenra/federation/admission_gate.hpp"
#include "fenra/store/backend.hpp"
#include "fenra/store/common/blob/inline_bytes_cap.hpp"
#include "fenra/store/common/connection_string.hpp"
#include "fenra/store/common/store_error.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/signed_key_record.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/migrate.hpp"
#include "fenra/store/sqlite/trace_rows.hpp"
#include "fenra/store/sqlite/wal_checkpointer.hpp"

namespace fenra::store::sqlite {

// sqlite3_open_v2 flags: READWRITE | CREATE | URI | NOMUTEX, and READONLY | URI | NOMUTEX.
inline constexpr int kWriterOpenFlags = 0x8046;
inline constexpr int kReaderOpenFlags = 0x8041;

// The store error of the open and of the steps it runs: what() is the kind's prefix
// ("backend: " or "migration: ") followed by detail(), the step's own message. The same error
// type as the PostgreSQL store's.
using SqliteStoreError = store::StoreError;

// The file path a "sqlite://" connection string names: the string without "sqlite:///", else
// without "sqlite://", else unchanged. "sqlite:///" alone gives "" (a private temporary
// database); four slashes give an absolute path; a "file:" path is read as an SQLite URI.
std::string sqlite_path_from_dsn(std::string_view dsn);

// The number of readers: FENRA_PERSIST_SQLITE_READERS when it holds an unsigned decimal
// (surrounding white space and one leading '+' allowed), else the hardware threads clamped to
// [2, 8], or 2 when the system reports none. Read at every open.
std::size_t reader_count();
// The same rule over given inputs: the variable's raw bytes (none when unset) and the hardware
// thread count (0 when unknown).
std::size_t reader_count_from(std::optional<std::string_view> variable, unsigned hardware_threads);

// Whether a file database at `path` gets reader connections.
bool opens_readers(std::string_view path, std::size_t count);

// How store operations reach a connection. Every operation is synchronous and runs its whole
// database job on the calling thread: async callers move the call onto the runtime's blocking
// pool themselves (Runtime::block_on or spawn_blocking, fenra/persist/runtime.hpp), and a
// caller on a thread without a runtime simply calls in. So SQLite never runs on an io_context
// worker unless that worker calls a store operation directly, which async code must not do.
//
// A job holds exactly one connection for its whole run: the writer under its mutex, or one
// borrowed reader. It never holds both and never takes either twice, so these locks cannot
// deadlock among themselves. Neither lock is poisoned by a failure: an exception leaving a job
// unlocks the writer or returns the reader on its way out, and the next job proceeds normally.

// The writer connection and the mutex that serialises every use of it.
class Writer {
 public:
  explicit Writer(Connection connection) : connection_(std::move(connection)) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Runs fn(Connection&) holding the writer mutex for its whole run (waiting for it without a
  // time limit; SQLite's busy timeout applies only inside the database).
  template <typename F>
  decltype(auto) run(F&& fn) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(fn)(connection_);
  }

 private:
  std::mutex mutex_;       // guards connection_
  Connection connection_;  // the only read-write connection of the process to this database
};

// The two kinds of reader. A mapped reader reads the main file through a memory map of it,
// which serves a page as a pointer into the operating system's cache: the way to read many
// pages (a blob body or range, a page of listed rows) or to go over a set of rows too large
// for the page cache again and again (a re-sweep's settles of held rows). But once another
// connection commits, the reader's next transaction drops its whole map and maps the file
// afresh, and every page it then touches is faulted in again; the unmapping interrupts every
// other core running a thread of the process, to drop the stale translations. A point read of
// a few rows made right after a write (the checks ahead of an admitted row's write, the lookups
// around a sealed read's access stamp) pays that for a handful of pages, so it takes a row
// reader, which keeps no map and copies the few pages it reads into its page cache.
enum class ReadKind {
  kMapped,
  kRows,
};

// The read-only connections, in two stacks, one per kind: a borrow takes the most recently
// returned reader of the kind asked for (its statement cache and pages are the warmest), and a
// reader of the other kind when none of that kind is idle, so a borrow waits only while every
// reader is out. Invariant: every reader is either on its kind's idle stack or held by exactly
// one Lease, so the two stacks never hold more than total() together.
class ReadPool {
 public:
  // The readers in the order they were opened, mapped ones first; the total is their number
  // and never changes. Empty lists build the empty pool of a store without readers.
  explicit ReadPool(std::vector<Connection> mapped, std::vector<Connection> rows = {});
  ReadPool(const ReadPool&) = delete;
  ReadPool& operator=(const ReadPool&) = delete;

  // A borrowed reader; the lease's end (normal or unwinding) pushes it back onto its kind's
  // stack and wakes one waiter. A moved-from lease holds nothing: using it is an internal fault
  // that stops the process with "reader present until drop".
  class Lease {
   public:
    Lease(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Connection& operator*();
    Connection* operator->() { return &**this; }
    // The kind of the reader held, which may differ from the kind asked for.
    ReadKind kind() const noexcept { return kind_; }

   private:
    friend class ReadPool;
    Lease(ReadPool* pool, ReadKind kind, Connection connection)
        : pool_(pool), kind_(kind), connection_(std::move(connection)) {}
    ReadPool* pool_;
    ReadKind kind_;
    std::optional<Connection> connection_;
  };

  // Waits, without a time limit, until a reader is idle and lends the one of `kind` returned
  // last, else the other kind's. On the empty pool (total 0) it would wait forever, so it stops
  // the process with "ReadPool::acquire on an empty pool"; reads go to the writer there
  // (SqliteBackend::run_reader_task).
  Lease acquire(ReadKind kind = ReadKind::kMapped);
  // Read without the lock: fixed at construction.
  std::size_t total() const noexcept { return total_; }
  // Readers idle at this moment (under the lock; for observation only).
  std::size_t idle() const;

 private:
  std::vector<Connection>& stack(ReadKind kind) noexcept {
    return kind == ReadKind::kMapped ? idle_mapped_ : idle_rows_;
  }
  void give_back(ReadKind kind, Connection connection) noexcept;

  mutable std::mutex mutex_;             // guards idle_mapped_ and idle_rows_
  std::condition_variable available_;    // signalled once per reader returned to a stack
  std::vector<Connection> idle_mapped_;  // back() is the most recently returned
  std::vector<Connection> idle_rows_;    // likewise
  const std::size_t total_;
};

// The SQLite store as the one backend a node runs on (fenra/store/backend.hpp). Its directory,
// blob storage and outbound queue are built on first use and hold the backend without owning
// it; the handles directory() and the others give out own it, so no cycle keeps a closed store
// open. Build it with std::make_shared.
class SqliteBackend final : public store::Backend,
                            public std::enable_shared_from_this<SqliteBackend> {
 public:
  // `checkpointer`, when given, checkpoints the file's log for the writer (wal_checkpointer.hpp)
  // and is stopped first when the backend is destroyed, before any connection closes.
  SqliteBackend(std::shared_ptr<Writer> writer, std::shared_ptr<ReadPool> readers,
                std::unique_ptr<WalCheckpointer> checkpointer = nullptr);
  SqliteBackend(const SqliteBackend&) = delete;
  SqliteBackend& operator=(const SqliteBackend&) = delete;
  ~SqliteBackend() override;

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
  StoreKind kind() const noexcept override { return StoreKind::kSqlite; }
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
  // Failures: StoreError migration "sqlite minter-sentinel resolution (#848): {cause}".
  std::int64_t resolve_minter_sentinel() const override;

  const std::shared_ptr<Writer>& writer() const noexcept { return writer_; }
  const std::shared_ptr<ReadPool>& readers() const noexcept { return readers_; }
  // The log's checkpointer of a file store; none for a database without a shared file.
  const WalCheckpointer* checkpointer() const noexcept { return checkpointer_.get(); }

  // Runs fn(Connection&) on the writer under its mutex: every statement that writes, every
  // transaction, the migration and repair steps.
  template <typename F>
  decltype(auto) run_writer_task(F&& fn) {
    std::shared_ptr<Writer> writer = writer_;  // the job's own hold on the connection
    return writer->run(std::forward<F>(fn));
  }
  // Runs a read-only fn(Connection&) on a borrowed reader when the pool was built with any,
  // else on the writer under its mutex (an in-memory or reader-less database). The choice is
  // the pool's built size alone: when every reader is out, the read waits for one and never
  // falls back to the writer. fn must not write.
  // `kind` names the reader the read would rather have (ReadKind); without it, a mapped one.
  template <typename F>
  decltype(auto) run_reader_task(ReadKind kind, F&& fn) {
    if (readers_->total() == 0) return run_writer_task(std::forward<F>(fn));
    std::shared_ptr<ReadPool> pool = readers_;  // the job's own hold on the pool
    ReadPool::Lease reader = pool->acquire(kind);
    return std::forward<F>(fn)(*reader);
  }
  template <typename F>
  decltype(auto) run_reader_task(F&& fn) {
    return run_reader_task(ReadKind::kMapped, std::forward<F>(fn));
  }

  // run_reader_task / run_writer_task for one operation: a SQLite or row-decoding failure of the
  // job becomes FederationError::backend("<prefix><error text>"), e.g. prefix "lookup_keys_for_
  // identity: ". Every other exception passes unchanged. The connection is back (writer
  // unlocked, reader returned) before the error reaches the caller.
  template <typename F>
  decltype(auto) read_operation(ReadKind kind, std::string_view prefix, F&& fn) {
    try {
      return run_reader_task(kind, std::forward<F>(fn));
    } catch (const SqliteError& error) {
      throw records::FederationError::backend(std::string(prefix) + error.what());
    } catch (const RowError& error) {
      throw records::FederationError::backend(std::string(prefix) + error.what());
    }
  }
  template <typename F>
  decltype(auto) read_operation(std::string_view prefix, F&& fn) {
    return read_operation(ReadKind::kMapped, prefix, std::forward<F>(fn));
  }
  template <typename F>
  decltype(auto) write_operation(std::string_view prefix, F&& fn) {
    try {
      return run_writer_task(std::forward<F>(fn));
    } catch (const SqliteError& error) {
      throw records::FederationError::backend(std::string(prefix) + error.what());
    } catch (const RowError& error) {
      throw records::FederationError::backend(std::string(prefix) + error.what());
    }
  }

  // This node's key id; empty until the engine sets it.
  std::optional<std::string> node_key_id() const override;
  void set_node_key_id(std::string_view key_id) const override;
  // This node's self key id (the edge sets it once at start); empty until then.
  std::optional<std::string> self_key_id() const override;

  // Whether a minter-sentinel resolution on this backend has committed. Set once, never reset
  // and never stored: every process resolves once more, which on a clean database changes
  // nothing. Later resolutions on this backend return at once.
  bool minter_sentinel_resolved() const noexcept override {
    return minter_sentinel_resolved_.load(std::memory_order_acquire);
  }
  void mark_minter_sentinel_resolved() const noexcept {
    minter_sentinel_resolved_.store(true, std::memory_order_release);
  }
  void set_self_key_id(std::optional<std::string_view> key_id) const override;

  // The trust gate installed on this backend, or none (every write admitted). Writers take
  // their own handle for the one call; installing a new gate never disturbs a call in flight.
  std::shared_ptr<const federation::AdmissionGate> admission_gate() const override;
  void install_admission_gate(
      std::shared_ptr<const federation::AdmissionGate> gate) const override;

  // This backend instance's peer write quota: every attestation write is charged to it; its
  // counters live in this process only.
  federation::admission::PeerWriteQuota& peer_write_quota() const noexcept {
    return *peer_write_quota_;
  }

  // The largest body a blob row may hold inline, in bytes (an inline body and a chunk-DAG
  // manifest are held to it). The opening sets it (OpenSettings::inline_bytes_cap) before the
  // backend is handed out; the blob storages built on the backend take it at construction.
  std::uint64_t inline_bytes_cap() const noexcept {
    return inline_bytes_cap_.load(std::memory_order_relaxed);
  }
  void set_inline_bytes_cap(std::uint64_t cap) noexcept {
    inline_bytes_cap_.store(cap, std::memory_order_relaxed);
  }

 private:
  // This backend as its facets hold it: not owning (they live inside it).
  std::shared_ptr<SqliteBackend> unowned() const;

  std::shared_ptr<Writer> writer_;
  std::shared_ptr<ReadPool> readers_;
  mutable std::shared_mutex node_key_id_lock_;  // the "node_key_id lock": guards node_key_id_
  mutable std::optional<std::string> node_key_id_;
  mutable std::atomic<bool> minter_sentinel_resolved_{false};
  std::atomic<std::uint64_t> inline_bytes_cap_{store::blob::kDefaultInlineBytesCap};
  mutable std::shared_mutex self_key_id_lock_;  // guards self_key_id_
  mutable std::optional<std::string> self_key_id_;
  mutable std::shared_mutex admission_gate_lock_;  // guards admission_gate_
  mutable std::shared_ptr<const federation::AdmissionGate> admission_gate_;
  const std::unique_ptr<federation::admission::PeerWriteQuota> peer_write_quota_ =
      federation::admission::PeerWriteQuota::with_builtin_accord_holders();
  // Last, so destroyed first: its thread is joined and the writer's hook removed while the
  // writer and readers are still open.
  std::unique_ptr<WalCheckpointer> checkpointer_;
  // The facets, each built once on first use (so after the opening set inline_bytes_cap); gone
  // before anything they use.
  struct Facets;
  const std::unique_ptr<Facets> facets_;
};

// Registers fenra_sha256_ed25519_raw(x) on a connection: NULL for NULL; for text, the trimmed
// text decoded as padded standard base64 and, when that gives exactly 32 bytes, the lower-case
// hex SHA-256 of them, else NULL; any other argument type fails the statement.
void register_sqlite_functions(Connection& connection);

struct OpenSettings {
  MigrationSettings migrations;
  // The deployment's largest inline blob body, held by the opened backend.
  std::uint64_t inline_bytes_cap = store::blob::kDefaultInlineBytesCap;
};

// Opens the store for a "sqlite://" connection string (in_memory: one of the three in-memory
// forms) and runs the migration phase. Throws SqliteStoreError. For a file, the texts of the
// open, pragma and reader steps end with the path, quoted ("(path \"/x/node.db\")"), and for
// a file that could not be opened also with the system's reason ("(path \"/x/node.db\":
// Permission denied)"); a migration's failure carries its database cause after ": ".
std::shared_ptr<SqliteBackend> open(std::string_view dsn, bool in_memory,
                                    const OpenSettings& settings = {});

// Opens the store a connection string names (recognize_dsn) and runs the migration phase:
// the in-memory forms and "sqlite:///" / "sqlite://" files. A PostgreSQL string is refused
// with kFeatureMissing (feature "postgres"): this build opens no PostgreSQL store from a
// connection string yet. Anything else is refused with kUnrecognizedDsn before anything is
// opened; a failing step with kStore, after closing what it had opened.
// The opened store then takes the genesis seed (install_genesis_on_open).
std::shared_ptr<SqliteBackend> open_backend(std::string_view dsn,
                                            const OpenSettings& settings = {});

// The SQLite backend behind `backend`, or null when it is another store. For the stores that
// are still written against the SQLite connections directly, never for callers above the store.
std::shared_ptr<SqliteBackend> backend_of(const std::shared_ptr<store::Backend>& backend);

// Writes the accord-holder seed and installs the compiled-in genesis seed into an opened store
// (federation/genesis/install.hpp): a divergent root throws StoreError (backend) "genesis seed:
// {fault}" and leaves the store as it was; a missing or unreadable one logs the
// "PRE-GENESIS BOOT:" warning and returns.
void install_genesis_on_open(const std::shared_ptr<SqliteBackend>& backend);

// Writes the genesis accord-holder key rows into federation_keys, in the given order, each as
// this node's own key row (insert_self_key_row: a row whose key_id is already stored is left
// untouched, so seeding an opened database again writes nothing). Each row must carry a
// decodable Ed25519 key, an identity type that does not mix "node" with "agent" or "user",
// the algorithm "hybrid" and an accepted consent role; its persist_row_hash is recomputed and
// its admitted_at is the table's next serve position. The first row that fails ends the
// seeding (rows before it stay) and is logged as a warning, target fenra_persist::engine,
// "genesis: accord-holder seed write failed" with the error as a field: a seed failure never
// fails the open. Returns the rows inserted.
std::size_t seed_genesis_rows(SqliteBackend& backend,
                              std::span<const records::SignedKeyRecord> rows);

// The migration phase on the writer: the V070 checksum repair, the migrations, the
// portable-default repair and the two backfills. Throws SqliteStoreError.
void run_migrations(Connection& writer, const MigrationSettings& settings = {});

// Fills trace_events.shard_key where it is NULL, 5000 rows per transaction. Throws SqliteError.
void backfill_trace_dedup_shard_keys(Connection& writer);
// Fills the subject digest of revocations that lack it from the revoked key's Ed25519 key and
// returns the number still without one. Throws SqliteError.
std::int64_t backfill_revocation_subject_digests(Connection& writer);

}  // namespace fenra::store::sqlite
