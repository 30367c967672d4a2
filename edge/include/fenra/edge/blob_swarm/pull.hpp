#pragma once

// Pulling the bytes of the blobs that admitted rows reference.
//
// Replication offers every admitted row to the pull queue (offer_row never blocks); the blob
// puller drains it and runs one pull job per referenced blob, at most `concurrency` at once;
// its main tick restarts the retries that have come due. One job pulls its row (pull_row) and
// ends in exactly one PullOutcome: a pull never throws. A failure that may pass later goes
// through the bounded retry ledger with a doubling delay, never through a loop.
//
// Threads: the puller is one thread; each job runs on a thread of its own. Every lock here
// guards one structure, is held only for a short section and never across a wait, and no two
// are held together.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "fenra/edge/blob_swarm/dag.hpp"
#include "fenra/edge/blob_swarm/durability.hpp"
#include "fenra/edge/blob_swarm/key_wake.hpp"
#include "fenra/edge/blob_swarm/meaning.hpp"
#include "fenra/edge/blob_swarm/swarm.hpp"
#include "fenra/edge/edge.hpp"
#include "fenra/records/attestation.hpp"

namespace fenra::records {
class LocalSigner;
}
namespace fenra::engine {
class AdoptEngine;
}

namespace fenra::edge::blob_swarm {

class SealedDagStore;
class CustodyAcknowledger;

struct PullerConfig {
  std::uint64_t queue_capacity = 256;
  std::uint64_t concurrency = 4;
  std::chrono::milliseconds period{5000};
  std::optional<std::chrono::milliseconds> durability_interval = std::chrono::seconds(900);
  std::uint64_t retry_capacity = 256;
  std::uint32_t max_attempts = 5;
  SwarmSettings swarm;
  // Chunk fetches of one DAG in flight at once (0 counts as 1), also each holder's cap in its
  // fetcher.
  std::uint64_t dag_chunk_concurrency = 8;
  // Bytes of a sealed DAG's chunks fetched and not yet adopted, fetches in flight included.
  std::uint64_t dag_in_flight_bytes = 8'388'608;
  std::uint64_t dag_adopt_batch = 16;  // chunks per batched adopt; 0 counts as 1, above 64 as 64
  std::uint64_t max_chunk_bytes = 16'777'216;  // largest plaintext chunk a DAG may carry
  // Throws EdgeError Config for a queue capacity or concurrency of 2^61 or more.
  void check() const;
};

struct PullOutcome {
  enum class Kind : std::uint8_t {
    AlreadyHeld,
    Stored,
    InFlight,
    NoMeaning,
    Refused,
    NoHolders,
    NoOtherNode,
    AuthorUnresolved,
    FetchFailed,
    StoreFailed,
    NoEpoch,
    SizeMismatch,
    DagRefused,
    DagAwaitingKey,
  };
  Kind kind = Kind::AlreadyHeld;
  bool announced = false;               // Stored
  std::uint32_t attempts = 0;           // NoHolders, NoOtherNode, AuthorUnresolved, DagAwaitingKey
  bool retrying = false;                // those and FetchFailed
  std::string text;                     // Refused, StoreFailed, FetchFailed reason
  std::optional<MeaningError> meaning;  // NoMeaning
  std::uint64_t declared = 0, received = 0;  // SizeMismatch
  std::optional<DagRefusal> dag;             // DagRefused

  static PullOutcome of(Kind kind);
  // A variant whose text is its payload (or, for FetchFailed, its reason).
  static PullOutcome with_text(Kind kind, std::string text);
  // A variant of `attempts` and `retrying`.
  static PullOutcome retried(Kind kind, std::uint32_t attempts, bool retrying);
  static PullOutcome fetch_failed(std::string reason, bool retrying);

