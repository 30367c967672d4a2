// PostgresDirectory: construction and the accessors that answer from memory.

#include <string>
#include <utility>

#include "fenra/records/federation_error.hpp"
#include "fenra/records/hardware_attestation_policy.hpp"
#include "fenra/records/peer_quota_observation.hpp"
#include "fenra/records/standing_cache.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"

namespace fenra::store::postgres {

// The backend is held by shared ownership, so it lives at least as long as the directory. Options
// arrive by value: the verifier is moved out of them and the walk depth is a separate field, so
// reading it beside that move is sound.
PostgresDirectory::PostgresDirectory(std::shared_ptr<PostgresBackend> backend, Options options)
    : backend_(std::move(backend)),
      frame_(std::move(options.custody_verifier), options.withdraws_walk_depth) {}

PostgresDirectory::~PostgresDirectory() = default;

std::shared_ptr<PostgresDirectory> PostgresDirectory::create(
    std::shared_ptr<PostgresBackend> backend) {
  // Default options are filled in here and the other overload does the construction, so both
  // factories build the directory the same way.
  return create(std::move(backend), Options{});
}

std::shared_ptr<PostgresDirectory> PostgresDirectory::create(
    std::shared_ptr<PostgresBackend> backend, Options options) {
  return std::make_shared<PostgresDirectory>(std::move(backend), std::move(options));
}

// The reference is to this same object, so it is valid only while the directory lives.
const federation::FederationDirectory& PostgresDirectory::as_directory() const { return *this; }

std::shared_ptr<const records::AttestationRoots> PostgresDirectory::attestation_roots() const {
  return frame_.attestation_roots();
}

std::optional<std::string> PostgresDirectory::node_key_id() const {
  // A fresh copy taken under the backend's node_key_id lock; none until set_node_key_id.
  return backend_->node_key_id();
}

std::uint32_t PostgresDirectory::withdraws_walk_depth() const {
  return frame_.withdraws_walk_depth();
}

records::StandingCache* PostgresDirectory::standing_cache() const {
  return frame_.standing_cache();
}

std::optional<records::PeerQuotaObservation> PostgresDirectory::peer_quota_observation() const {
  // Asked of the backend rather than the frame, so directories sharing one backend report from the
  // same quota.
  return backend_->peer_write_quota().observation();
}

}  // namespace fenra::store::postgres
