// PostgresDirectory: the shared-instance lease in fenralens.shared_instance_leases. Each
// operation is one statement on one pooled client: the acquisition an upsert guarded by the
// heartbeat's age, the heartbeat and the release guarded by the tenure (version and pid), so of
// racing processes at most one wins and a holder that lost its lease changes nothing. All
// instants come from the calling process's clock, never the server's.

#include "fenra/federation/rules/shared_instance_lease.hpp"

#include <string>

#include "directory/operation.hpp"
#include "directory/single_rows.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"

namespace fenra::store::postgres {

namespace {

namespace rules = federation::rules;

// Both the acquisition and the heartbeat append this, so the row each one wrote comes back from
// the same statement, without a second read that another process could slip in front of. When a
// guard rejects the write, PostgreSQL returns no row.
constexpr std::string_view kReturning =
    " RETURNING instance_name, owner_pid, owner_hostname, acquired_at, last_heartbeat_at, "
    "lease_version";
// A new name is inserted with version 1. A conflicting row is taken over only if its last
// heartbeat is strictly before $5, and the version then goes up by one, which cuts off the
// previous holder. With a cutoff of 12:00:00, a heartbeat at 11:59:59 and version 4 gives way to
// version 5, while one at exactly 12:00:00 stands. The pid plays no part in this guard, so a
// process asking again for its own fresh lease also gets no row.
constexpr std::string_view kAcquire =
    "INSERT INTO fenralens.shared_instance_leases AS l (instance_name, owner_pid, "
    "owner_hostname, acquired_at, last_heartbeat_at, lease_version) VALUES ($1, $2, $3, $4, $4, "
    "1) ON CONFLICT (instance_name) DO UPDATE SET owner_pid = EXCLUDED.owner_pid, "
    "owner_hostname = EXCLUDED.owner_hostname, acquired_at = EXCLUDED.acquired_at, "
    "last_heartbeat_at = EXCLUDED.last_heartbeat_at, lease_version = l.lease_version + 1 "
    "WHERE l.last_heartbeat_at < $5";
// The guard does not look at age: a holder that comes back late may still renew, as long as nobody
// has taken the lease over in the meantime.
constexpr std::string_view kHeartbeat =
    "UPDATE fenralens.shared_instance_leases SET last_heartbeat_at = $1 WHERE instance_name = $2 "
    "AND lease_version = $3 AND owner_pid = $4";
// There is no freshness condition, so a stale lease is returned like a live one and the caller has
// to judge last_heartbeat_at.
constexpr std::string_view kLookup =
    "SELECT instance_name, owner_pid, owner_hostname, acquired_at, last_heartbeat_at, "
    "lease_version FROM fenralens.shared_instance_leases WHERE instance_name = $1";
// Deleting the row also drops its version count, so the next acquisition starts again at 1. The
// pid comparison then tells apart two tenures that carry the same version.
constexpr std::string_view kRelease =
    "DELETE FROM fenralens.shared_instance_leases WHERE instance_name = $1 AND lease_version = $2 "
    "AND owner_pid = $3";

}  // namespace

std::optional<records::SharedInstanceLease> PostgresDirectory::try_acquire_shared_instance(
    std::string_view instance_name, std::int32_t owner_pid, std::string_view owner_hostname,
    const std::optional<records::Duration>& stale_after) const {
  // One reading of the clock gives both the stored times and the cutoff, so the staleness test and
  // the new heartbeat agree with each other.
  const base::Instant now = rules::lease_now();
  const base::Instant cutoff = rules::lease_cutoff(now, stale_after);
  PgPool::Client client = take_client(*backend_);
  const PgResult result = run_labelled("try_acquire_shared_instance", [&] {
    return client->exec(std::string(kAcquire) + std::string(kReturning),
                        {instance_name, static_cast<std::int64_t>(owner_pid), owner_hostname, now,
                         cutoff});
  });
  // An empty result means the existing lease was not old enough to take over; it is an ordinary
  // answer, not an error.
  return decode_shared_instance_lease_row(result);
}

std::optional<records::SharedInstanceLease> PostgresDirectory::heartbeat_shared_instance(
    const records::SharedInstanceLease& lease) const {
  const base::Instant now = rules::lease_now();
  PgPool::Client client = take_client(*backend_);
  const PgResult result = run_labelled("heartbeat_shared_instance", [&] {
    return client->exec(std::string(kHeartbeat) + std::string(kReturning),
                        {now, lease.instance_name, lease.lease_version,
                         static_cast<std::int64_t>(lease.owner_pid)});
  });
  // No value tells the caller that its tenure is over, because the row is gone or carries another
  // version or pid. Otherwise the returned lease has the new heartbeat and an unchanged version.
  return decode_shared_instance_lease_row(result);
}

std::optional<records::SharedInstanceLease> PostgresDirectory::lookup_shared_instance_lease(
    std::string_view instance_name) const {
  PgPool::Client client = take_client(*backend_);
  const PgResult result = run_labelled("lookup_shared_instance_lease",
                                       [&] { return client->exec(kLookup, {instance_name}); });
  return decode_shared_instance_lease_row(result);
}

bool PostgresDirectory::release_shared_instance_lease(
    const records::SharedInstanceLease& lease) const {
  PgPool::Client client = take_client(*backend_);
  const PgResult result = run_labelled("release_shared_instance_lease", [&] {
    return client->exec(kRelease, {lease.instance_name, lease.lease_version,
                                   static_cast<std::int64_t>(lease.owner_pid)});
  });
  // False means this tenure no longer had a row, as when a release is repeated or another process
  // has taken over.
  return result.affected() > 0;
}

}  // namespace fenra::store::postgres