  // The variant name, then its fields: `Stored { announced: true }`, `Refused("...")`.
  std::string debug() const;
};

// One retry waiting in the ledger.
struct RetryEntry {
  records::Attestation row;
  std::chrono::steady_clock::time_point due;
  records::Digest32 blob{};
  std::uint32_t attempts = 0;  // the number of the try the retry will be
};

// A pull whose holders had no address in the content's group when it last failed: the group
// was not installed, or no holder was a member at a live epoch. Scope routing waits on the
// node's scope lifecycle (the self room forming, a device joining, an epoch advancing), which
// can take longer than the retry ledger's tries; such a pull is started again once the scope
// address table has changed, whatever its ledger entry says.
struct ScopeWait {
  records::Attestation row;
  std::string table_view;  // the table as scope_table_view read it at the failure
};

// What the puller, its jobs and the durability pass share.
struct PullerShared {
  PullerConfig config;
  Edge edge;  // metrics, transports and the chunk waiters
  std::shared_ptr<const federation::BlobStorage> storage;
  std::shared_ptr<const records::LocalSigner> signer;  // signs this node's holding claims
  std::shared_ptr<const ScopeAddressTable> scope_table;
  // The store gate of every fetch; none leaves the gate unarmed.
  std::shared_ptr<const BlobStorePolicy> store_policy;
  // Sealed DAG pulls waiting on a key grant; none when not wired.
  std::shared_ptr<ParkedDagKeyRegister> key_register;
  // The engine's sealed adoption door: pulled sealed bytes are stored through it. None: sealed
  // whole blobs are refused (nothing could record their provenance).
  std::shared_ptr<const engine::AdoptEngine> adopter;
  // The engine's sealed chunk-DAG doors. None: a sealed DAG is refused.
  std::shared_ptr<const SealedDagStore> sealed_dags;
  // The engine's custody acknowledgement. None: no custody report is filed (each attempt logs
  // a WARN), so self and family copies here go uncounted by the audience.
  std::shared_ptr<const CustodyAcknowledger> custody;
  // Called with the row once a job ends with its bytes held here (stored now or before), so
  // the node can acknowledge the delivery; it must not throw. Empty: nothing is acknowledged.
  std::function<void(const records::Attestation&)> on_delivered;

  std::mutex in_flight_mutex;
  std::set<records::Digest32> in_flight;  // guarded by in_flight_mutex
  std::mutex retry_mutex;
  std::map<records::Digest32, RetryEntry> retries;  // guarded by retry_mutex
  std::mutex keyless_mutex;
  std::map<records::Digest32, std::uint64_t> keyless;  // guarded by keyless_mutex
  std::mutex scope_wait_mutex;
  std::map<records::Digest32, ScopeWait> scope_waits;  // guarded by scope_wait_mutex
  std::atomic<std::uint64_t> pulls_pending{0};
  // Held while this node reads its newest custody report for a blob and files the next one, so
  // a pull and a durability pass that see the same bytes land file one report between them.
  mutable std::mutex custody_mutex;
  // Where the next durability pass resumes; a pass takes it at its start and stores its own at
  // its end (none after a full cycle).
  std::mutex pass_mutex;
  std::optional<PassCursor> pass_cursor;  // guarded by pass_mutex
  // Set when the puller exits: a running pass stops at its next file and keeps no cursor.
  std::atomic<bool> pass_abort{false};

