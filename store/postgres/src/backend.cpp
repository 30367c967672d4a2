#include "fenra/store/postgres/backend.hpp"

#include <thread>

namespace fenra::store::postgres {

// ---- pool --------------------------------------------------------------------------------

PgPool::PgPool(std::string dsn, std::size_t max_connections, Connector connector)
    : dsn_(std::move(dsn)),
      max_connections_(max_connections == 0 ? 1 : max_connections),
      connector_(std::move(connector)) {}

PgPool::Client::Client(Client&& other) noexcept
    : pool_(other.pool_), connection_(std::move(other.connection_)) {
  other.connection_.reset();
}

PgPool::Client::~Client() {
  if (connection_) pool_->give_back(std::move(*connection_));
}

void PgPool::free_slot_locked() noexcept {
  if (waiters_.empty()) return;
  Waiter* first = waiters_.front();
  waiters_.pop_front();
  first->may_connect = true;
  ++open_;  // the slot passes to the waiter, which now makes its connection
  first->wake.notify_one();
}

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

PgPool::Client PgPool::get() {
  std::unique_lock lock(mutex_);
  while (!idle_.empty()) {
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
    waiter.wake.wait(lock, [&] { return waiter.handed.has_value() || waiter.may_connect; });
    if (waiter.handed) return Client(this, std::move(*waiter.handed));
  }
  lock.unlock();
  try {
    return Client(this, connector_(dsn_));
  } catch (...) {
    lock.lock();
    --open_;
    free_slot_locked();
    throw;
  }
}

std::size_t default_pool_size() {
  const unsigned processors = std::thread::hardware_concurrency();
  return processors == 0 ? 2 : 2 * static_cast<std::size_t>(processors);
}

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
  try {
    check_dsn(dsn);
  } catch (const PgError& error) {
    throw StoreError::backend(std::string("dsn parse: ") + error.what());
  }
  auto pool = std::make_shared<PgPool>(std::string(dsn), pool_size);
  return std::shared_ptr<PostgresBackend>(new PostgresBackend(std::move(pool), inline_bytes_cap));
}

std::optional<std::string> PostgresBackend::node_key_id() const {
  std::shared_lock lock(node_key_id_lock_);
  return node_key_id_;
}

void PostgresBackend::set_node_key_id(std::string_view key_id) {
  std::string copy(key_id);
  std::unique_lock lock(node_key_id_lock_);
  node_key_id_ = std::move(copy);
}

std::optional<std::string> PostgresBackend::self_key_id() const {
  std::shared_lock lock(self_key_id_lock_);
  return self_key_id_;
}

void PostgresBackend::set_self_key_id(std::optional<std::string_view> key_id) {
  std::optional<std::string> copy;
  if (key_id) copy.emplace(*key_id);
  std::unique_lock lock(self_key_id_lock_);
  self_key_id_ = std::move(copy);
}

std::shared_ptr<const federation::AdmissionGate> PostgresBackend::admission_gate() const {
  std::shared_lock lock(admission_gate_lock_);
  return admission_gate_;
}

void PostgresBackend::install_admission_gate(
    std::shared_ptr<const federation::AdmissionGate> gate) {
  std::unique_lock lock(admission_gate_lock_);
  admission_gate_ = std::move(gate);
}

}  // namespace fenra::store::postgres
