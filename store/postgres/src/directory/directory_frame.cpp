// PostgresDirectory: construction and the accessors that answer from memory.

#include <mutex>
#include <string>
#include <utility>

#include "fenra/records/federation_error.hpp"
#include "fenra/records/hardware_attestation_policy.hpp"
#include "fenra/records/peer_quota_observation.hpp"
#include "fenra/records/standing_cache.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"

namespace fenra::store::postgres {

namespace {

// Builds the directory around a shared backend and answers from what it holds. Both create
// overloads end in the one constructor, which checks the walk depth. Afterwards the depth and the
// cache are read without a lock, the custody verifier under its own lock, and the node key id is
// asked of the backend.
constexpr std::uint32_t kMaxWithdrawsWalkDepth = 16;

// Both ends are allowed: 1 and 16 pass, 0 and 17 throw.
std::uint32_t checked_walk_depth(std::uint32_t depth) {
  if (depth < 1 || depth > kMaxWithdrawsWalkDepth) {
    throw records::FederationError::invalid_argument("withdraws walk depth must be between 1 and " +
                                                     std::to_string(kMaxWithdrawsWalkDepth) +
                                                     ", got " + std::to_string(depth));
  }
  return depth;
}

}  // namespace

// A depth out of range throws from the initializer list, so no directory comes into being.
PostgresDirectory::PostgresDirectory(std::shared_ptr<PostgresBackend> backend, Options options)
    : backend_(std::move(backend)),
      custody_verifier_(std::move(options.custody_verifier)),
      withdraws_walk_depth_(checked_walk_depth(options.withdraws_walk_depth)),
      standing_cache_(std::make_unique<records::StandingCache>()) {}

// Defined here, where StandingCache is a complete type, which the unique_ptr needs to delete it.
PostgresDirectory::~PostgresDirectory() = default;

std::shared_ptr<PostgresDirectory> PostgresDirectory::create(
    std::shared_ptr<PostgresBackend> backend) {
  return create(std::move(backend), Options{});
}

std::shared_ptr<PostgresDirectory> PostgresDirectory::create(
    std::shared_ptr<PostgresBackend> backend, Options options) {
  return std::make_shared<PostgresDirectory>(std::move(backend), std::move(options));
}

const federation::FederationDirectory& PostgresDirectory::as_directory() const { return *this; }

// Returns a copy of the shared pointer made under the lock, so the verifier stays alive for the
// caller after the lock is released.
std::shared_ptr<const records::AttestationRoots> PostgresDirectory::attestation_roots() const {
  std::shared_lock read(custody_verifier_lock_);
  return custody_verifier_;
}

std::optional<std::string> PostgresDirectory::node_key_id() const {
  // A fresh copy taken under the backend's node_key_id lock; none until set_node_key_id.
  return backend_->node_key_id();
}

std::uint32_t PostgresDirectory::withdraws_walk_depth() const { return withdraws_walk_depth_; }

// The directory keeps ownership; the pointer is good only as long as the directory lives.
records::StandingCache* PostgresDirectory::standing_cache() const { return standing_cache_.get(); }

std::optional<records::PeerQuotaObservation> PostgresDirectory::peer_quota_observation() const {
  // The backend keeps no peer-write quota yet, which the interface answers with none.
  return std::nullopt;
}

}  // namespace fenra::store::postgres