  PullerShared(PullerConfig config, Edge edge,
               std::shared_ptr<const federation::BlobStorage> storage,
               std::shared_ptr<const records::LocalSigner> signer);
};

// ---- the retry ledger ----

// Whether the ledger now holds a retry of the blob (with attempts + 1), due `period` × 2^min(
// attempts, 6) from now; false once attempts + 1 reaches max_attempts. A full ledger drops the
// retry due soonest (logged) to make room.
bool schedule_retry(PullerShared& shared, const records::Attestation& row,
                    const records::Digest32& blob, std::uint32_t attempts);
// Removes and answers the entries due at or before `now`.
std::vector<RetryEntry> take_due_retries(PullerShared& shared,
                                         std::chrono::steady_clock::time_point now);
// Counts the refusal's reason word, logs it and answers DagRefused; never retried.
PullOutcome refuse_dag(EdgeMetrics& metrics, const records::Attestation& row,
                       std::string_view blob_hex, DagRefusal refusal);
// Whether the keyless chunk count of a sealed DAG went down since the last look.
bool note_keyless(PullerShared& shared, const records::Digest32& blob, std::uint64_t count);
void forget_keyless(PullerShared& shared, const records::Digest32& blob);

// ---- pulls waiting on scope routing ----

// The installed groups with their current epochs and member counts, one text: it changes when
// a group is installed or removed, advances its epoch or refreshes its members.
std::string scope_table_view(const ScopeAddressTable& table);
// Records that the blob's holders could not be routed in its content's group just now. Bounded
// by retry_capacity: a new blob in a full register displaces the one with the smallest digest
// (logged). Does nothing on a node without a scope address table.
void await_scope(PullerShared& shared, const records::Attestation& row,
                 const records::Digest32& blob);
// Removes and answers the waiting pulls (row and blob) the table has changed for since their
// failure, leaving those in `in_flight` for a later look; their ledger entries are removed, so
// each is started once, as a first try.
std::vector<std::pair<records::Digest32, records::Attestation>> take_scope_woken(
    PullerShared& shared, const std::set<records::Digest32>& in_flight);
void forget_scope_wait(PullerShared& shared, const records::Digest32& blob);

// ---- one row ----

// The holders to ask for a blob (never this node), or the outcome that ends the pull.
std::variant<std::vector<std::string>, PullOutcome> find_pull_holders(
    PullerShared& shared, const records::Attestation& row, const BlobMeaning& meaning,
    const records::Digest32& blob, std::uint32_t attempts);

PullOutcome pull_plaintext_dag(PullerShared& shared, const records::Attestation& row,
                               const records::Digest32& address, const BlobMeaning& meaning,
                               SwarmChunkFetcher& fetcher, std::uint32_t attempts,
                               StoreDisposition disposition);

PullOutcome pull_row(PullerShared& shared, const records::Attestation& row,
                     const records::Digest32& blob, std::uint32_t attempts);

// One job: at most one per blob at a time (a second ends InFlight at once).
PullOutcome run_pull_job(PullerShared& shared, const records::Attestation& row,
                         const records::Digest32& blob, std::uint32_t attempts);

// ---- the queue and the puller ----

enum class OfferAnswer : std::uint8_t { Queued, NotABlobRow, Dropped };

// The bounded queue of offered rows between replication and the puller.
class PullQueue {
 public:
  explicit PullQueue(std::uint64_t capacity);
  OfferAnswer offer_row(const records::Attestation& row);
  std::uint64_t dropped_total() const noexcept { return dropped_total_.load(); }
  // Closes the sending side: the puller drains what is queued and exits.
  void close();

 private:
  friend class BlobPuller;
  // The next row, waiting up to `timeout`; none on a timeout. `closed` is set once the queue
  // is closed and empty.
  std::optional<records::Attestation> next(std::chrono::milliseconds timeout, bool& closed);

  const std::size_t capacity_;
  std::atomic<std::uint64_t> dropped_total_{0};
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<records::Attestation> rows_;  // guarded by mutex_
  bool closed_ = false;                    // guarded by mutex_
};

// The puller thread: drains the queue into pull jobs and restarts due retries on its main tick.
// Stops when the queue is closed and drained; the destructor closes the queue and joins, and
// then waits for the jobs still running.
class BlobPuller {
 public:
  BlobPuller(std::shared_ptr<PullerShared> shared, std::shared_ptr<PullQueue> queue);
  ~BlobPuller();
  BlobPuller(const BlobPuller&) = delete;
  BlobPuller& operator=(const BlobPuller&) = delete;
  // Waits until no pull job is pending or `timeout` passes; whether none is pending.
  bool wait_idle(std::chrono::milliseconds timeout) const;

 private:
  void run();
  void spawn(records::Attestation row, records::Digest32 blob, std::uint32_t attempts);

  std::shared_ptr<PullerShared> shared_;
  std::shared_ptr<PullQueue> queue_;
  // The pull semaphore: jobs take a permit before they pull.
  struct Permits {
    std::mutex mutex;
    std::condition_variable freed;
    std::uint64_t available = 0;  // guarded by mutex
  };
  std::shared_ptr<Permits> permits_;
  std::thread thread_;
};

}  // namespace fenra::edge::blob_swarm
