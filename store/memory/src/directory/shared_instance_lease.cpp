// MemoryDirectory: the shared-instance lease, for the processes that share this in-memory
// directory (a memory store is never shared between processes). Each operation is one hold of the
// backend lock, so of racing acquirers exactly one gets the lease, and a heartbeat or release
// names the tenure (version and pid) it was given.

#include "fenra/federation/rules/shared_instance_lease.hpp"

#include <string>

#include "fenra/store/memory/directory/memory_directory.hpp"

namespace fenra::store::memory {

namespace rules = federation::rules;

namespace {

// Both fields are compared because the version alone can repeat: a release erases the row, and the
// next acquire starts again at version 1.
bool same_tenure(const records::SharedInstanceLease& held,
                 const records::SharedInstanceLease& lease) {
  return held.lease_version == lease.lease_version && held.owner_pid == lease.owner_pid;
}

}  // namespace

// Returns the lease now held by the caller, or nullopt while another tenure's heartbeat is recent
// enough. Lookup and write share one hold, so two callers can't both find the name free.
std::optional<records::SharedInstanceLease> MemoryDirectory::try_acquire_shared_instance(
    std::string_view instance_name, std::int32_t owner_pid, std::string_view owner_hostname,
    const std::optional<records::Duration>& stale_after) const {
  const base::Instant now = rules::lease_now();
  const base::Instant cutoff = rules::lease_cutoff(now, stale_after);
  return backend_->with_state(
      [&](MemoryState& state) -> std::optional<records::SharedInstanceLease> {
        const auto held = state.shared_instance_leases.find(instance_name);
        if (held == state.shared_instance_leases.end()) {
          // A first tenure counts its acquisition as its first heartbeat, so its staleness is
          // measured from now.
          records::SharedInstanceLease lease{std::string(instance_name), owner_pid,
                                             std::string(owner_hostname), now, now, 1};
          state.shared_instance_leases.emplace(std::string(instance_name), lease);
          return lease;
        }
        // The test is strict and ignores the pid: with a cutoff of 100, a heartbeat at 100 still
        // refuses every caller, the current owner included, while one at 99 lets the lease be
        // taken over.
        if (!(held->second.last_heartbeat_at < cutoff)) return std::nullopt;
        records::SharedInstanceLease& lease = held->second;
        lease.owner_pid = owner_pid;
        lease.owner_hostname = std::string(owner_hostname);
        lease.acquired_at = now;
        lease.last_heartbeat_at = now;
        // Going from version 3 to 4 makes the ousted owner's later heartbeat or release fail
        // same_tenure, even if the pid is the same.
        lease.lease_version += 1;
        return lease;
      });
}

std::optional<records::SharedInstanceLease> MemoryDirectory::heartbeat_shared_instance(
    const records::SharedInstanceLease& lease) const {
  const base::Instant now = rules::lease_now();
  return backend_->with_state(
      [&](MemoryState& state) -> std::optional<records::SharedInstanceLease> {
        const auto held = state.shared_instance_leases.find(lease.instance_name);
        if (held == state.shared_instance_leases.end() || !same_tenure(held->second, lease)) {
          // A missing row is not created again here; an owner that gets nullopt has lost its
          // tenure and must acquire anew.
          return std::nullopt;
        }
        // Version and pid stay as they were, so the lease the caller already holds keeps matching
        // on later heartbeats.
        held->second.last_heartbeat_at = now;
        return held->second;
      });
}

std::optional<records::SharedInstanceLease> MemoryDirectory::lookup_shared_instance_lease(
    std::string_view instance_name) const {
  return backend_->with_state(
      [&](const MemoryState& state) -> std::optional<records::SharedInstanceLease> {
        const auto held = state.shared_instance_leases.find(instance_name);
        if (held == state.shared_instance_leases.end()) return std::nullopt;
        // A copy is returned whatever its age; staleness is judged only when acquiring.
        return held->second;
      });
}

bool MemoryDirectory::release_shared_instance_lease(
    const records::SharedInstanceLease& lease) const {
  return backend_->with_state([&](MemoryState& state) {
    const auto held = state.shared_instance_leases.find(lease.instance_name);
    // A late release from a replaced owner returns false and leaves its successor's row in place.
    if (held == state.shared_instance_leases.end() || !same_tenure(held->second, lease)) {
      return false;
    }
    state.shared_instance_leases.erase(held);
    return true;
  });
}

}  // namespace fenra::store::memory
