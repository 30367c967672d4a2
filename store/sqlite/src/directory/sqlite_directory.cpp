// SqliteDirectory: construction and the accessors that answer from memory.

#include "fenra/store/sqlite/directory/sqlite_directory.hpp"

#include <string>
#include <utility>

#include "fenra/records/federation_error.hpp"
#include "fenra/records/hardware_attestation_policy.hpp"
#include "fenra/records/peer_quota_observation.hpp"
#include "fenra/records/standing_cache.hpp"

namespace fenra::store::sqlite {

// Delegates with default Options, so both constructors initialise the members in one place.
SqliteDirectory::SqliteDirectory(std::shared_ptr<SqliteBackend> backend)
    : SqliteDirectory(std::move(backend), Options{}) {}

// The backend must not be null, since the methods dereference backend_ without a check. Moving
// custody_verifier out of options leaves withdraws_walk_depth intact, so the two arguments may be
// evaluated in either order.
SqliteDirectory::SqliteDirectory(std::shared_ptr<SqliteBackend> backend, Options options)
    : backend_(std::move(backend)),
      frame_(std::move(options.custody_verifier), options.withdraws_walk_depth) {}

SqliteDirectory::~SqliteDirectory() = default;

std::shared_ptr<SqliteDirectory> SqliteDirectory::create(std::shared_ptr<SqliteBackend> backend) {
  return create(std::move(backend), Options{});
}

std::shared_ptr<SqliteDirectory> SqliteDirectory::create(std::shared_ptr<SqliteBackend> backend,
                                                         Options options) {
  // The directory holds a share of the backend, which therefore lives at least as long as the
  // directory does.
  return std::make_shared<SqliteDirectory>(std::move(backend), std::move(options));
}

// The reference is to this object itself and is valid only during its lifetime.
const federation::FederationDirectory& SqliteDirectory::as_directory() const { return *this; }

std::shared_ptr<const records::AttestationRoots> SqliteDirectory::attestation_roots() const {
  return frame_.attestation_roots();
}

std::optional<std::string> SqliteDirectory::node_key_id() const {
  // A copy taken under the backend's node_key_id lock.
  return backend_->node_key_id();
}

std::uint32_t SqliteDirectory::withdraws_walk_depth() const {
  return frame_.withdraws_walk_depth();
}

// A bare pointer passes no ownership to the caller, unlike the shared pointer that
// attestation_roots returns.
records::StandingCache* SqliteDirectory::standing_cache() const { return frame_.standing_cache(); }

std::optional<records::PeerQuotaObservation> SqliteDirectory::peer_quota_observation() const {
  // Asked of the backend and not of frame_, so directories built over one backend consult the same
  // quota.
  return backend_->peer_write_quota().observation();
}

}  // namespace fenra::store::sqlite
