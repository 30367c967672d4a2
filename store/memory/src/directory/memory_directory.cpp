// MemoryDirectory: construction and the accessors that answer without the memory backend lock.

#include "fenra/store/memory/directory/memory_directory.hpp"

#include <utility>

#include "fenra/records/hardware_attestation_policy.hpp"
#include "fenra/records/peer_quota_observation.hpp"
#include "fenra/records/standing_cache.hpp"

namespace fenra::store::memory {

// Ties a directory to a shared backend and gives it a standing cache of its own. Attestation
// roots, node key id, walk depth and quota observation are asked of the backend on each call, so
// the directory holds no second copy that could go stale. The accessors dereference the backend
// without a test, so it must not be null.
MemoryDirectory::MemoryDirectory(std::shared_ptr<MemoryBackend> backend)
    : backend_(std::move(backend)), standing_cache_(std::make_unique<records::StandingCache>()) {}

MemoryDirectory::~MemoryDirectory() = default;

std::shared_ptr<MemoryDirectory> MemoryDirectory::create(std::shared_ptr<MemoryBackend> backend) {
  return std::make_shared<MemoryDirectory>(std::move(backend));
}

const federation::FederationDirectory& MemoryDirectory::as_directory() const { return *this; }

std::shared_ptr<const records::AttestationRoots> MemoryDirectory::attestation_roots() const {
  return backend_->custody_verifier();
}

std::optional<std::string> MemoryDirectory::node_key_id() const { return backend_->node_key_id(); }

std::uint32_t MemoryDirectory::withdraws_walk_depth() const {
  return backend_->withdraws_walk_depth();
}

// Lends the cache: ownership stays with the directory, so the pointer must not be deleted or used
// after the directory is gone.
records::StandingCache* MemoryDirectory::standing_cache() const { return standing_cache_.get(); }

std::optional<records::PeerQuotaObservation> MemoryDirectory::peer_quota_observation() const {
  return backend_->peer_write_quota().observation();
}

}  // namespace fenra::store::memory
