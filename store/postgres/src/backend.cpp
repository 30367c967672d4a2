/*
 * Lends PostgreSQL connections from a bounded pool and builds the backend object whose stores draw
 * on that pool. A request takes an idle connection, opens a new one while the count is under the
 * limit, or queues; destroying a Client sends its connection to the first waiter or back to the
 * idle list. The backend builds its directory, blob storage and outbound queue once, on first use,
 * and the other stores afresh on each call. Handles to both kinds hold the backend, so it must
 * itself be owned by a shared_ptr.
 */
#include "fenra/store/postgres/backend.hpp"

#include <mutex>
#include <thread>

#include "fenra/records/peer_quota_observation.hpp"
#include "fenra/store/postgres/audit/audit_rows.hpp"
#include "fenra/store/postgres/graph_store.hpp"
#include "fenra/store/postgres/task_stores.hpp"
#include "fenra/store/postgres/telemetry_rows.hpp"
#include "fenra/store/postgres/trace_analytics.hpp"
#include "fenra/store/postgres/trace_store.hpp"
#include "fenra/store/graph.hpp"
#include "fenra/store/tasks.hpp"
#include "fenra/store/telemetry.hpp"
#include "fenra/store/trace_analytics.hpp"
#include "fenra/store/postgres/blob/postgres_blob_storage.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"
#include "fenra/store/postgres/minter_sentinel.hpp"
#include "fenra/store/postgres/queue/outbound_queue.hpp"

namespace fenra::store::postgres {

// ---- pool --------------------------------------------------------------------------------

PgPool::PgPool(std::string dsn, std::size_t max_connections, Connector connector)
    : dsn_(std::move(dsn)),
      max_connections_(max_connections == 0 ? 1 : max_connections),
      connector_(std::move(connector)) {}

PgPool::Client::Client(Client&& other) noexcept
    : pool_(other.pool_), connection_(std::move(other.connection_)) {
  // Moving out of an optional leaves it engaged with a moved-from value. Without this reset the
  // source's destructor would give back a second, hollow connection and upset the count in open_.
  other.connection_.reset();
}

PgPool::Client::~Client() {
  if (connection_) pool_->give_back(std::move(*connection_));
}

// Call with mutex_ held and after open_ has been lowered. If a request is queued, the slot is
// counted again at once on its behalf, so a newcomer can't take it before the waiter wakes.
void PgPool::free_slot_locked() noexcept {
  if (waiters_.empty()) return;
  Waiter* first = waiters_.front();
  waiters_.pop_front();
  first->may_connect = true;
  ++open_;  // the slot passes to the waiter, which now makes its connection
  // Notifying under the mutex matters: the Waiter lives on the waiting thread's stack, and that
  // thread can't leave its wait and destroy it until the lock is released.
  first->wake.notify_one();
}

// A live connection goes straight to the oldest waiter, so open_ stays as it is. A dead one lowers
// open_ and passes on only the right to connect. The idle list grows only when nobody waits, so
// idle connections and waiters never exist together.
void PgPool::give_back(PgConnection connection) noexcept {
  std::lock_guard lock(mutex_);
  if (!connection.ok()) {
    --open_;
    free_slot_locked();
    return;  // the dead connection closes here, outside nobody's use
  }
  if (!waiters_.empty()) {
    Waiter* first = waiters_.front();
    waiters_.pop_front();
    first->handed.emplace(std::move(connection));
    first->wake.notify_one();
    return;
  }
  idle_.push_back(std::move(connection));
}

// May block without a time limit while the pool is exhausted. Throws whatever the connector throws
// when a new connection can't be made.
PgPool::Client PgPool::get() {
  std::unique_lock lock(mutex_);
  while (!idle_.empty()) {
    // The connection returned last is reused first.
    PgConnection connection = std::move(idle_.back());
    idle_.pop_back();
    if (connection.ok()) return Client(this, std::move(connection));
    --open_;  // closed behind our back: drop it and look again
  }
  if (open_ < max_connections_ && waiters_.empty()) {
    ++open_;
  } else {
    // Either a returned connection is handed over or a freed slot (already counted in open_)
    // lets this request connect.
    Waiter waiter;
    waiters_.push_back(&waiter);
    // The predicate covers spurious wakeups and tells the two outcomes apart: a handed connection
    // is returned at once, while may_connect falls through to the connecting code below with its
    // slot already counted.
    waiter.wake.wait(lock, [&] { return waiter.handed.has_value() || waiter.may_connect; });
    if (waiter.handed) return Client(this, std::move(*waiter.handed));
  }
  // Connecting can be slow, so it runs without the mutex. The slot was counted beforehand, which
  // keeps concurrent requests from going over max_connections_ meanwhile.
  lock.unlock();
  try {
    return Client(this, connector_(dsn_));
  } catch (...) {
    // The failed attempt gives its slot back and wakes the next waiter to try; otherwise the pool
    // would shrink by one with each failure and waiters could sleep on.
    lock.lock();
    --open_;
    free_slot_locked();
    throw;
  }
}

// Two connections per processor, for example 16 on 8 processors. hardware_concurrency may return 0
// when the number is unknown, and the size is then 2.
std::size_t default_pool_size() {
  const unsigned processors = std::thread::hardware_concurrency();
  return processors == 0 ? 2 : 2 * static_cast<std::size_t>(processors);
}

// Makes four attempts with pauses of 50, 100 and 150 ms between them, 300 ms in total, and none
// after the last. Only PgError is retried; other exceptions pass through. The last error's text
// ends up in the StoreError.
PgPool::Client pool_get_with_retry(PgPool& pool, const Pause& pause) {
  constexpr unsigned kAttempts = 4;
  std::string last;
  for (unsigned attempt = 1; attempt <= kAttempts; ++attempt) {
    try {
      return pool.get();
    } catch (const PgError& error) {
      last = error.what();
    }
    if (attempt < kAttempts) {
      const std::chrono::milliseconds wait(50 * attempt);
      if (pause) {
        pause(wait);
      } else {
        std::this_thread::sleep_for(wait);
      }
    }
  }
  throw StoreError::backend("pool get (after " + std::to_string(kAttempts) + " attempts): " + last);
}

// ---- backend -----------------------------------------------------------------------------

std::shared_ptr<PostgresBackend> PostgresBackend::open(std::string_view dsn,
                                                       std::size_t pool_size,
                                                       std::uint64_t inline_bytes_cap) {
  // Only the text of the dsn is checked here. No connection is made until a client is first asked
  // for, so an unreachable server shows up then and not in open.
  DsnDatabase database = DsnDatabase::kMissing;
  try {
    database = check_dsn(dsn);
  } catch (const PgError& error) {
    throw StoreError::backend(std::string("dsn parse: ") + error.what());
  }
  // The pool needs a database to hand connections to.
  if (database == DsnDatabase::kMissing) {
    throw StoreError::backend("pool create: configuration property \"dbname\" not found");
  }
  if (database == DsnDatabase::kEmpty) {
    throw StoreError::backend(
        "pool create: configuration property \"dbname\" contains an empty string");
  }
  auto pool = std::make_shared<PgPool>(std::string(dsn), pool_size);
  return std::shared_ptr<PostgresBackend>(new PostgresBackend(std::move(pool), inline_bytes_cap));
}

// The stores that are built once, each beside its own flag, so that building one doesn't wait for
// another. A builder that throws leaves its flag unset, and the next call tries again.
struct PostgresBackend::Facets {
  std::once_flag directory_once;
  std::shared_ptr<PostgresDirectory> directory;
  std::once_flag blob_storage_once;
  std::shared_ptr<PostgresBlobStorage> blob_storage;
  std::once_flag outbound_queue_once;
  std::shared_ptr<federation::OutboundQueue> outbound_queue;
};

PostgresBackend::PostgresBackend(std::shared_ptr<PgPool> pool, std::uint64_t inline_bytes_cap)
    : pool_(std::move(pool)),
      inline_bytes_cap_(inline_bytes_cap),
      facets_(std::make_unique<Facets>()) {}

PostgresBackend::~PostgresBackend() = default;

// The aliasing constructor with an empty owner gives a pointer that counts no reference. The
// cached stores receive this one: an owning pointer would make the backend hold itself through
// facets_ and never be destroyed.
std::shared_ptr<PostgresBackend> PostgresBackend::unowned() const {
  return std::shared_ptr<PostgresBackend>(std::shared_ptr<void>(),
                                          const_cast<PostgresBackend*>(this));
}

std::shared_ptr<const federation::FederationDirectory> PostgresBackend::directory() const {
  std::call_once(facets_->directory_once,
                 [&] { facets_->directory = PostgresDirectory::create(unowned()); });
  // The returned pointer addresses the directory but shares ownership of the backend, which keeps
  // both alive for as long as the caller holds it.
  return std::shared_ptr<const federation::FederationDirectory>(shared_from_this(),
                                                                facets_->directory.get());
}

std::shared_ptr<const federation::BlobStorage> PostgresBackend::blob_storage() const {
  std::call_once(facets_->blob_storage_once, [&] {
    facets_->blob_storage = std::make_shared<PostgresBlobStorage>(unowned());
  });
  return std::shared_ptr<const federation::BlobStorage>(shared_from_this(),
                                                        facets_->blob_storage.get());
}

std::vector<records::KeyRecord> PostgresBackend::list_canonical_servers() const {
  // The temporary pointer from directory() lives to the end of the full expression, so the
  // reference stays valid during the call.
  return static_cast<const PostgresDirectory&>(*directory()).list_canonical_servers();
}

std::shared_ptr<federation::OutboundQueue> PostgresBackend::outbound_queue() const {
  std::call_once(facets_->outbound_queue_once,
                 [&] { facets_->outbound_queue = queue::make_outbound_queue(unowned()); });
  return std::shared_ptr<federation::OutboundQueue>(shared_from_this(),
                                                    facets_->outbound_queue.get());
}

std::shared_ptr<store::AuditRows> PostgresBackend::audit_rows() const {
  return make_audit_rows(std::const_pointer_cast<PostgresBackend>(shared_from_this()));
}

namespace {
// An owning handle on the backend, for the area stores handed out (each holds its backend).
std::shared_ptr<PostgresBackend> owning(const PostgresBackend& backend) {
  return std::const_pointer_cast<PostgresBackend>(backend.shared_from_this());
}
}  // namespace

std::shared_ptr<graph::GraphStore> PostgresBackend::graph() const { return make_graph_store(owning(*this)); }
std::shared_ptr<tasks::TaskStore> PostgresBackend::tasks() const { return make_task_store(owning(*this)); }
std::shared_ptr<tasks::ThoughtStore> PostgresBackend::thoughts() const { return make_thought_store(owning(*this)); }
std::shared_ptr<telemetry::TelemetryRows> PostgresBackend::telemetry() const {
  return make_telemetry_rows(owning(*this));
}
std::shared_ptr<trace::TraceStore> PostgresBackend::trace() const {
  // The cast shares ownership with the pointer it is given, so the trace store's directory handle
  // holds the backend too.
  return make_trace_store(owning(*this), std::dynamic_pointer_cast<const PostgresDirectory>(directory()));
}
std::shared_ptr<trace::TraceRecords> PostgresBackend::trace_records() const {
  return make_trace_records(owning(*this));
}
std::shared_ptr<trace::TraceAnalytics> PostgresBackend::trace_analytics() const {
  return make_trace_analytics(owning(*this));
}

std::optional<records::PeerQuotaObservation> PostgresBackend::peer_quota_observation() const {
  return peer_write_quota_->observation();
}

std::int64_t PostgresBackend::resolve_minter_sentinel() const {
  const std::int64_t rows =
      postgres::resolve_minter_sentinel(const_cast<PostgresBackend&>(*this), node_key_id());
  // Reached only when the call above returned; if it throws, the backend stays unmarked.
  mark_minter_sentinel_resolved();
  return rows;
}

std::optional<std::string> PostgresBackend::node_key_id() const {
  std::shared_lock lock(node_key_id_lock_);
  return node_key_id_;
}

void PostgresBackend::set_node_key_id(std::string_view key_id) const {
  // The copy is made before locking, so readers aren't held up by an allocation.
  std::string copy(key_id);
  std::unique_lock lock(node_key_id_lock_);
  node_key_id_ = std::move(copy);
}

std::optional<std::string> PostgresBackend::self_key_id() const {
  std::shared_lock lock(self_key_id_lock_);
  return self_key_id_;
}

// Passing nullopt clears the stored id.
void PostgresBackend::set_self_key_id(std::optional<std::string_view> key_id) const {
  std::optional<std::string> copy;
  if (key_id) copy.emplace(*key_id);
  std::unique_lock lock(self_key_id_lock_);
  self_key_id_ = std::move(copy);
}

// The caller gets its own reference, so a gate replaced meanwhile stays valid until that caller
// lets go of it.
std::shared_ptr<const federation::AdmissionGate> PostgresBackend::admission_gate() const {
  std::shared_lock lock(admission_gate_lock_);
  return admission_gate_;
}

void PostgresBackend::install_admission_gate(
    std::shared_ptr<const federation::AdmissionGate> gate) const {
  std::unique_lock lock(admission_gate_lock_);
  admission_gate_ = std::move(gate);
}

// Yields null when the pointer is null or the backend is of another kind.
std::shared_ptr<PostgresBackend> backend_of(const std::shared_ptr<store::Backend>& backend) {
  return std::dynamic_pointer_cast<PostgresBackend>(backend);
}

}  // namespace fenra::store::postgres
